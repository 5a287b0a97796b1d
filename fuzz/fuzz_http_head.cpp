// The response head as the HTTP client reads it: the search for the blank
// line that ends it, the whole head, its status line and its header lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/string_helper.h"
#include "fuzz_support.h"
#include "network/http_client.h"
#include "network/http_response_header.h"
#include "tarvik_errcode.h"

using tarvik::HttpClient;
using tarvik::HttpResponseHeader;

namespace {

// The head ends at its first blank line (CR LF CR LF or LF LF) at or after
// `start`; the result is the index of that blank line's last byte.
void CheckHeaderEnd(const std::string& text, int32_t start) {
    const int32_t end = HttpClient::FindHeaderEnd(text, start);
    if (end < 0) {
        FUZZ_CHECK(end == -1, "end=%d", end);
        if (static_cast<size_t>(start) < text.size()) {
            FUZZ_CHECK(text.find("\r\n\r\n", start) == std::string::npos &&
                           text.find("\n\n", start) == std::string::npos,
                       "a blank line after start=%d was missed", start);
        }
        return;
    }
    const size_t e = static_cast<size_t>(end);
    FUZZ_CHECK(e < text.size() && end >= start + 1, "end=%d start=%d size=%zu", end, start,
               text.size());
    FUZZ_CHECK(text[e] == '\n' &&
                   (text[e - 1] == '\n' || (e >= 3 && text.compare(e - 3, 4, "\r\n\r\n") == 0)),
               "end=%d is no blank line", end);
    // Nothing before it ends the head already.
    FUZZ_CHECK(HttpClient::FindHeaderEnd(text.substr(0, e), start) == -1,
               "an earlier blank line than end=%d", end);
}

void CheckHead(const std::string& head) {
    HttpResponseHeader header;
    const int err = HttpClient::ParseHeader(head, &header);
    FUZZ_CHECK(morv_fuzz::OneOf(
                   err, {0, TARVIK_ERR_HTTP_STATUS_LINE_INVALID,
                         TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, TARVIK_ERR_HTTP_HEADER_INCOMPLETE,
                         TARVIK_ERR_HTTP_NO_CONTENT_LENGTH, TARVIK_ERR_HTTP_NO_LOCATION}),
               "ParseHeader gave %d", err);
    if (err == 0 && (header.status_code == 301 || header.status_code == 302)) {
        // A Location value is trimmed of blanks and holds no line end.
        FUZZ_CHECK(header.location.find_first_of("\r\n") == std::string::npos,
                   "location holds a line end");
    }
}

void CheckLine(const std::string& line) {
    HttpResponseHeader header;
    const int err = HttpClient::ParseStatusLine(line, &header);
    FUZZ_CHECK(err == 0 || err == TARVIK_ERR_HTTP_STATUS_LINE_INVALID, "ParseStatusLine gave %d",
               err);

    std::string key = "unset";
    std::string value = "unset";
    const int split = HttpClient::SplitHeaderLine(line, &key, &value);
    FUZZ_CHECK(split == 0 || split == TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID,
               "SplitHeaderLine gave %d", split);
    if (split == 0) {
        const size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string::npos && key == line.substr(0, colon),
                   "key is not the text before the first colon");
        FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '),
                   "value keeps blanks at its ends");
        FUZZ_CHECK(line.find(value, colon + 1) != std::string::npos,
                   "value is not part of the line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int32_t length = static_cast<int32_t>(size);

    // The client searches from 0, then from 4 bytes before the end of what
    // it held when the previous search missed.
    for (int32_t start : {0, length / 2, length > 4 ? length - 4 : 0, length, length + 1}) {
        CheckHeaderEnd(text, start);
    }
    const int32_t end = HttpClient::FindHeaderEnd(text, 0);
    if (end >= 0) {
        CheckHead(text.substr(0, static_cast<size_t>(end) + 1));
    }
    CheckHead(text);

    for (const std::string& line : tarvik::StringHelper::SplitAny(text, "\r\n")) {
        CheckLine(line);
    }
    CheckLine(text);
    return 0;
}
