// The Location value of a 301 or 302, as a redirect reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/string_helper.h"
#include "fuzz_support.h"
#include "network/http_client.h"
#include "network/http_location.h"
#include "tarvik_errcode.h"

using tarvik::HttpClient;
using tarvik::HttpLocation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    HttpLocation location;
    const int err = HttpClient::ParseLocation(value, &location);
    FUZZ_CHECK(err == 0 || err == TARVIK_ERR_HTTP_LOCATION_INVALID, "ParseLocation gave %d", err);

    const std::string text = tarvik::StringHelper::Trim(value, true, true);
    const size_t scheme_end = text.find("://");
    if (err != 0) {
        FUZZ_CHECK(scheme_end == std::string::npos, "refused a value with \"://\"");
        return 0;
    }
    FUZZ_CHECK(scheme_end != std::string::npos, "accepted a value without \"://\"");
    // The host is the authority up to its first colon: it never holds a
    // colon or a slash, and it stands right after "://".
    FUZZ_CHECK(location.host.find_first_of(":/") == std::string::npos, "host=[%s]",
               location.host.c_str());
    FUZZ_CHECK(text.compare(scheme_end + 3, location.host.size(), location.host) == 0,
               "host=[%s] is not the start of the authority", location.host.c_str());
    const size_t after_host = scheme_end + 3 + location.host.size();
    if (after_host >= text.size() || text[after_host] == '/') {
        FUZZ_CHECK(location.port == 80, "no port given, port=%d", location.port);
    }
    // The path is what follows the first slash after the authority.
    const size_t slash = text.find('/', scheme_end + 3);
    if (slash == std::string::npos) {
        FUZZ_CHECK(location.path.empty(), "path=[%s] without a slash", location.path.c_str());
    } else {
        FUZZ_CHECK(location.path == text.substr(slash + 1), "path=[%s]", location.path.c_str());
    }
    return 0;
}
