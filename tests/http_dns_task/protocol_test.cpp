// The GSLB query protocol: the request texts (compared whole) and the
// readers of the server's answer with every code they give.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/global_info.h"
#include "http_dns_task/protocol_query_gslb.h"
#include "tarvik_errcode.h"

namespace {

using tarvik::GSLBAddr;
using tarvik::ProtocolQueryGSLB;

// Encodes test input with the library's own encoder, so a fault there fails the test at the inner
// EXPECT. EXPECT is used because GoogleTest's ASSERT macros return from the function without a
// value, which a function returning a string does not allow.
std::string Base64(const std::string& text) {
    // Base64 writes 4 characters for each started group of 3 bytes, and one more byte holds the
    // terminating zero: 7 bytes make 3 groups, so 12 + 1 = 13. The vector starts zeroed, and an
    // empty text still gets one byte, so data() points at a valid empty C string.
    std::vector<char> out((text.size() + 2) / 3 * 4 + 1);
    EXPECT_EQ(tarvik::Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()), out.data()),
              0);
    // The result is read as a C string, up to the first zero. That loses nothing, because the
    // Base64 alphabet has no zero byte.
    return out.data();
}

std::string Unbase64(const std::string& text) {
    // Decoding turns 4 characters into at most 3 bytes, so a buffer as long as the encoded text
    // plus one is more than enough.
    std::vector<unsigned char> out(text.size() + 1);
    int len = 0;
    EXPECT_EQ(tarvik::Base64Decode(text.c_str(), out.data(), &len), 0);
    // The decoded length sets the size of the string, not a terminator, so a zero byte inside the
    // decoded data would be kept and would show up in a comparison.
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len));
}

// The number after `key` in `text`, up to the first non-digit.
uint32_t NumberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key << " in " << text;
    // EXPECT records the failure but does not leave the function. Without this return, npos would
    // be added to the text pointer below and strtoul would read outside the string.
    if (at == std::string::npos) {
        return 0;
    }
    // strtoul stops at the first character that is not a digit, so "&seq=12&client_version" gives
    // 12. It also skips leading blanks.
    return static_cast<uint32_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 10));
}

// The quoted value of the member "data" of a styled pack.
std::string DataOf(const std::string& pack) {
    // The blanks around the colon belong to the styled layout of the request. The compact
    // documents that Answer() builds have none, so this key does not match them.
    const std::string key = "\"data\" : \"";
    const size_t start = pack.find(key);
    EXPECT_NE(start, std::string::npos);
    if (start == std::string::npos) {
        return std::string();
    }
    // Base64 has neither quotes nor backslashes, so the first quote after the key closes the value
    // and no escapes need handling.
    const size_t end = pack.find('"', start + key.size());
    return pack.substr(start + key.size(), end - start - key.size());
}

// PackIsTheWholeExpectedStyledText spells the same version out inside its literal instead of using
// this constant, so a new version has to be entered in both places.
const char kClientVersion[] = "1.17.0101.1";

// ---- requests -----------------------------------------------------------

TEST(ProtocolRequestTest, QueryPathIsTheWholeExpectedText) {
    // The sequence number depends on how many requests the process has built before, so it is read
    // back from the text and put into the expected string. The comparison then fixes everything
    // except the starting value, and the second path below fixes the step.
    const std::string path = ProtocolQueryGSLB::BuildQueryPath("www.example.com", 1);
    const uint32_t seq = NumberAfter(path, "&seq=");
    EXPECT_EQ(path, "nubra/hostquery?version=1&seq=" + std::to_string(seq) + "&client_version=" +
                        kClientVersion + "&channel=android_brenmo&host=www.example.com");

    // Hyphen, underscore, dot and tilde are unreserved characters in URLs and stay as they are.
    // The version argument changes only the version member, and the sequence has moved on by
    // exactly one.
    const std::string next = ProtocolQueryGSLB::BuildQueryPath("a-b_c.d~e", 2);
    EXPECT_EQ(next, "nubra/hostquery?version=2&seq=" + std::to_string(seq + 1) +
                        "&client_version=" + kClientVersion +
                        "&channel=android_brenmo&host=a-b_c.d~e");
}

TEST(ProtocolRequestTest, QueryTextsArePercentEncoded) {
    // The channel is process-wide state, and the other tests expect "android_brenmo". It is put
    // back straight after the path is built and before any check, so a failed comparison cannot
    // leave the changed channel behind.
    const std::string saved_channel = tarvik::g_global_info.m_channel;
    tarvik::g_global_info.m_channel = "my chan/1+x";
    // The length 14 counts bytes, not characters: the accented letter at the end takes two, and
    // each is encoded on its own as %C3 and %A9.
    const std::string path =
        ProtocolQueryGSLB::BuildQueryPath(std::string("a&b=c d\ne?#%\xc3\xa9", 14), 1);
    tarvik::g_global_info.m_channel = saved_channel;
    const uint32_t seq = NumberAfter(path, "&seq=");
    // A blank becomes %20 and a literal plus becomes %2B, so the two stay distinct even for a
    // server that reads "+" as a blank. The slash in the channel is encoded too, and the hex
    // digits are upper case.
    EXPECT_EQ(path, "nubra/hostquery?version=1&seq=" + std::to_string(seq) +
                        "&client_version=" + kClientVersion +
                        "&channel=my%20chan%2F1%2Bx&host=a%26b%3Dc%20d%0Ae%3F%23%25%C3%A9");
}

TEST(ProtocolRequestTest, HostTooLongForTheQueryStringIsRefused) {
    // Learn the next sequence value, so the exact bound can be hit.
    const uint32_t seq = NumberAfter(ProtocolQueryGSLB::BuildQueryPath("x", 1), "&seq=");
    // This is the query string up to the host, built with the number the next call will use. The
    // path and its question mark are left out because the limit covers only the query string.
    const std::string fixed = "version=1&seq=" + std::to_string(seq + 1) +
                              "&client_version=" + kClientVersion + "&channel=android_brenmo&host=";
    // The room is worked out from the digits of seq + 1. If the following number had one digit
    // more, as with 9 and 10, a call using it would have a longer fixed part and would miss the
    // bound by two characters instead of one.
    ASSERT_EQ(std::to_string(seq + 1).size(), std::to_string(seq + 2).size());
    // What is left for the host once the fixed part is taken off. The host is made of plain
    // letters, so each character takes one place after encoding.
    const size_t room = ProtocolQueryGSLB::kMaxQueryStringLength - fixed.size();

    std::string path;
    // A host that fills the room exactly is accepted, so the limit is inclusive.
    ASSERT_EQ(ProtocolQueryGSLB::BuildQueryPath(std::string(room, 'h'), 1, &path), 0);
    EXPECT_EQ(path, "nubra/hostquery?" + fixed + std::string(room, 'h'));
    // The 16 is the length of "nubra/hostquery?", which comes on top of the longest allowed query
    // string.
    EXPECT_EQ(path.size(), 16 + ProtocolQueryGSLB::kMaxQueryStringLength);

    // A marker text that shows a refused call leaves the caller's output as it was, with no
    // partial path in it.
    std::string untouched = "before";
    EXPECT_EQ(ProtocolQueryGSLB::BuildQueryPath(std::string(room + 1, 'h'), 1, &untouched),
              TARVIK_ERR_PARAM_RANGE);
    EXPECT_EQ(untouched, "before");
    // Encoding triples "&": a third of the room in "&" no longer fits.
    EXPECT_EQ(ProtocolQueryGSLB::BuildQueryPath(std::string(room / 3 + 1, '&'), 1, &untouched),
              TARVIK_ERR_PARAM_RANGE);
    // The overload without an output pointer has no way to hand back a code, so a refusal shows
    // only as an empty path.
    EXPECT_EQ(ProtocolQueryGSLB::BuildQueryPath(std::string(100000, 'h'), 1), "");
}

// JsonCpp keeps object members sorted by name, which is why "data" comes before "header" and
// "channel" before "version", whatever order they were set in. The comparison also covers the
// three-blank indent and the final line break.
TEST(ProtocolRequestTest, PackIsTheWholeExpectedStyledText) {
    std::string pack;
    ASSERT_EQ(ProtocolQueryGSLB::BuildQueryPack({"a.example.com", "b.example.com"}, &pack), 0);
    // The key carries the blanks of the styled layout; without them the number would not be found.
    const uint32_t seq = NumberAfter(pack, "\"sequence\" : ");
    EXPECT_EQ(pack,
              "{\n"
              "   \"data\" : \"ewogICAiY29tbWFuZF9pZCIgOiAxLAogICAiaG9zdHMiIDogWyAiYS5leGFtcGxlLmNv"
              "bSIsICJiLmV4YW1wbGUuY29tIiBdCn0K\",\n"
              "   \"header\" : {\n"
              "      \"channel\" : \"android_brenmo\",\n"
              "      \"client_version\" : \"1.17.0101.1\",\n"
              "      \"sequence\" : " +
                  std::to_string(seq) +
                  ",\n"
                  "      \"version\" : 2\n"
                  "   }\n"
                  "}\n");
    // The decoded form repeats what the Base64 literal above already fixes, so that a change to
    // the inner document shows up as readable text in the failure message.
    EXPECT_EQ(Unbase64(DataOf(pack)),
              "{\n"
              "   \"command_id\" : 1,\n"
              "   \"hosts\" : [ \"a.example.com\", \"b.example.com\" ]\n"
              "}\n");
}

// An empty host list is not an error. The "hosts" member is left out altogether instead of being
// written as an empty array.
TEST(ProtocolRequestTest, PackForNoHostsCarriesCommandIdAlone) {
    std::string pack;
    ASSERT_EQ(ProtocolQueryGSLB::BuildQueryPack({}, &pack), 0);
    // The inner document is 24 bytes long, which gives 8 groups and 32 characters with no padding.
    EXPECT_EQ(DataOf(pack), "ewogICAiY29tbWFuZF9pZCIgOiAxCn0K");
    EXPECT_EQ(Unbase64(DataOf(pack)), "{\n   \"command_id\" : 1\n}\n");
}

// The layout of the array depends on its width. Three hosts of 32 characters with their quotes
// make 96 before any separators, too wide for one line, while the two 15-character hosts of the
// earlier pack test stay on one. The Base64 text changes with the layout, although the JSON means
// the same.
TEST(ProtocolRequestTest, LongHostListPutsEachHostOnItsOwnLine) {
    // Each host has its own letter, so a swapped or repeated entry would show in the comparison.
    const std::string h1(30, 'a');
    const std::string h2(30, 'b');
    const std::string h3(30, 'c');
    std::string pack;
    ASSERT_EQ(ProtocolQueryGSLB::BuildQueryPack({h1, h2, h3}, &pack), 0);
    EXPECT_EQ(Unbase64(DataOf(pack)),
              "{\n"
              "   \"command_id\" : 1,\n"
              "   \"hosts\" : [\n"
              "      \"" +
                  h1 +
                  "\",\n"
                  "      \"" +
                  h2 +
                  "\",\n"
                  "      \"" +
                  h3 +
                  "\"\n"
                  "   ]\n"
                  "}\n");
}

// Query paths and packs draw from one counter, and a pack takes a single number however many hosts
// it carries: path n, pack of two hosts n + 1, path n + 2. Any other request built between these
// calls would break the expected steps.
TEST(ProtocolRequestTest, GetAndPostShareOneSequence) {
    std::string pack;
    const uint32_t first = NumberAfter(ProtocolQueryGSLB::BuildQueryPath("a.test", 1), "&seq=");
    ASSERT_EQ(ProtocolQueryGSLB::BuildQueryPack({"a.test", "b.test"}, &pack), 0);
    const uint32_t second = NumberAfter(pack, "\"sequence\" : ");
    const uint32_t third = NumberAfter(ProtocolQueryGSLB::BuildQueryPath("a.test", 2), "&seq=");
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, first + 2);
}

TEST(ProtocolRequestTest, NullOutputIsRefused) {
    EXPECT_EQ(ProtocolQueryGSLB::BuildQueryPack({"a.test"}, nullptr), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(ProtocolQueryGSLB::BuildQueryPath("a.test", 1, nullptr), TARVIK_ERR_PARAM_EMPTY);
}

// ---- answers ------------------------------------------------------------

// An answer document: the header members as given and "data" the Base64 of
// `inner`.
std::string Answer(const std::string& header, const std::string& inner) {
    // The header members go in as they are, so a caller can leave one out or give it the wrong
    // type. The inner text is encoded first, so it needs no escaping and may be anything, even
    // text that is not JSON.
    return "{\"header\":{" + header + "},\"data\":\"" + Base64(inner) + "\"}";
}

// Both headers report result 0, which lets the readers go on to "data", and they differ only in
// the version. SingleHostAnswers checks that sequence 7 comes back, so changing it here means
// changing it there.
const char kV1[] = "\"version\":1,\"sequence\":7,\"command_id\":1,\"result\":0";
const char kV2[] = "\"version\":2,\"sequence\":7,\"command_id\":1,\"result\":0";

// One answer body and the code that both ParsePack and ParseSingleHost must give for it. The name
// only labels a failure.
struct PackCase {
    const char* name;
    std::string body;
    int code;
};

TEST(ProtocolAnswerTest, PackReadingCodes) {
    // A complete version 1 single-host document. It has to satisfy ParseSingleHost as well,
    // because the rows expecting 0 run through both readers.
    const std::string ok_inner = "{\"host\":\"h\",\"ips\":[\"192.0.2.1\"]}";
    // The rows also fix the order of the checks. A missing command_id wins over result -2, so the
    // header must be complete before the result counts; the error results carry no "data" and
    // still give their own codes, so the result counts before the data. The 65536 letters are
    // well-formed Base64 and fail on length alone. The 40000 brackets encode to 53336 characters,
    // below that length, so they reach the JSON parser and fail there. Numbers may come as text,
    // as "-4" does.
    const PackCase cases[] = {
        {"empty body", "", TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY},
        {"not json", "hello", TARVIK_ERR_JSON_PARSE},
        {"truncated", "{\"header\":{", TARVIK_ERR_JSON_PARSE},
        {"deep nesting", std::string(100000, '['), TARVIK_ERR_JSON_PARSE},
        {"array root", "[1,2]", TARVIK_ERR_JSON_TYPE_INVALID},
        {"null root", "null", TARVIK_ERR_JSON_VALUE_NULL},
        {"no header", "{\"data\":\"\"}", TARVIK_ERR_JSON_VALUE_NULL},
        {"header not object", "{\"header\":[1]}", TARVIK_ERR_JSON_TYPE_INVALID},
        {"no version", Answer("\"sequence\":7,\"command_id\":1,\"result\":0", ok_inner),
         TARVIK_ERR_JSON_VALUE_NULL},
        {"no sequence", Answer("\"version\":1,\"command_id\":1,\"result\":0", ok_inner),
         TARVIK_ERR_JSON_VALUE_NULL},
        {"no command_id, error result", "{\"header\":{\"version\":1,\"sequence\":7,\"result\":-2}}",
         TARVIK_ERR_JSON_VALUE_NULL},
        {"no result", Answer("\"version\":1,\"sequence\":7,\"command_id\":1", ok_inner),
         TARVIK_ERR_JSON_VALUE_NULL},
        {"result beside header",
         "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1},\"result\":0,\"data\":\"" +
             Base64(ok_inner) + "\"}",
         TARVIK_ERR_JSON_VALUE_NULL},
        {"version not a number",
         Answer("\"version\":\"v1\",\"sequence\":7,\"command_id\":1,"
                "\"result\":0",
                ok_inner),
         TARVIK_ERR_JSON_TYPE_INVALID},
        {"result -1", "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1,\"result\":-1}}",
         TARVIK_ERR_GSLB_SYSTEM_ERROR},
        {"result -2", "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1,\"result\":-2}}",
         TARVIK_ERR_GSLB_DATA_NOT_FOUND},
        {"result -3", "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1,\"result\":-3}}",
         TARVIK_ERR_GSLB_UNKNOWN_STRATEGY},
        {"result -4", "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1,\"result\":-4}}",
         TARVIK_ERR_GSLB_OVERLOAD},
        {"result 5", "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1,\"result\":5}}",
         TARVIK_ERR_GSLB_UNDEFINED},
        {"result -5", "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1,\"result\":-5}}",
         TARVIK_ERR_GSLB_UNDEFINED},
        {"result as text",
         "{\"header\":{\"version\":1,\"sequence\":7,\"command_id\":1,"
         "\"result\":\"-4\"}}",
         TARVIK_ERR_GSLB_OVERLOAD},
        {"no data", std::string("{\"header\":{") + kV1 + "}}", TARVIK_ERR_JSON_VALUE_NULL},
        {"data not text", std::string("{\"header\":{") + kV1 + "},\"data\":5}",
         TARVIK_ERR_JSON_TYPE_INVALID},
        {"data too long",
         std::string("{\"header\":{") + kV1 + "},\"data\":\"" + std::string(65536, 'A') + "\"}",
         TARVIK_ERR_BASE64_DECODE},
        {"data not json", Answer(kV1, "not json"), TARVIK_ERR_JSON_PARSE},
        {"data deeply nested", Answer(kV1, std::string(40000, '[')), TARVIK_ERR_JSON_PARSE},
        {"data empty", Answer(kV1, ""), TARVIK_ERR_JSON_PARSE},
        {"comments allowed", "// a comment\n" + Answer(kV1, "/* c */" + ok_inner), 0},
        {"ok", Answer(kV1, ok_inner), 0},
    };
    for (const PackCase& c : cases) {
        // Header, root and response are new for each row, so values read from an earlier body
        // cannot hide a failure.
        tarvik::GSLBResponseHeader header;
        Json::Value root;
        EXPECT_EQ(ProtocolQueryGSLB::ParsePack(c.body, &header, &root), c.code) << c.name;
        // ParseSingleHost must pass on the pack's codes unchanged, so one expected value serves
        // both calls.
        tarvik::GSLBSingleHostResponse single;
        EXPECT_EQ(ProtocolQueryGSLB::ParseSingleHost(c.body, &single), c.code) << c.name;
    }
}

TEST(ProtocolAnswerTest, PackHeaderAndInnerDocumentAreRead) {
    tarvik::GSLBResponseHeader header;
    Json::Value root;
    // The version is also given as text but is small enough to be read, which leaves the sequence
    // as the cause of the refusal.
    const std::string body =
        Answer("\"version\":\"2\",\"sequence\":\"4294967295\",\"command_id\":257,\"result\":0",
               "{\"x\":1}");
    // "4294967295" as text is outside the signed range that strings share.
    EXPECT_EQ(ProtocolQueryGSLB::ParsePack(body, &header, &root), TARVIK_ERR_JSON_TYPE_INVALID);

    // The same header with the sequence as a JSON number, where the full unsigned 32-bit range is
    // accepted.
    const std::string good = Answer(
        "\"version\":\"2\",\"sequence\":4294967295,\"command_id\":257,\"result\":0", "{\"x\":1}");
    ASSERT_EQ(ProtocolQueryGSLB::ParsePack(good, &header, &root), 0);
    EXPECT_EQ(header.version, 2u);
    EXPECT_EQ(header.sequence, 4294967295u);
    EXPECT_EQ(header.command_id, 1);  // low 8 bits of 257
    EXPECT_EQ(header.result, 0);
    EXPECT_TRUE(root.isObject());
    // The root holds the document decoded from "data", not the outer one. It has neither host nor
    // address list, and ParsePack accepts it all the same: those members are left to the
    // single-host and multi-host readers.
    EXPECT_EQ(root["x"].asInt(), 1);
}

// The address list is compared only when the code is 0, so refused rows leave it empty. Each
// address is written as text, protocol and port.
struct SingleCase {
    const char* name;
    std::string body;
    int code;
    std::vector<GSLBAddr> ips;
};

TEST(ProtocolAnswerTest, SingleHostAnswers) {
    // Version 1 lists plain texts, which get protocol 16 and port 0. Version 2 lists objects,
    // whose names give http 1, https 2, grpc-ssl 8 and any 16; the names are case-sensitive, so
    // "HTTP" is unknown. The list is tested for emptiness after unknown names are skipped, so a
    // lone "quic" entry gives the empty-list code. One bad address refuses the whole answer, even
    // after a good one. Version 0 with an empty list gives the version code, so the version is
    // tested first.
    const SingleCase cases[] = {
        {"v1 texts",
         Answer(kV1, "{\"host\":\"h\",\"ips\":[\"192.0.2.1\",\"2001:db8::1\"]}"),
         0,
         {{"192.0.2.1", 16, 0}, {"2001:db8::1", 16, 0}}},
        {"version as text",
         Answer("\"version\":\"1\",\"sequence\":7,\"command_id\":1,\"result\":0",
                "{\"host\":\"h\",\"ips\":[\"192.0.2.1\"]}"),
         0,
         {{"192.0.2.1", 16, 0}}},
        {"v1 empty address",
         Answer(kV1, "{\"host\":\"h\",\"ips\":[\"192.0.2.1\",\"\"]}"),
         TARVIK_ERR_PROTOCOL_IP_NULL,
         {}},
        {"v1 address not text",
         Answer(kV1, "{\"host\":\"h\",\"ips\":[5]}"),
         TARVIK_ERR_JSON_TYPE_INVALID,
         {}},
        {"v1 null address",
         Answer(kV1, "{\"host\":\"h\",\"ips\":[null]}"),
         TARVIK_ERR_JSON_VALUE_NULL,
         {}},
        {"v1 objects",
         Answer(kV1, "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\"}]}"),
         TARVIK_ERR_JSON_TYPE_INVALID,
         {}},
        {"empty list",
         Answer(kV1, "{\"host\":\"h\",\"ips\":[]}"),
         TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY,
         {}},
        {"version 3",
         Answer("\"version\":3,\"sequence\":7,\"command_id\":1,\"result\":0",
                "{\"host\":\"h\",\"ips\":[\"192.0.2.1\"]}"),
         TARVIK_ERR_PROTOCOL_VERSION_NOT_SUPPORTED,
         {}},
        {"version 0",
         Answer("\"version\":0,\"sequence\":7,\"command_id\":1,\"result\":0",
                "{\"host\":\"h\",\"ips\":[]}"),
         TARVIK_ERR_PROTOCOL_VERSION_NOT_SUPPORTED,
         {}},
        {"inner array", Answer(kV1, "[1]"), TARVIK_ERR_JSON_TYPE_INVALID, {}},
        {"no host", Answer(kV1, "{\"ips\":[\"192.0.2.1\"]}"), TARVIK_ERR_JSON_VALUE_NULL, {}},
        {"host not text",
         Answer(kV1, "{\"host\":1,\"ips\":[\"192.0.2.1\"]}"),
         TARVIK_ERR_JSON_TYPE_INVALID,
         {}},
        {"no ips", Answer(kV1, "{\"host\":\"h\"}"), TARVIK_ERR_JSON_VALUE_NULL, {}},
        {"ips not array",
         Answer(kV1, "{\"host\":\"h\",\"ips\":\"192.0.2.1\"}"),
         TARVIK_ERR_JSON_TYPE_INVALID,
         {}},
        {"v2 objects",
         Answer(kV2,
                "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"http\","
                "\"port\":80},{\"ip\":\"192.0.2.2\",\"protocol\":\"grpc-ssl\","
                "\"port\":\"8443\"}]}"),
         0,
         {{"192.0.2.1", 1, 80}, {"192.0.2.2", 8, 8443}}},
        {"v2 port 0",
         Answer(kV2,
                "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"http\","
                "\"port\":0}]}"),
         TARVIK_ERR_PROTOCOL_PORT_INVALID,
         {}},
        {"v2 empty ip",
         Answer(kV2, "{\"host\":\"h\",\"ips\":[{\"ip\":\"\",\"protocol\":\"http\",\"port\":80}]}"),
         TARVIK_ERR_PROTOCOL_IP_NULL,
         {}},
        {"v2 no port",
         Answer(kV2, "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"http\"}]}"),
         TARVIK_ERR_JSON_VALUE_NULL,
         {}},
        {"v2 no protocol",
         Answer(kV2, "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"port\":80}]}"),
         TARVIK_ERR_JSON_VALUE_NULL,
         {}},
        {"v2 protocol not text",
         Answer(kV2,
                "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":1,\"port\":80}]}"),
         TARVIK_ERR_JSON_TYPE_INVALID,
         {}},
        {"v2 texts",
         Answer(kV2, "{\"host\":\"h\",\"ips\":[\"192.0.2.1\"]}"),
         TARVIK_ERR_JSON_TYPE_INVALID,
         {}},
        // An unknown protocol name skips its element; the rest is read.
        {"v2 unknown protocol skipped",
         Answer(kV2,
                "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"HTTP\","
                "\"port\":80},{\"ip\":\"192.0.2.2\",\"protocol\":\"https\",\"port\":443}]}"),
         0,
         {{"192.0.2.2", 2, 443}}},
        {"v2 only unknown protocols",
         Answer(kV2,
                "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"quic\","
                "\"port\":80}]}"),
         TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY,
         {}},
        {"v2 any",
         Answer(kV2,
                "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":"
                "\"any\",\"port\":1}]}"),
         0,
         {{"192.0.2.1", 16, 1}}},
    };
    for (const SingleCase& c : cases) {
        tarvik::GSLBSingleHostResponse result;
        EXPECT_EQ(ProtocolQueryGSLB::ParseSingleHost(c.body, &result), c.code) << c.name;
        // After a refusal only the code is checked; what the response then holds is left open.
        // Every accepted row uses host "h" and sequence 7, so these two are fixed here instead of
        // in the table.
        if (c.code == 0) {
            EXPECT_EQ(result.host, "h") << c.name;
            EXPECT_EQ(result.ips, c.ips) << c.name;
            EXPECT_EQ(result.header.sequence, 7u) << c.name;
        }
    }
}

// Only the inner document is given, since the loop adds the header. The expected hosts keep the
// order and the repeats of the answer, while the map has one entry for each name.
struct MultiCase {
    const char* name;
    std::string inner;
    int code;
    std::vector<std::string> hosts;
    std::map<std::string, std::vector<GSLBAddr>> host_ips;
};

TEST(ProtocolAnswerTest, MultiHostAnswers) {
    const std::string a1 = "{\"ip\":\"192.0.2.1\",\"protocol\":\"http\",\"port\":80}";
    // Port 0 is accepted here, even with a named protocol as in the "port 0 passes" row, while
    // ParseSingleHost refuses it in version 2.
    const std::string a2 = "{\"ip\":\"192.0.2.2\",\"protocol\":\"any\",\"port\":0}";
    const GSLBAddr g1("192.0.2.1", 1, 80);
    const GSLBAddr g2("192.0.2.2", 16, 0);
    // A repeated host appears twice in the list but has one map entry, where the later addresses
    // replace the earlier: two names against one entry gives the incomplete code. An entry with no
    // addresses is accepted with an empty list, and only an answer with no entries at all counts
    // as empty. A missing "dns" or "ips" gives the type code, while a missing "host", "ip" or
    // "port" gives the null code.
    const MultiCase cases[] = {
        {"two hosts",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[" + a1 + "," + a2 + "]},{\"host\":\"b\",\"ips\":[" +
             a2 + "]}]}",
         0,
         {"a", "b"},
         {{"a", {g1, g2}}, {"b", {g2}}}},
        {"host twice",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[" + a1 + "]},{\"host\":\"a\",\"ips\":[" + a2 + "]}]}",
         TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE,
         {"a", "a"},
         {{"a", {g2}}}},
        {"empty ips gives an empty list",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[]},{\"host\":\"b\",\"ips\":[" + a1 + "]}]}",
         0,
         {"a", "b"},
         {{"a", {}}, {"b", {g1}}}},
        {"port 0 passes",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[{\"ip\":\"192.0.2.7\",\"protocol\":\"http\","
         "\"port\":0}]}]}",
         0,
         {"a"},
         {{"a", {GSLBAddr("192.0.2.7", 1, 0)}}}},
        {"unknown protocol skipped",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[{\"ip\":\"192.0.2.9\",\"protocol\":\"Http\","
         "\"port\":80}," +
             a1 + "]},{\"host\":\"b\",\"ips\":[" + a2 + "]}]}",
         0,
         {"a", "b"},
         {{"a", {g1}}, {"b", {g2}}}},
        {"no entries", "{\"dns\":[]}", TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY, {}, {}},
        {"no dns", "{\"hosts\":[]}", TARVIK_ERR_JSON_TYPE_INVALID, {}, {}},
        {"dns not array", "{\"dns\":{}}", TARVIK_ERR_JSON_TYPE_INVALID, {}, {}},
        {"inner array", "[]", TARVIK_ERR_JSON_TYPE_INVALID, {}, {}},
        {"entry not object", "{\"dns\":[1]}", TARVIK_ERR_JSON_TYPE_INVALID, {}, {}},
        {"entry without host", "{\"dns\":[{\"ips\":[]}]}", TARVIK_ERR_JSON_VALUE_NULL, {}, {}},
        {"host not text",
         "{\"dns\":[{\"host\":1,\"ips\":[]}]}",
         TARVIK_ERR_JSON_TYPE_INVALID,
         {},
         {}},
        {"entry without ips", "{\"dns\":[{\"host\":\"a\"}]}", TARVIK_ERR_JSON_TYPE_INVALID, {}, {}},
        {"element not object",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[\"192.0.2.1\"]}]}",
         TARVIK_ERR_JSON_TYPE_INVALID,
         {},
         {}},
        {"element without port",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"http\"}]}]}",
         TARVIK_ERR_JSON_VALUE_NULL,
         {},
         {}},
        {"element without ip",
         "{\"dns\":[{\"host\":\"a\",\"ips\":[{\"protocol\":\"http\","
         "\"port\":80}]}]}",
         TARVIK_ERR_JSON_VALUE_NULL,
         {},
         {}},
    };
    for (const MultiCase& c : cases) {
        // The entries are objects under either version, so each row must give the same outcome
        // with both headers.
        for (const char* header : {kV1, kV2}) {
            tarvik::GSLBMultiHostResponse result;
            EXPECT_EQ(ProtocolQueryGSLB::ParseMultiHost(Answer(header, c.inner), &result), c.code)
                << c.name;
            // The incomplete code still comes with a filled response, so hosts and addresses are
            // checked for it as they are for success.
            if (c.code == 0 || c.code == TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE) {
                EXPECT_EQ(result.hosts, c.hosts) << c.name;
                EXPECT_EQ(result.host_ips, c.host_ips) << c.name;
            }
        }
    }
}

TEST(ProtocolAnswerTest, MultiHostSharesThePackCodes) {
    // There is no "data" member, so this code can be reached only if the result is judged before
    // the data is looked for.
    const std::string server_error =
        "{\"header\":{\"version\":2,\"sequence\":7,\"command_id\":1,\"result\":-3}}";
    tarvik::GSLBMultiHostResponse result;
    EXPECT_EQ(ProtocolQueryGSLB::ParseMultiHost(server_error, &result),
              TARVIK_ERR_GSLB_UNKNOWN_STRATEGY);
    EXPECT_EQ(ProtocolQueryGSLB::ParseMultiHost("", &result), TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY);
    EXPECT_EQ(ProtocolQueryGSLB::ParseMultiHost(std::string(100000, '{'), &result),
              TARVIK_ERR_JSON_PARSE);
}

TEST(ProtocolAnswerTest, NullOutputsAreRefused) {
    Json::Value root;
    tarvik::GSLBResponseHeader header;
    // An empty object has no header and would give the null-value code if it were read. Getting
    // the empty-parameter code instead shows that the output pointers are tested before the body.
    EXPECT_EQ(ProtocolQueryGSLB::ParsePack("{}", nullptr, &root), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(ProtocolQueryGSLB::ParsePack("{}", &header, nullptr), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(ProtocolQueryGSLB::ParseSingleHost("{}", nullptr), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(ProtocolQueryGSLB::ParseMultiHost("{}", nullptr), TARVIK_ERR_PARAM_EMPTY);
}

}  // namespace
