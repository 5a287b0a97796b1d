// Scriptable stub servers for tests and the demo: a GSLB server and an
// access gateway that speak plain HTTP/1.1 over loopback, built on POSIX
// sockets and std::thread only, so that they are a peer independent of the
// library they test. Linux only.
#ifndef MORV_STUB_STUB_SERVER_H
#define MORV_STUB_STUB_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morv_stub {

// What the stub does with one accepted connection, after reading the whole
// request (head; body by Content-Length; the trailing CR LF if it comes).
struct Action {
    enum Kind {
        E_REPLY,
        E_CLOSE,  // close without answer
        E_RESET,  // RST (SO_LINGER 0)
        E_HOLD    // say nothing, keep open until the client closes or Stop
    };
    Kind kind = E_REPLY;
    // Raw bytes to send for E_REPLY.
    std::string response;
    // Optional: send `response` in pieces of these sizes (rest in one last piece).
    std::vector<size_t> chunks;
    // Pause between pieces.
    int chunk_gap_ms = 20;
    // Wait after reading the request before acting.
    int delay_ms = 0;
    // E_REPLY: after sending, keep the connection open until the client closes.
    bool keep_open = false;
};

// Shorthands for the common actions.
Action MakeReply(const std::string& response, int delay_ms = 0);
Action MakeClose(int delay_ms = 0);
Action MakeReset(int delay_ms = 0);
Action MakeHold();

using Handler = std::function<Action(const std::string& raw_request)>;

// One listener with an accept thread and one thread per connection. Every
// public function may be called from any thread while it runs. A handler is
// called on a connection thread, one call at a time.
class StubServer {
  public:
    StubServer();
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    // IPv4/IPv6 text (brackets allowed); port 0 = pick a free port; false on failure.
    bool Start(const std::string& ip, uint16_t port);
    uint16_t Port() const;
    // Also in the destructor; closes held connections and joins every thread.
    void Stop();
    // Answers for the next connections, in order.
    void Push(const Action& a);
    // When the pushed ones are used up (initially: 404, empty body).
    void SetDefault(const Action& a);
    // Used instead of the default when set; an empty function unsets it.
    void SetHandler(Handler h);
    // Raw bytes each connection sent, in arrival order. A connection enters
    // once its request is complete and its action is taken (or it ended
    // early having sent something); bytes it sends later (after a kept-open
    // reply) are appended to its entry.
    std::vector<std::string> Requests() const;
    // Keeps the bytes of only the last n requests (initially all), so that a
    // long run holds flat memory; the count still counts every request.
    void KeepRequests(size_t n);
    size_t RequestCount() const;
    // True once at least n requests are recorded; false after timeout_ms.
    bool WaitForRequests(size_t n, int timeout_ms) const;
    // Connections accepted so far, also those that sent nothing.
    size_t ConnectionCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// listen(fd, 0), never accepts, its queue pre-filled by a connection of its
// own: every later connect to it stays pending.
class BlackholeListener {
  public:
    BlackholeListener();
    ~BlackholeListener();
    BlackholeListener(const BlackholeListener&) = delete;
    BlackholeListener& operator=(const BlackholeListener&) = delete;

    bool Start(const std::string& ip, uint16_t port);
    uint16_t Port() const;
    void Stop();

  private:
    int m_listen_fd = -1;
    int m_filler_fd = -1;
    uint16_t m_port = 0;
};

// ---- HTTP text ---------------------------------------------------------

// "HTTP/1.1 <status> <reason>", Content-Length of the body, the extra lines
// (without their CR LF), the blank line, the body.
std::string HttpResponse(int status, const std::string& body,
                         const std::vector<std::string>& extra_header_lines = {});
// A 301/302 with the Location line and Content-Length: 0.
std::string HttpRedirect(int status, const std::string& location);
// "http://<ip>:<port>/<path>" (an IPv6 text is bracketed).
std::string LocationUrl(const std::string& ip, uint16_t port, const std::string& path);

// One request as recorded, taken apart.
struct ParsedRequest {
    std::string method;  // "GET", "POST"
    std::string target;  // request target as sent, e.g. "/nubra/hostquery?version=1&..."
    std::string path;    // target before '?', e.g. "/nubra/hostquery"
    std::map<std::string, std::string> query;                  // query parameters, percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent (value trimmed)
    std::string body;     // Content-Length bytes after the blank line
    std::string trailer;  // bytes after the body (the client's final CR LF)
};
// False when the head is incomplete or the request line is malformed, or the
// body is shorter than its Content-Length.
bool ParseRequest(const std::string& raw, ParsedRequest* out);
// Value of the first header line with this name (case-insensitive); empty if none.
std::string HeaderValue(const ParsedRequest& req, const std::string& name);

std::string Base64Encode(const std::string& bytes);
// False for text outside the standard alphabet or with bad padding.
bool Base64Decode(const std::string& text, std::string* bytes);

// ---- GSLB query protocol -------------------------------------------------

// One address as a version-2 or multi-host answer lists it.
struct GslbAddr {
    std::string ip;
    std::string protocol = "http";  // "http", "https", "grpc", "grpc-ssl", "any" or anything else
    uint32_t port = 80;
};

// The answer's "header" object.
struct GslbHeader {
    uint32_t version = 1;
    uint32_t sequence = 1;
    int command_id = 1;
    int result = 0;
};

// Inner documents (the text that "data" carries), compact JSON.
std::string GslbInnerV1(const std::string& host, const std::vector<std::string>& ips);
std::string GslbInnerV2(const std::string& host, const std::vector<GslbAddr>& ips);
std::string GslbInnerMulti(
    const std::vector<std::pair<std::string, std::vector<GslbAddr>>>& entries);

// The outer answer document: {"data":"<Base64 of inner>","header":{...}}.
// An empty `inner` leaves "data" out (as a server does for a non-zero result).
std::string GslbAnswerBody(const GslbHeader& header, const std::string& inner);

// `body` (a JSON object) with a member "pad", an array of zeros, put in
// front of its members, so that the text is exactly `size` bytes long: what
// a server sends beside a valid answer to make it large. `body` unchanged
// when it leaves no room for the member.
std::string GslbPadBody(const std::string& body, size_t size);

// Complete HTTP 200 answers as a GSLB server sends them (header "result" 0).
std::string GslbReplyV1(const std::string& host, const std::vector<std::string>& ips,
                        uint32_t sequence = 1);
std::string GslbReplyV2(const std::string& host, const std::vector<GslbAddr>& ips,
                        uint32_t sequence = 1);
// Multi-host answers carry header version 2.
std::string GslbReplyMulti(
    const std::vector<std::pair<std::string, std::vector<GslbAddr>>>& entries,
    uint32_t sequence = 1);
// A 200 whose header "result" is `result` (-1..-4 name the server errors) and no "data".
std::string GslbReplyResult(int result, uint32_t version = 1, uint32_t sequence = 1);
// A 200 whose body is not JSON.
std::string GslbReplyGarbage();

// A recorded GSLB request, decoded.
struct GslbQuery {
    bool is_post = false;
    uint32_t version = 0;   // GET "version" / POST header "version"
    uint32_t sequence = 0;  // GET "seq" / POST header "sequence"
    std::string client_version;
    std::string channel;
    std::string host_header;         // the Host header line's value
    std::vector<std::string> hosts;  // GET: the one "host"; POST: inner "hosts"
    int command_id = -1;             // POST inner "command_id"; -1 for a GET or when absent
    std::string outer_json;          // POST: the body as sent
    std::string inner_json;          // POST: the decoded "data", exactly as sent
};
// False when the request is neither a GET of "/nubra/hostquery?..." nor a
// POST to "/" whose body carries a decodable "data" with a JSON object.
bool DecodeGslbQuery(const std::string& raw_request, GslbQuery* out);

// Host name -> addresses. A GET of version 1 is answered with the plain
// address texts, a GET of version 2 with the address objects, a POST with a
// multi-host answer of the known hosts asked for; the header echoes the
// request's version and sequence. A query naming no known host gets result
// -2; a request that is no GSLB query gets a 404.
using GslbTable = std::map<std::string, std::vector<GslbAddr>>;
Action GslbAnswer(const GslbTable& table, const std::string& raw_request);
Handler GslbTableHandler(GslbTable table);

// ---- Access gateway ------------------------------------------------------

// 200 whose body is the request body; a request without body gets a 200
// with Content-Length 0.
Handler GatewayEchoHandler();
// 200 with this body for every request.
Handler GatewayFixedHandler(const std::string& body);

}  // namespace morv_stub

#endif  // MORV_STUB_STUB_SERVER_H
