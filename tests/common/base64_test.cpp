/*
 * Pins the behaviour of the Base64 routines for standard vectors, irregular texts, refused
 * arguments and random data. The two helpers wrap the raw buffer calls for the tests that work on
 * whole strings, and they hold the bounds checks, so a test that merely calls Decode still
 * verifies how far it wrote. The refusal and empty-input tests call the routines directly, because
 * the helpers expect success.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"

namespace tarvik {
namespace {

std::string Encode(const std::string& data) {
    // Four characters per started group of three bytes, plus the terminator: 4 bytes give 4 * 2 +
    // 1 = 9. The 'X' filling keeps a missing terminator from passing unnoticed.
    std::vector<char> out(4 * ((data.size() + 2) / 3) + 1, 'X');
    EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<int>(data.size()), out.data()),
              0);
    return std::string(out.data());
}

std::string Decode(const std::string& text) {
    std::vector<unsigned char> out(text.size() + 1, 0xEE);
    // Were no length stored, -1 would become a huge size_t and fail the bound check below.
    int len = -1;
    EXPECT_EQ(Base64Decode(text.c_str(), out.data(), &len), 0);
    // Nothing beyond floor(3n/4) bytes may be touched.
    for (size_t i = static_cast<size_t>(len); i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xEE) << "wrote past the decoded bytes of [" << text << "]";
    }
    EXPECT_LE(static_cast<size_t>(len), 3 * text.size() / 4);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len));
}

// RFC 4648, section 10.
const std::pair<const char*, const char*> kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, RfcVectorsBothWays) {
    for (const auto& v : kRfcVectors) {
        EXPECT_EQ(Encode(v.first), v.second);
        EXPECT_EQ(Decode(v.second), v.first);
    }
}

TEST(Base64Test, DecodeOfUnpaddedAndOddTexts) {
    // In "Z!==", 'Z' is 25 and '!' counts as 0, so the byte is 25 << 2 = 100, which is 0x64.
    const std::pair<const char*, std::string> cases[] = {
        {"Zm9v", "foo"},
        {"Zm8", "fo"},  // three characters: padded to one '='
        {"Zg", "f"},    // two characters: padded to two '='
        {"Z", ""},      // one character and three '=' give nothing
        {"Zm9vYmFy====", "foobar"},
        {"/w==", "\xff"},
        {"//8/", "\xff\xff\x3f"},          // a final '/' decodes as 63
        {"Z!==", std::string(1, '\x64')},  // bytes outside the alphabet count as 0
        {"\xc3\xa9==", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decode(c.first), c.second) << c.first;
    }
}

TEST(Base64Test, PaddingInsideTheTextStaysWithinTheBound) {
    // The decoded bytes are left open here; the checks are the ones inside Decode.
    for (const char* text : {"=", "==", "A=B=", "=AAA", "AB=C=D", "A===B==="}) {
        Decode(text);
    }
}

TEST(Base64Test, RefusesNullPointersAndTooLongTexts) {
    unsigned char out[8];
    char text[8];
    EXPECT_EQ(Base64Encode(nullptr, 1, text), -1);
    EXPECT_EQ(Base64Encode(out, 1, nullptr), -1);
    EXPECT_EQ(Base64Decode(nullptr, out, nullptr), -1);
    EXPECT_EQ(Base64Decode("AAAA", nullptr, nullptr), -1);
    // The length pointer is optional, unlike the text and the output buffer.
    EXPECT_EQ(Base64Decode("AAAA", out, nullptr), 0);

    const std::string limit(65535, 'A');
    std::vector<unsigned char> big(limit.size());
    int len = 0;
    EXPECT_EQ(Base64Decode(limit.c_str(), big.data(), &len), 0);
    // 65535 is 16383 full groups and three characters over, so 49149 + 2 = 49151 bytes.
    EXPECT_EQ(len, 65535 / 4 * 3 + 2);

    const std::string too_long(65536, 'A');
    std::vector<unsigned char> untouched(too_long.size(), 0xEE);
    // A refusal must leave both the length and the output as they were.
    len = -7;
    EXPECT_EQ(Base64Decode(too_long.c_str(), untouched.data(), &len), -1);
    EXPECT_EQ(len, -7);
    EXPECT_EQ(untouched[0], 0xEE);
}

TEST(Base64Test, EncodeOfNothingGivesTheEmptyText) {
    char out[4] = {'X', 'X', 'X', 'X'};
    unsigned char in[1] = {0};
    EXPECT_EQ(Base64Encode(in, 0, out), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(Base64Encode(in, -5, out), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST(Base64Test, RoundTripsOfRandomBytes) {
    // The fixed seed repeats the same bytes on each run, and the lengths cover every remainder
    // modulo 3.
    std::mt19937 rng(1234);
    for (int len = 0; len < 300; ++len) {
        std::string data(static_cast<size_t>(len), '\0');
        for (auto& ch : data) {
            ch = static_cast<char>(rng() & 0xFF);
        }
        const std::string text = Encode(data);
        EXPECT_EQ(text.size(), 4 * ((data.size() + 2) / 3));
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(Decode(text), data);
    }
}

}  // namespace
}  // namespace tarvik
