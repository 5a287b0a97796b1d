/*
 * Converts between raw bytes and Base64 text, three bytes to four characters at a time, in buffers
 * the caller owns. Encoding looks six-bit values up in kAlphabet; decoding reverses that through
 * DecodeValue, whose ranges must keep the table's order. Neither direction knows the output's
 * size, so the caller has to provide the room beforehand.
 */
#include "common/base64.h"

#include <cstring>

namespace tarvik {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' also ends up as 0, so a padded group runs through the same bit arithmetic as a full one and
// the padding count alone decides how many bytes are kept.
unsigned DecodeValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

}  // namespace

int Base64Encode(const unsigned char* in, int len, char* out) {
    if (in == nullptr || out == nullptr) {
        return -1;
    }
    char* p = out;
    int i = 0;
    for (; len > 0 && i + 3 <= len; i += 3) {
        const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *p++ = kAlphabet[b0 >> 2];
        *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
        *p++ = kAlphabet[b2 & 0x3F];
    }
    // A zero or negative len skips the loop and leaves no rest, so the output is an empty text. A
    // single byte 77 gives the values 19 and 16, hence "TQ==".
    const int rest = len > 0 ? len - i : 0;
    if (rest == 1) {
        const unsigned b0 = in[i];
        *p++ = kAlphabet[b0 >> 2];
        *p++ = kAlphabet[(b0 & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (rest == 2) {
        const unsigned b0 = in[i], b1 = in[i + 1];
        *p++ = kAlphabet[b0 >> 2];
        *p++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = kAlphabet[(b1 & 0x0F) << 2];
        *p++ = '=';
    }
    *p = '\0';
    return 0;
}

int Base64Decode(const char* in, unsigned char* out, int* out_len) {
    if (in == nullptr || out == nullptr) {
        return -1;
    }
    // Looking one character past the limit tells a text of exactly 65535 characters from a longer
    // one without scanning the longer one to its end.
    const size_t n = strnlen(in, static_cast<size_t>(kBase64DecodeMaxChars) + 1);
    if (n > static_cast<size_t>(kBase64DecodeMaxChars)) {
        return -1;
    }
    int written = 0;
    // Groups are read in place; a missing tail counts as '=' padding, as if
    // the text had been padded to a multiple of four.
    for (size_t g = 0; g < n; g += 4) {
        unsigned char group[4];
        for (size_t k = 0; k < 4; ++k) {
            group[k] = g + k < n ? static_cast<unsigned char>(in[g + k]) : '=';
        }
        // Only '=' at the end of the group counts. "TQ==" has two, so one byte is kept: (19 << 2)
        // | (16 >> 4) = 77. A lone "T" is filled up to "T===" and yields nothing.
        int padding = 0;
        while (padding < 4 && group[3 - padding] == '=') {
            ++padding;
        }
        const unsigned c1 = DecodeValue(group[0]), c2 = DecodeValue(group[1]);
        const unsigned c3 = DecodeValue(group[2]), c4 = DecodeValue(group[3]);
        const unsigned char bytes[3] = {
            static_cast<unsigned char>(((c1 << 2) | (c2 >> 4)) & 0xFF),
            static_cast<unsigned char>(((c2 << 4) | (c3 >> 2)) & 0xFF),
            static_cast<unsigned char>(((c3 << 6) | c4) & 0xFF),
        };
        // Three '=' (or four) leave nothing; each '=' less gives one byte more.
        const int count = padding >= 3 ? 0 : 3 - padding;
        for (int k = 0; k < count; ++k) {
            out[written++] = bytes[k];
        }
    }
    if (out_len != nullptr) {
        *out_len = written;
    }
    return 0;
}

}  // namespace tarvik
