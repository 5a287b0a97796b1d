// One HTTP/1.1 request (GET or POST, with its redirects) over TcpClient.
#ifndef TARVIK_NETWORK_HTTP_CLIENT_H
#define TARVIK_NETWORK_HTTP_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/shared_bytes.h"
#include "common/thread_helper.h"
#include "network/http_location.h"
#include "network/http_request.h"
#include "network/http_response_header.h"

namespace tarvik {

class TcpClient;
class Timer;

// The one result of a request: (body, 0, E_HTTP_STAGE_NONE) on success,
// (no bytes, code, stage) on failure.
using HttpResponseCallback = std::function<void(const std::vector<char>& data, int err, int stage)>;
// The same result with the body shared instead of lent (never null, empty on
// failure): a user that keeps the body past the callback needs no copy.
using HttpSharedResponseCallback = std::function<void(const SharedBytes& data, int err, int stage)>;

// Lives on the loop thread of the ThreadHelper given to the constructor (the
// worker thread): created, started, closed and destroyed there. Its user
// makes one client per attempt with new, holds it by std::shared_ptr, calls
// Close() when done with it and then releases it. The result callback runs
// as a message posted to that thread and holds its own copies, so it may
// Close() and release the client. Close() withdraws a result not yet run.
class HttpClient {
  public:
    enum Stage : int32_t {
        E_HTTP_STAGE_NONE = 0,
        E_HTTP_STAGE_REDIRECT = 1,
        E_HTTP_STAGE_CONNECT = 2,
        E_HTTP_STAGE_SEND = 3,
        E_HTTP_STAGE_RECV = 4,
    };

    enum Status : int32_t {
        E_HTTP_CLIENT_INIT = 0,
        E_HTTP_CLIENT_CLOSED = 1,
        E_HTTP_CLIENT_CONNECTING = 2,
        E_HTTP_CLIENT_SENDING = 3,
        E_HTTP_CLIENT_SEND_OVER = 4,
        E_HTTP_CLIENT_RECV_HEADER = 5,
        E_HTTP_CLIENT_RECV_CONTENT = 6,
        E_HTTP_CLIENT_CONNECT_FAILED = 7,
        E_HTTP_CLIENT_SEND_FAILED = 8,
        E_HTTP_CLIENT_RECV_FAILED = 9,
    };

    // Redirect hops followed for one request; the next 301/302 fails with
    // TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED at E_HTTP_STAGE_RECV.
    static constexpr int kMaxRedirects = 5;
    // Largest response head (up to and including its blank line) buffered
    // while looking for its end; a longer one fails with
    // TARVIK_ERR_HTTP_HEADER_INCOMPLETE at E_HTTP_STAGE_RECV.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    // The largest body a response may announce, unless the user sets a
    // smaller bound. A peer's Content-Length is never trusted with more
    // memory than this (a 32-bit process would run out long before 2 GiB).
    static constexpr int32_t kMaxBodyBytes = 64 * 1024 * 1024;
    // How long a hop waits for its complete response once the connection
    // stands; then TARVIK_ERR_TIMER_TIMEOUT at E_HTTP_STAGE_RECV.
    static constexpr int64_t kResponseTimeoutMs = 30000;
    // The fixed request lines and their terminating zero must fit here.
    static constexpr size_t kFixedLinesSize = 1024;

    explicit HttpClient(ThreadHelper* thread);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Statistics are not collected; kept so that callers need not care.
    void SetReportInfo(const std::string& /*name*/, int64_t /*report_id*/) {}

    // 0: one call of `cb` follows, unless Close() comes first; it is
    // reserved here, so nothing later can lose it. Otherwise an error code
    // (5309 on a used client, UV_EINVAL for a text that is no numeric
    // address or a port outside 1..65535), or std::bad_alloc, and no call
    // follows.
    int Get(const std::string& ip, int32_t port, const HttpRequest& request,
            const std::vector<char>& body, const HttpResponseCallback& cb);
    int Post(const std::string& ip, int32_t port, const HttpRequest& request,
             const std::vector<char>& body, const HttpResponseCallback& cb);
    // The same without a copy of the body: the client shares `body` (not
    // null) until it is closed, and the write takes it from there; the body
    // of the answer is shared with `cb`.
    int Post(const std::string& ip, int32_t port, const HttpRequest& request, SharedBytes body,
             const HttpSharedResponseCallback& cb);
    // Closes the connection and withdraws a result not yet run. Idempotent.
    void Close();

    int32_t GetStatus() const { return m_status; }

    // The largest Content-Length this request accepts, set before Get/Post;
    // a larger one fails with TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID at
    // E_HTTP_STAGE_RECV before any body byte is kept. Held within
    // 0..kMaxBodyBytes; kMaxBodyBytes until set.
    void SetMaxBodyBytes(int32_t max_bytes);

    // ---- Request and response text; no state, any client's thread. ----

    // The request as the buffers of its one write: the head (request line,
    // header lines, blank line), the body when there is one (shared, not
    // copied) and the final CR LF. Empty when the method is neither GET nor
    // POST, or when the fixed lines exceed 1023 characters.
    static std::vector<SharedBytes> RequestBuffers(const HttpRequest& request,
                                                   const SharedBytes& body);
    // The same bytes in one vector.
    static std::vector<char> BuildRequest(const HttpRequest& request,
                                          const std::vector<char>& body);
    // Index of the last byte of the blank line ending the head, searching
    // from `start`; -1 when there is none yet.
    static int32_t FindHeaderEnd(const std::string& data, int32_t start);
    // Reads a head (including its blank line): 0, 5301, 5302, 5303, 5307 or 5308.
    static int ParseHeader(const std::string& head, HttpResponseHeader* header);
    // One status line without its line end: 0 or 5301.
    static int ParseStatusLine(const std::string& line, HttpResponseHeader* result);
    // One header line without its line end: 0 or 5302.
    static int SplitHeaderLine(const std::string& header_line, std::string* key,
                               std::string* value);
    // A Location value: 0 or 5304.
    static int ParseLocation(const std::string& location, HttpLocation* info);

#ifdef MORV_TEST_SEAMS
    // Replaces kResponseTimeoutMs for clients connected afterwards; 0 or
    // below restores it.
    static void SetResponseTimeoutForTest(int64_t timeout_ms);
#endif

    // Connect time-out in milliseconds of every hop, written by the user
    // before Get/Post; 0 or below: none.
    int64_t m_timeout = -1;

  private:
    class ResultMsg;

    int Start(int32_t method, const std::string& ip, int32_t port, const HttpRequest& request,
              SharedBytes body, const HttpSharedResponseCallback& cb);
    int Request(const std::string& ip, int32_t port, const HttpSharedResponseCallback& cb);
    static HttpSharedResponseCallback Lend(const HttpResponseCallback& cb);
    int CreateTcpClient();
    void DropTcpClient();
    int Connect(const std::string& ip, int32_t port);
    int Send(std::vector<SharedBytes> buffers);
    // Runs one step driven by a TcpClient result or a timer; running out of
    // memory in it fails the request with TARVIK_ERR_OUT_OF_MEMORY at `stage`.
    template <typename Step>
    void RunStep(int32_t stage, Step step);
    static std::vector<char> BuildHead(const HttpRequest& request, size_t body_length);
    int Recv();
    void OnConnect(int status);
    void OnSend(int status);
    void OnRecv(int status, const std::vector<char>& data);
    void OnData(const std::vector<char>& data);
    void OnHead();
    void CollectBody(const char* begin, const char* end);
    void Redirect();
    void Fail(int32_t status, int err, int32_t stage);
    void Notify(SharedBytes data, int err, int32_t stage);
    static void InvokeCallback(const HttpSharedResponseCallback& cb, const SharedBytes& data,
                               int err, int32_t stage);
    int StartResponseTimer();
    void StopResponseTimer();
    void OnResponseTimeout(int code);
    bool AwaitingResponse() const;

    ThreadHelper* m_thread;
    std::unique_ptr<TcpClient> m_tcp_client;
    std::string m_recv_buffer;  // the head as it arrives, searched in place
    // Before the head is found: where the next head search starts; after
    // it: the number of body bytes kept.
    int32_t m_body_received = 0;
    int32_t m_body_expected = 0;
    int32_t m_max_body_bytes = kMaxBodyBytes;
    HttpRequest m_request_header;
    HttpResponseHeader m_response_header;
    SharedBytes m_request_body;
    // Collected in place, then moved into the posted result.
    std::vector<char> m_response_body;
    int32_t m_status = E_HTTP_CLIENT_INIT;
    bool m_reusable = false;
    int32_t m_redirects = 0;
    std::unique_ptr<Timer> m_response_timer;
    int64_t m_msg_id = -1;
    HttpSharedResponseCallback m_cb;
    // The request's one result, reserved when it is accepted and kept across
    // its redirects; Notify fills it in and posts it.
    ThreadHelper::ReservedMsg m_result;
};

}  // namespace tarvik

#endif  // TARVIK_NETWORK_HTTP_CLIENT_H
