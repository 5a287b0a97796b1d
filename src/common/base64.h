// Base64 with the standard alphabet and '=' padding, on caller buffers.
// Both return 0 on success and -1 on refusal. Stateless; any thread.
#ifndef TARVIK_COMMON_BASE64_H
#define TARVIK_COMMON_BASE64_H

namespace tarvik {

// Texts longer than this are refused by Base64Decode.
constexpr int kBase64DecodeMaxChars = 65535;

// `out` must hold 4 * ceil(len / 3) + 1 bytes; it ends with a zero byte.
int Base64Encode(const unsigned char* in, int len, char* out);

// `out` must hold floor(3 * n / 4) bytes for a text of n characters (a buffer
// as long as the text always suffices). Bytes outside the alphabet count as
// 0; the output is not zero-terminated.
int Base64Decode(const char* in, unsigned char* out, int* out_len);

}  // namespace tarvik

#endif  // TARVIK_COMMON_BASE64_H
