/*
 * Turns HTTP/1.1 messages into text and back, and holds the percent and Base64 codecs that this
 * needs or that callers use for payloads. Responses are built in one pass from status, header
 * lines and body. Requests are parsed from a complete buffer: the head is cut off at the first
 * blank line, split into request line, query pairs and headers, and Content-Length then divides
 * what remains into body and trailer. No state is kept between calls, and parsers report failure
 * by returning false without touching their output.
 */
#include <cctype>
#include <cstdlib>

#include "stub_server/stub_server.h"

namespace morv_stub {

namespace {

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string Lower(std::string s) {
    for (char& c : s) {
        // The cast to unsigned char matters: std::tolower has undefined behaviour for negative
        // values other than EOF, which a signed char above 127 would give.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string TrimSpace(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes "%41" to "A" (4 * 16 + 1 = 65). An incomplete or non-hex escape such as "%4" or "%zz" is
// copied as it stands, and a plus sign is not turned into a space.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
            // Skips the two hex digits; the loop's own increment passes the percent sign.
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, so the two must change together. Padding "=" gives -1 like any foreign
// character; Base64Decode has to handle it before calling here.
int Base64Value(char c) {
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
    return -1;
}

}  // namespace

// Extra header lines are passed without a line ending, which is added here. Content-Length is
// always written, as the byte count of body, so callers must not supply it again.
std::string HttpResponse(int status, const std::string& body,
                         const std::vector<std::string>& extra_header_lines) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& line : extra_header_lines) {
        out += line + "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

std::string HttpRedirect(int status, const std::string& location) {
    return HttpResponse(status, "", {"Location: " + location});
}

std::string LocationUrl(const std::string& ip, uint16_t port, const std::string& path) {
    // A colon marks an IPv6 literal, which needs brackets so that its own colons aren't taken for
    // the port separator. The slash before path is added below, so path comes without one.
    std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    return "http://" + host + ":" + std::to_string(port) + "/" + path;
}

// Needs the whole request in raw. A false return covers both malformed text and a request whose
// head or body hasn't fully arrived; the caller can't tell which.
bool ParseRequest(const std::string& raw, ParsedRequest* out) {
    size_t head_end = raw.find("\r\n\r\n");
    size_t sep = 4;
    size_t lf = raw.find("\n\n");
    // Takes whichever blank line comes first, so bare LF requests parse as well as CRLF ones. If
    // only one form is found, it wins over npos; if neither is, head_end stays npos.
    if (lf < head_end) {  // npos is the largest value
        head_end = lf;
        sep = 2;
    }
    if (head_end == std::string::npos) {
        return false;
    }
    ParsedRequest req;
    std::string head = raw.substr(0, head_end);
    std::vector<std::string> lines;
    size_t pos = 0;
    // Using <= lets even an empty head produce one empty line, so lines[0] below always exists.
    while (pos <= head.size()) {
        size_t nl = head.find('\n', pos);
        std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    const std::string& rl = lines[0];
    size_t sp1 = rl.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : rl.find(' ', sp1 + 1);
    // Both spaces must be there, with a non-empty method and target between them. For "GET /
    // HTTP/1.1" sp1 is 3 and sp2 is 5, so the target is "/".
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) {
        return false;
    }
    req.method = rl.substr(0, sp1);
    req.target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    // Without a question mark q is npos and substr returns the whole target. The path is not
    // percent-decoded, unlike query keys and values.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) {
        std::string qs = req.target.substr(q + 1);
        size_t p = 0;
        while (p <= qs.size()) {
            size_t amp = qs.find('&', p);
            std::string pair = qs.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
            if (!pair.empty()) {
                size_t eq = pair.find('=');
                // Splitting comes before decoding, so an escaped "%26" or "%3D" ends up inside a
                // key or value instead of acting as a separator. A pair without "=" becomes a key
                // with an empty value.
                std::string k = PercentDecode(pair.substr(0, eq));
                std::string v = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
                req.query.emplace(k, v);
            }
            if (amp == std::string::npos) {
                break;
            }
            p = amp + 1;
        }
    }
    size_t content_length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) {
            // One header line without a colon rejects the whole request.
            return false;
        }
        std::string key = lines[i].substr(0, colon);
        std::string value = TrimSpace(lines[i].substr(colon + 1));
        if (Lower(key) == "content-length") {
            content_length = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
        }
        req.headers.emplace_back(key, value);
    }
    size_t body_start = head_end + sep;
    // body_start can't exceed raw.size(), because the separator was found inside raw, so the
    // subtraction doesn't wrap.
    if (raw.size() - body_start < content_length) {
        return false;
    }
    // Without a Content-Length header the length is 0: the body is empty and everything after the
    // head goes to the trailer.
    req.body = raw.substr(body_start, content_length);
    req.trailer = raw.substr(body_start + content_length);
    *out = std::move(req);
    return true;
}

// Ignores case and returns the first match. An absent header and one with an empty value both give
// an empty string.
std::string HeaderValue(const ParsedRequest& req, const std::string& name) {
    std::string want = Lower(name);
    for (const auto& h : req.headers) {
        if (Lower(h.first) == want) {
            return h.second;
        }
    }
    return "";
}

std::string Base64Encode(const std::string& bytes) {
    std::string out;
    // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, placed in the high bits with zeros below. "M" is 0x4D, giving
        // 0x4D0000 and the indexes 19 and 16, hence "TQ==".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Strict decoder: the length must be a multiple of four, and whitespace or other foreign
// characters fail. Empty text succeeds with empty output.
bool Base64Decode(const std::string& text, std::string* bytes) {
    if (text.size() % 4 != 0) {
        return false;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<size_t>(k)];
            // Padding counts only in the last two places of the final group; elsewhere "=" falls
            // through and is refused. The zero stored keeps the shifts below valid.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) {
                return false;  // data after padding
            }
            v[k] = Base64Value(c);
            if (v[k] < 0) {
                return false;
            }
        }
        unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                     (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        // Each pad character removes one output byte: "TQ==" has two, so only the first byte, "M",
        // is written.
        if (pad < 2) {
            out.push_back(static_cast<char>((n >> 8) & 0xFF));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(n & 0xFF));
        }
    }
    *bytes = std::move(out);
    return true;
}

}  // namespace morv_stub
