/*
 * Answers host lookup requests from a table held in memory, working purely on strings, with no
 * sockets here. Raw request text is decoded into a query, its hosts are looked up, and the
 * addresses found go out as JSON nested in JSON: the inner document is Base64 text in the outer
 * "data" member, beside a plain "header" object. The reply builders can also be called directly,
 * without a request, to produce a chosen answer. The handlers at the end wrap these steps, or a
 * simple echo or fixed body, as callables from raw request to action.
 */
#include <cstdlib>

#include "stub_server/json_lite.h"
#include "stub_server/stub_server.h"

namespace morv_stub {

namespace {

std::string AddrObject(const GslbAddr& a) {
    return "{\"ip\":" + JsonQuote(a.ip) + ",\"port\":" + std::to_string(a.port) +
           ",\"protocol\":" + JsonQuote(a.protocol) + "}";
}

std::string AddrArray(const std::vector<GslbAddr>& ips) {
    std::string out = "[";
    for (size_t i = 0; i < ips.size(); ++i) {
        out += (i > 0 ? "," : "") + AddrObject(ips[i]);
    }
    return out + "]";
}

// A non-negative integer member, also when written as a decimal string.
bool UIntOf(const JsonLite* v, uint32_t* out) {
    if (v == nullptr) {
        return false;
    }
    const std::string* t = nullptr;
    // Numbers and strings both keep their characters in text, so one digit check serves both; any
    // other type leaves t null and fails below.
    if (v->type == JsonLite::E_NUMBER || v->type == JsonLite::E_STRING) {
        t = &v->text;
    }
    // Digits only: "-1", "1.5" and "1e3" are all refused. On refusal *out is left untouched, so
    // the caller's earlier value stands.
    if (t == nullptr || t->empty() || t->find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = static_cast<uint32_t>(std::strtoull(t->c_str(), nullptr, 10));
    return true;
}

// Gives an empty string for an absent member and for one of another type, so callers can't tell
// these from a member that is really empty.
std::string StringOf(const JsonLite* v) {
    return v != nullptr && v->type == JsonLite::E_STRING ? v->text : std::string();
}

}  // namespace

std::string GslbInnerV1(const std::string& host, const std::vector<std::string>& ips) {
    std::string out = "{\"host\":" + JsonQuote(host) + ",\"ips\":[";
    for (size_t i = 0; i < ips.size(); ++i) {
        out += (i > 0 ? "," : "") + JsonQuote(ips[i]);
    }
    return out + "]}";
}

std::string GslbInnerV2(const std::string& host, const std::vector<GslbAddr>& ips) {
    return "{\"host\":" + JsonQuote(host) + ",\"ips\":" + AddrArray(ips) + "}";
}

std::string GslbInnerMulti(
    const std::vector<std::pair<std::string, std::vector<GslbAddr>>>& entries) {
    std::string out = "{\"dns\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        // The explicit std::string is needed because the conditional yields a const char*, and two
        // such pointers can't be added.
        out += (i > 0 ? "," : "") + std::string("{\"host\":") + JsonQuote(entries[i].first) +
               ",\"ips\":" + AddrArray(entries[i].second) + "}";
    }
    return out + "]}";
}

// Wraps an inner document in the outer envelope. An empty inner leaves "data" out altogether,
// which is how result-only replies are made. The header always follows, so the comma after "data"
// never dangles.
std::string GslbAnswerBody(const GslbHeader& header, const std::string& inner) {
    std::string out = "{";
    if (!inner.empty()) {
        out += "\"data\":\"" + Base64Encode(inner) + "\",";
    }
    out += "\"header\":{\"command_id\":" + std::to_string(header.command_id) +
           ",\"result\":" + std::to_string(header.result) +
           ",\"sequence\":" + std::to_string(header.sequence) +
           ",\"version\":" + std::to_string(header.version) + "}}";
    return out;
}

// Grows a JSON object to exactly size bytes by inserting a "pad" array of zeros as its first
// member. A body that doesn't start with a brace, or a size too small for one element, returns the
// body unchanged. Example: a 7-byte body and size 20 leave room for 4 bytes, filled as "0,0 ", and
// 1 + 7 + 4 + 2 + 6 gives 20.
std::string GslbPadBody(const std::string& body, size_t size) {
    const std::string open = "\"pad\":[";
    const std::string close = "],";
    // At least one element: "[]" would not be an array of zeros.
    if (body.size() < 2 || body[0] != '{' || size < body.size() + open.size() + close.size() + 1) {
        return body;
    }
    size_t room = size - body.size() - open.size() - close.size();
    std::string elements = "0";
    --room;
    elements.reserve(room + 1);
    while (room >= 2) {
        elements += ",0";
        room -= 2;
    }
    // Each further element costs two bytes, so one byte may be left over; a space fills it, as
    // JSON allows whitespace before the closing bracket.
    elements.append(room, ' ');
    // The new opening brace replaces the body's own, which substr(1) drops; close ends in a comma
    // that joins the pad to the old first member.
    return "{" + open + elements + close + body.substr(1);
}

namespace {

std::string JsonReply(const std::string& body) {
    return HttpResponse(200, body, {"Content-Type: application/json", "Connection: close"});
}

}  // namespace

std::string GslbReplyV1(const std::string& host, const std::vector<std::string>& ips,
                        uint32_t sequence) {
    GslbHeader h;
    h.version = 1;
    h.sequence = sequence;
    return JsonReply(GslbAnswerBody(h, GslbInnerV1(host, ips)));
}

std::string GslbReplyV2(const std::string& host, const std::vector<GslbAddr>& ips,
                        uint32_t sequence) {
    GslbHeader h;
    h.version = 2;
    h.sequence = sequence;
    return JsonReply(GslbAnswerBody(h, GslbInnerV2(host, ips)));
}

std::string GslbReplyMulti(
    const std::vector<std::pair<std::string, std::vector<GslbAddr>>>& entries, uint32_t sequence) {
    GslbHeader h;
    h.version = 2;
    h.sequence = sequence;
    return JsonReply(GslbAnswerBody(h, GslbInnerMulti(entries)));
}

// Passing an empty inner document yields a reply with a header but no "data". The HTTP status is
// still 200, so the outcome shows only in the header's result.
std::string GslbReplyResult(int result, uint32_t version, uint32_t sequence) {
    GslbHeader h;
    h.version = version;
    h.sequence = sequence;
    h.result = result;
    return JsonReply(GslbAnswerBody(h, ""));
}

// Status and Content-Type match those of a good reply; only the body fails to parse as JSON.
std::string GslbReplyGarbage() {
    return JsonReply("<html>not json</html>");
}

// Accepts two request forms: a GET with everything in the query string, and a POST to "/" with a
// JSON envelope. Fields are gathered in a local q and moved to *out only on success, so a false
// return leaves *out as it was.
bool DecodeGslbQuery(const std::string& raw_request, GslbQuery* out) {
    ParsedRequest req;
    if (!ParseRequest(raw_request, &req)) {
        return false;
    }
    GslbQuery q;
    q.host_header = HeaderValue(req, "Host");
    if (req.method == "GET" && req.path == "/nubra/hostquery") {
        // Writes *v only when the key is present, so the optional fields read below keep their
        // defaults when missing.
        auto get = [&req](const char* key, std::string* v) {
            auto it = req.query.find(key);
            if (it == req.query.end()) {
                return false;
            }
            *v = it->second;
            return true;
        };
        std::string version, seq, host;
        if (!get("version", &version) || !get("seq", &seq) || !get("host", &host)) {
            return false;
        }
        get("client_version", &q.client_version);
        get("channel", &q.channel);
        q.version = static_cast<uint32_t>(std::strtoul(version.c_str(), nullptr, 10));
        q.sequence = static_cast<uint32_t>(std::strtoul(seq.c_str(), nullptr, 10));
        // A decoded GET always carries exactly one host, which GslbAnswer relies on when it reads
        // hosts[0].
        q.hosts.push_back(host);
        *out = std::move(q);
        return true;
    }
    if (req.method != "POST" || req.path != "/") {
        return false;
    }
    JsonLite outer;
    if (!ParseJsonLite(req.body, &outer) || outer.type != JsonLite::E_OBJECT) {
        return false;
    }
    const JsonLite* header = outer.Get("header");
    const JsonLite* data = outer.Get("data");
    if (header == nullptr || header->type != JsonLite::E_OBJECT || data == nullptr ||
        data->type != JsonLite::E_STRING) {
        return false;
    }
    // The results are ignored on purpose: a missing or malformed number keeps the default from
    // GslbQuery and doesn't reject the request.
    UIntOf(header->Get("version"), &q.version);
    UIntOf(header->Get("sequence"), &q.sequence);
    q.client_version = StringOf(header->Get("client_version"));
    q.channel = StringOf(header->Get("channel"));
    JsonLite inner;
    if (!Base64Decode(data->text, &q.inner_json) || !ParseJsonLite(q.inner_json, &inner) ||
        inner.type != JsonLite::E_OBJECT) {
        return false;
    }
    const JsonLite* cmd = inner.Get("command_id");
    if (cmd != nullptr && cmd->type == JsonLite::E_NUMBER) {
        q.command_id = std::atoi(cmd->text.c_str());
    }
    const JsonLite* hosts = inner.Get("hosts");
    if (hosts != nullptr && hosts->type == JsonLite::E_ARRAY) {
        for (const auto& h : hosts->items) {
            // An element that isn't a string becomes an empty host name, so hosts keeps the length
            // and order of the array.
            q.hosts.push_back(StringOf(&h));
        }
    }
    q.is_post = true;
    q.outer_json = req.body;
    *out = std::move(q);
    return true;
}

// Undecodable requests get a 404; a decoded query with no known host gets a 200 whose header
// result is -2.
Action GslbAnswer(const GslbTable& table, const std::string& raw_request) {
    GslbQuery q;
    if (!DecodeGslbQuery(raw_request, &q)) {
        return MakeReply(HttpResponse(404, ""));
    }
    if (!q.is_post) {
        auto it = table.find(q.hosts[0]);
        if (it == table.end()) {
            return MakeReply(GslbReplyResult(-2, q.version, q.sequence));
        }
        GslbHeader h;
        h.version = q.version;
        h.sequence = q.sequence;
        // Version 1 replies list bare IP strings, so port and protocol are dropped; any other
        // version gets full address objects, with the requested version echoed.
        if (q.version == 1) {
            std::vector<std::string> ips;
            for (const auto& a : it->second) {
                ips.push_back(a.ip);
            }
            return MakeReply(JsonReply(GslbAnswerBody(h, GslbInnerV1(it->first, ips))));
        }
        return MakeReply(JsonReply(GslbAnswerBody(h, GslbInnerV2(it->first, it->second))));
    }
    std::vector<std::pair<std::string, std::vector<GslbAddr>>> entries;
    for (const auto& host : q.hosts) {
        auto it = table.find(host);
        bool seen = false;
        for (const auto& e : entries) {
            // Repeated hosts are answered once, at their first position, and unknown ones are
            // skipped: a query for a, x, a with only a in the table yields one entry.
            seen = seen || e.first == host;
        }
        if (it != table.end() && !seen) {
            entries.emplace_back(it->first, it->second);
        }
    }
    if (entries.empty()) {
        // POST answers use version 2 whatever the query said, matching GslbReplyMulti. An empty
        // host list also ends here.
        return MakeReply(GslbReplyResult(-2, 2, q.sequence));
    }
    return MakeReply(GslbReplyMulti(entries, q.sequence));
}

Handler GslbTableHandler(GslbTable table) {
    // The table is moved into the closure, so the handler owns it and later changes to the
    // caller's table have no effect.
    return [table = std::move(table)](const std::string& raw) { return GslbAnswer(table, raw); };
}

Handler GatewayEchoHandler() {
    return [](const std::string& raw) {
        ParsedRequest req;
        if (!ParseRequest(raw, &req)) {
            return MakeReply(HttpResponse(400, ""));
        }
        // Only the part covered by Content-Length is echoed; bytes after it stay in the trailer.
        return MakeReply(HttpResponse(200, req.body));
    };
}

Handler GatewayFixedHandler(const std::string& body) {
    // Captured by value, since the parameter is a reference that may not outlive this call.
    return [body](const std::string&) { return MakeReply(HttpResponse(200, body)); };
}

}  // namespace morv_stub
