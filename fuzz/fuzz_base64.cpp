// Base64Decode on any text (the "data" member of a GSLB answer), and the
// round trip through Base64Encode. The output buffers are exactly as large
// as the documented bounds, so ASan sees any byte written past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Decode: the text up to the first zero byte, as the caller passes it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t n = std::strlen(text.c_str());
    const size_t bound = 3 * n / 4;
    std::unique_ptr<unsigned char[]> out(new unsigned char[bound > 0 ? bound : 1]);
    int out_len = -1;
    const int ret = tarvik::Base64Decode(text.c_str(), out.get(), &out_len);
    if (n > static_cast<size_t>(tarvik::kBase64DecodeMaxChars)) {
        FUZZ_CHECK(ret == -1, "a text of %zu characters was accepted", n);
    } else {
        FUZZ_CHECK(ret == 0, "refused a text of %zu characters", n);
        FUZZ_CHECK(out_len >= 0 && static_cast<size_t>(out_len) <= bound,
                   "out_len=%d for %zu characters", out_len, n);
    }
    // A null out_len is allowed.
    FUZZ_CHECK(tarvik::Base64Decode(text.c_str(), out.get(), nullptr) == ret, "out_len null");

    // Encode the raw bytes and decode them back.
    const int len = static_cast<int>(size);
    const size_t encoded_size = 4 * ((size + 2) / 3) + 1;
    std::unique_ptr<char[]> encoded(new char[encoded_size]);
    FUZZ_CHECK(tarvik::Base64Encode(data, len, encoded.get()) == 0, "encode refused %d bytes", len);
    FUZZ_CHECK(std::strlen(encoded.get()) == encoded_size - 1, "encoded length %zu",
               std::strlen(encoded.get()));
    std::unique_ptr<unsigned char[]> back(new unsigned char[size > 0 ? size : 1]);
    int back_len = -1;
    if (encoded_size - 1 <= static_cast<size_t>(tarvik::kBase64DecodeMaxChars)) {
        FUZZ_CHECK(tarvik::Base64Decode(encoded.get(), back.get(), &back_len) == 0,
                   "refused its own encoding");
        FUZZ_CHECK(back_len == len && std::memcmp(back.get(), data, size) == 0,
                   "round trip of %d bytes gave %d different bytes", len, back_len);
    }
    return 0;
}
