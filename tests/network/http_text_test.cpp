// The HTTP/1.1 text: request bytes, the end of a response head, the head,
// its lines and Location values. Pure functions; no socket.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "network/http_client.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

// Copies by range, so zero bytes in the middle are kept and count in comparisons.
std::string Text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<char> Bytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

// Takes the method too, because BuildRequest goes by the record's method; with Get and Post the
// call itself decides.
HttpRequest MakeRequest(int32_t method, const std::string& host, const std::string& path,
                        bool keep_alive) {
    HttpRequest r;
    r.method = method;
    r.host = host;
    r.path = path;
    r.keep_alive = keep_alive;
    return r;
}

// Typed as int32_t so that both can stand in one braced list for a loop.
const int32_t kGet = HttpRequest::E_HTTP_REQUEST_METHOD_GET;
const int32_t kPost = HttpRequest::E_HTTP_REQUEST_METHOD_POST;

// The body is kept as a string so that a row can hold zero bytes; Bytes converts it at the call.
struct BuildCase {
    const char* name;
    HttpRequest request;
    std::string body;
    std::string expected;
};

// Four bytes in memory: brace, zero, brace and the literal's own zero. Users must pass the length
// 3, since a plain conversion to a string would stop after the first brace.
const char kZeroBody[] = "{\0}";
// Holds the same zero byte near its end, so its length has to come from sizeof less the final
// zero.
const char kTypedText[] =
    "POST /q?x=1&y=2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
    "Content-Type: application/json\r\nConnection: close\r\n"
    "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n{\0}\r\n";

TEST(HttpBuildRequest, WholeTexts) {
    HttpRequest gateway = MakeRequest(kPost, "10.1.2.3", "svc/2/name", true);
    gateway.headers["Channel"] = "http-udef";
    // Inserted out of order on purpose. Capitals sort before small letters, which gives A,
    // Channel, b, channel, and the two spellings of channel are separate entries that are both
    // sent.
    HttpRequest sorted = MakeRequest(kGet, "h", "p", false);
    sorted.headers["b"] = "2";
    sorted.headers["A"] = "1";
    sorted.headers["channel"] = "low";
    sorted.headers["Channel"] = "up";
    HttpRequest typed = MakeRequest(kPost, "h", "q?x=1&y=2", false);
    // Replaces the default application/octet-stream in the Content-Type line.
    typed.content_type = "application/json";

    // A POST has its content lines even with an empty body, as Content-Length: 0; a GET has them
    // only with a body. After the body comes one more CRLF outside the stated length, so a text
    // without a body ends in three CRLFs after its last header.
    const std::vector<BuildCase> cases = {
        {"get without path or body", MakeRequest(kGet, "******", "", false), "",
         "GET / HTTP/1.1\r\nHost: ******\r\nConnection: close\r\nUser-Agent: Mozilla/4.0\r\n"
         "Accept: */*\r\n\r\n\r\n"},
        {"gateway post", gateway, "abcde",
         "POST /svc/2/name HTTP/1.1\r\nHost: 10.1.2.3\r\nContent-Length: 5\r\n"
         "Content-Type: application/octet-stream\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/4.0\r\nAccept: */*\r\nChannel: http-udef\r\n\r\nabcde\r\n"},
        {"post without body", MakeRequest(kPost, "h", "", false), "",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
         "Content-Type: application/octet-stream\r\nConnection: close\r\n"
         "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n\r\n"},
        {"get with a body of 3", MakeRequest(kGet, "h", "a/b", true), "xyz",
         "GET /a/b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
         "Content-Type: application/octet-stream\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\nxyz\r\n"},
        {"extra lines in byte order", sorted, "",
         "GET /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nUser-Agent: Mozilla/4.0\r\n"
         "Accept: */*\r\nA: 1\r\nChannel: up\r\nb: 2\r\nchannel: low\r\n\r\n\r\n"},
        {"content type, query and body bytes kept", typed, std::string(kZeroBody, 3),
         std::string(kTypedText, sizeof(kTypedText) - 1)},
    };
    for (const BuildCase& c : cases) {
        EXPECT_EQ(c.expected, Text(HttpClient::BuildRequest(c.request, Bytes(c.body)))) << c.name;
    }
}

// An empty result is how BuildRequest refuses, and a body makes no difference to that.
TEST(HttpBuildRequest, MethodOtherThanGetOrPostGivesNoBytes) {
    for (int32_t method :
         {int32_t{HttpRequest::E_HTTP_REQUEST_METHOD_UNKNOWN}, int32_t{2}, int32_t{7}}) {
        HttpRequest r = MakeRequest(method, "h", "p", false);
        EXPECT_TRUE(HttpClient::BuildRequest(r, {}).empty()) << method;
        EXPECT_TRUE(HttpClient::BuildRequest(r, Bytes("body")).empty()) << method;
    }
}

// The fixed lines and their zero fit 1024 bytes; one character more is
// refused instead of cut short.
TEST(HttpBuildRequest, FixedLinesBoundAt1023Characters) {
    for (int32_t method : {kGet, kPost}) {
        // The POST body is the same for the probe and the real texts, so the Content-Length line
        // keeps its width and the measured length stays valid.
        const std::vector<char> body = method == kPost ? Bytes("12345") : std::vector<char>();
        const HttpRequest probe = MakeRequest(method, "h", "", false);
        const std::string probe_text = Text(HttpClient::BuildRequest(probe, body));
        // Adding 2 counts the line end of the last header but not the blank line. For the GET
        // probe that makes 82 characters.
        const size_t fixed_len = probe_text.find("\r\n\r\n") + 2;
        // The empty path already shows as "/", so each p adds exactly one character. For GET, 82 +
        // 941 gives 1023, which with the closing zero fills the 1024 bytes.
        const std::string fits(1023 - fixed_len, 'p');
        const std::vector<char> ok =
            HttpClient::BuildRequest(MakeRequest(method, "h", fits, false), body);
        ASSERT_FALSE(ok.empty()) << method;
        EXPECT_EQ(1023u, Text(ok).find("\r\n\r\n") + 2) << method;
        // One p more needs 1025 bytes with the zero, and the whole request is refused.
        const std::vector<char> over =
            HttpClient::BuildRequest(MakeRequest(method, "h", fits + "p", false), body);
        EXPECT_TRUE(over.empty()) << method;
        // A long host counts the same way.
        EXPECT_TRUE(
            HttpClient::BuildRequest(MakeRequest(method, std::string(2000, 'h'), "", false), body)
                .empty())
            << method;
    }
    // Extra lines have no bound of their own.
    const std::string base = Text(HttpClient::BuildRequest(MakeRequest(kGet, "h", "", false), {}));
    HttpRequest many = MakeRequest(kGet, "h", "", false);
    many.headers["X-Long"] = std::string(5000, 'v');
    // The added line costs 10 bytes around its value, so the total is 86 + 10 + 5000 = 5096. That
    // is far beyond 1024, yet it is accepted.
    EXPECT_EQ(base.size() + std::string("X-Long: \r\n").size() + 5000,
              HttpClient::BuildRequest(many, {}).size());
}

// The start column is the index at which the search begins, and an expected -1 means that no blank
// line was found.
struct FindCase {
    const char* name;
    std::string data;
    int32_t start;
    int32_t expected;
};

TEST(HttpFindHeaderEnd, Table) {
    const std::string crlf = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
    const std::string lf = "HTTP/1.1 200 OK\nA: b\n\nbody";
    // The result is the index of the blank line's last LF, so the body starts one further on: 24
    // for the CRLF head, with the body at 25. Of several blank lines the earliest wins, whichever
    // line ends it uses. A CRLF followed by a bare LF also counts as one. A start beyond the data
    // gives -1 and is not an error.
    const std::vector<FindCase> cases = {
        {"crlf head", crlf, 0, static_cast<int32_t>(crlf.find("\r\n\r\n") + 3)},
        {"lf head", lf, 0, static_cast<int32_t>(lf.find("\n\n") + 1)},
        {"no blank line yet", "HTTP/1.1 200 OK\r\nA: b\r\n", 0, -1},
        {"only a cr lf line end", "HTTP/1.1 200 OK\r\n\r", 0, -1},
        {"start after the blank line", crlf, static_cast<int32_t>(crlf.find("body")), -1},
        {"start beyond the end", crlf, 1000, -1},
        {"empty", "", 0, -1},
        {"lf blank line before a crlf one in the body", "HTTP/1.1 200 OK\nA: b\n\nx\r\n\r\ny", 0,
         21},
        {"crlf line end then lf", "HTTP/1.1 200 OK\r\nA: b\r\n\nbody", 0, 23},
    };
    for (const FindCase& c : cases) {
        EXPECT_EQ(c.expected, HttpClient::FindHeaderEnd(c.data, c.start)) << c.name;
    }
}

// The client resumes 4 bytes before the end of what it held: a blank line
// cut anywhere by a chunk boundary is still found.
TEST(HttpFindHeaderEnd, ResumedSearchFindsASplitBlankLine) {
    for (const std::string& head : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                                    std::string("HTTP/1.1 200 OK\nContent-Length: 0\n\n")}) {
        // The heads have no body, so the blank line's LF is the last byte.
        const int32_t expected = static_cast<int32_t>(head.size()) - 1;
        // Begins at 5 so that stepping back 4 gives a start of at least 1, which makes every round
        // a real resumption.
        for (size_t cut = 5; cut < head.size(); ++cut) {
            const std::string first = head.substr(0, cut);
            int32_t start = 0;
            if (HttpClient::FindHeaderEnd(first, 0) < 0) {
                // Four bytes cover the longest blank line, CRLF CRLF. With the 38-byte head cut at
                // 36, the search resumes at 32, the blank line begins at 34 and the result is 37.
                // Resuming at 36 would see only the second CRLF and miss it.
                start = static_cast<int32_t>(first.size()) - 4;
            }
            EXPECT_EQ(expected, HttpClient::FindHeaderEnd(head, start)) << "cut at " << cut;
        }
    }
}

// The columns after the error are checked for failing heads too; -1 or an empty location marks a
// field the parse did not set.
struct HeadCase {
    const char* name;
    std::string head;
    int expected_err;
    int32_t status_code;
    int32_t content_length;
    std::string location;
};

TEST(HttpParseHeader, Table) {
    // The status is stored before the header lines are read, so a broken line after it still
    // leaves 404 in the record. The length is taken for a 200 only and the location for 301 and
    // 302 only; other codes pass with neither. Numbers are read leniently: "12abc" gives 12, "abc"
    // gives 0, and values beyond 32 bits stop at the limits. A negative length passes here, so the
    // caller has to refuse it.
    const std::vector<HeadCase> cases = {
        {"status line alone", "HTTP/1.1 200 OK\r\n\r\n", TARVIK_ERR_HTTP_HEADER_INCOMPLETE, -1, -1,
         ""},
        {"empty", "", TARVIK_ERR_HTTP_HEADER_INCOMPLETE, -1, -1, ""},
        {"status line of two words", "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\n",
         TARVIK_ERR_HTTP_STATUS_LINE_INVALID, -1, -1, ""},
        {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 200, 5, ""},
        {"lf only", "HTTP/1.1 200 OK\nContent-Length: 12\n\n", 0, 200, 12, ""},
        {"reason of several words", "HTTP/1.1  200   Very  OK \r\nContent-Length: 1\r\n\r\n", 0,
         200, 1, ""},
        {"mixed case, no space, trailing spaces", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:42   \r\n\r\n",
         0, 200, 42, ""},
        {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 7\r\n\r\n",
         TARVIK_ERR_HTTP_NO_CONTENT_LENGTH, 200, -1, ""},
        {"line ending with its colon", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Empty:\r\n\r\n",
         TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, 200, -1, ""},
        {"empty value after one space", "HTTP/1.1 200 OK\r\nX-Empty: \r\nContent-Length: 1\r\n\r\n",
         0, 200, 1, ""},
        {"line without colon", "HTTP/1.1 404 Not Found\r\nbroken\r\n\r\n",
         TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, 404, -1, ""},
        {"chunked without length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         TARVIK_ERR_HTTP_NO_CONTENT_LENGTH, 200, -1, ""},
        {"two lengths: the later",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 8\r\n\r\n", 0, 200, 8, ""},
        {"length read as by atoi", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 0, 200, 12,
         ""},
        {"length without digits", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 0, 200, 0, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0, 200, -5, ""},
        {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 0, 200,
         INT32_MAX, ""},
        {"length below 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: -99999999999\r\n\r\n", 0, 200,
         INT32_MIN, ""},
        {"status with trailing letters", "HTTP/1.1 200x OK\r\nContent-Length: 2\r\n\r\n", 0, 200, 2,
         ""},
        {"status without digits", "HTTP/1.1 abc OK\r\nServer: s\r\n\r\n", 0, 0, -1, ""},
        {"204", "HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n", 0, 204, -1, ""},
        {"303", "HTTP/1.1 303 See Other\r\nLocation: http://1.2.3.4/\r\n\r\n", 0, 303, -1, ""},
        {"307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://1.2.3.4/\r\n\r\n", 0, 307, -1,
         ""},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, 404, -1, ""},
        {"302 without location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n",
         TARVIK_ERR_HTTP_NO_LOCATION, 302, -1, ""},
        {"301 with location", "HTTP/1.1 301 Moved\r\nLOCATION:  http://127.0.0.2:81/x  \r\n\r\n", 0,
         301, -1, "http://127.0.0.2:81/x"},
        {"200 needs no location",
         "HTTP/1.1 200 OK\r\nLocation: http://a/\r\nContent-Length: 0\r\n\r\n", 0, 200, 0, ""},
    };
    for (const HeadCase& c : cases) {
        // A new record per row, so that a -1 proves this parse left the field alone.
        HttpResponseHeader header;
        EXPECT_EQ(c.expected_err, HttpClient::ParseHeader(c.head, &header)) << c.name;
        EXPECT_EQ(c.status_code, header.status_code) << c.name;
        EXPECT_EQ(c.content_length, header.content_length) << c.name;
        EXPECT_EQ(c.location, header.location) << c.name;
    }
}

// A parse writes only what its status code uses.
TEST(HttpParseHeader, KeepsFieldsOfAnEarlierResponse) {
    // One record for two parses, as when a redirect is followed by the final answer.
    HttpResponseHeader header;
    ASSERT_EQ(0, HttpClient::ParseHeader("HTTP/1.1 302 Found\r\nLocation: http://a:1/b\r\n\r\n",
                                         &header));
    ASSERT_EQ(0, HttpClient::ParseHeader("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", &header));
    EXPECT_EQ(200, header.status_code);
    EXPECT_EQ(4, header.content_length);
    // The address from the 302 is still there, so a caller that reuses a record must go by
    // status_code and not by whether location is filled.
    EXPECT_EQ("http://a:1/b", header.location);
}

TEST(HttpSplitHeaderLine, Table) {
    struct Case {
        std::string line;
        int err;
        std::string key;
        std::string value;
    };
    // The line is split at its first colon, so a URL keeps its own colons. Spaces around the value
    // are removed, but tabs are not, and the key keeps a space before the colon, which is why
    // "Content-Length :" is not recognised as a length. A colon as the last character is an error,
    // while a colon followed by spaces gives an empty value.
    const std::vector<Case> cases = {
        {"Key: value", 0, "Key", "value"},
        {"Key :  spaced value  ", 0, "Key ", "spaced value"},
        {"Key:\tvalue\t", 0, "Key", "\tvalue\t"},
        {"Key:    ", 0, "Key", ""},
        {"Location: http://a:8/b", 0, "Location", "http://a:8/b"},
        {":value", 0, "", "value"},
        {"no colon", TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, "", ""},
        {"Key:", TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, "", ""},
    };
    for (const Case& c : cases) {
        // Fresh strings for each line, so nothing from an earlier row can make a failing one look
        // filled.
        std::string key;
        std::string value;
        EXPECT_EQ(c.err, HttpClient::SplitHeaderLine(c.line, &key, &value)) << c.line;
        EXPECT_EQ(c.key, key) << c.line;
        EXPECT_EQ(c.value, value) << c.line;
    }
}

// The value is cut at "://", then at the next slash, and the part between is split at its first
// colon.
TEST(HttpParseLocation, Table) {
    struct Case {
        std::string value;
        int err;
        std::string host;
        int32_t port;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"  http://10.0.0.7:8080/dns/q?a=1  ", 0, "10.0.0.7", 8080, "dns/q?a=1"},
        {"http://10.0.0.7/", 0, "10.0.0.7", 80, ""},
        {"http://10.0.0.7/a:99/b", 0, "10.0.0.7", 80, "a:99/b"},
        {"http://10.0.0.7:/x", 0, "10.0.0.7", 0, "x"},
        {"https://10.0.0.7:443/s", 0, "10.0.0.7", 443, "s"},
        {"ftp://host.example/x//y", 0, "host.example", 80, "x//y"},
        {"http://[::1]:8080/v6", 0, "[", 0, "v6"},
        // No slash after the authority: host[:port] with an empty path.
        {"http://10.0.0.7:8080", 0, "10.0.0.7", 8080, ""},
        {"http://10.0.0.7", 0, "10.0.0.7", 80, ""},
        {"http://", 0, "", 80, ""},
        {"10.0.0.7:8080/x", TARVIK_ERR_HTTP_LOCATION_INVALID, "", 0, ""},
        {"/relative/path", TARVIK_ERR_HTTP_LOCATION_INVALID, "", 0, ""},
        {"", TARVIK_ERR_HTTP_LOCATION_INVALID, "", 0, ""},
    };
    for (const Case& c : cases) {
        // The rows that fail expect an empty host, port 0 and an empty path in this new record.
        HttpLocation location;
        EXPECT_EQ(c.err, HttpClient::ParseLocation(c.value, &location)) << c.value;
        EXPECT_EQ(c.host, location.host) << c.value;
        EXPECT_EQ(c.port, location.port) << c.value;
        EXPECT_EQ(c.path, location.path) << c.value;
    }
}

}  // namespace
}  // namespace tarvik
