#include "network/http_client.h"

#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/string_helper.h"
#include "common/thread_helper.h"
#include "common/timer.h"
#include "network/tcp_client.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

const char kGetTemplate[] =
    "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: %s\r\nUser-Agent: Mozilla/4.0\r\n"
    "Accept: */*\r\n";
const char kGetBodyTemplate[] =
    "GET /%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %llu\r\nContent-Type: %s\r\n"
    "Connection: %s\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n";
const char kPostTemplate[] =
    "POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %llu\r\nContent-Type: %s\r\n"
    "Connection: %s\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n";

std::atomic<int64_t> g_response_timeout_ms{HttpClient::kResponseTimeoutMs};

// The final CR LF that follows every request's body (or blank line); one
// shared copy serves every write.
const SharedBytes& FinalLineEnd() {
    static const SharedBytes kCrLf =
        std::make_shared<const std::vector<char>>(std::initializer_list<char>{'\r', '\n'});
    return kCrLf;
}

// atoi as the C library describes it, but without its undefined overflow:
// leading white space, an optional sign, decimal digits up to the first
// other byte; no digits give 0, values beyond 32 bits give the nearest end.
int32_t ParseDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), limit);
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

// The result: a copy of the callback, and the outcome filled in by Notify.
// It never reads the client, which may be gone by the time it runs.
class HttpClient::ResultMsg : public ThreadHelper::Msg {
  public:
    explicit ResultMsg(HttpSharedResponseCallback cb) : m_cb(std::move(cb)) {}
    void Run() override { InvokeCallback(m_cb, m_data, m_err, m_stage); }
    void Fill(SharedBytes data, int err, int32_t stage) {
        m_data = std::move(data);
        m_err = err;
        m_stage = stage;
    }

  private:
    HttpSharedResponseCallback m_cb;
    SharedBytes m_data;
    int m_err = 0;
    int32_t m_stage = E_HTTP_STAGE_NONE;
};

HttpClient::HttpClient(ThreadHelper* thread) : m_thread(thread) {
    TARVIK_ASSERT_NO_FORMAT(m_thread != nullptr);
}

HttpClient::~HttpClient() {
    Close();
}

void HttpClient::SetMaxBodyBytes(int32_t max_bytes) {
    m_max_body_bytes = std::max<int32_t>(0, std::min(max_bytes, kMaxBodyBytes));
}

int HttpClient::Get(const std::string& ip, int32_t port, const HttpRequest& request,
                    const std::vector<char>& body, const HttpResponseCallback& cb) {
    return Start(HttpRequest::E_HTTP_REQUEST_METHOD_GET, ip, port, request,
                 std::make_shared<const std::vector<char>>(body), Lend(cb));
}

int HttpClient::Post(const std::string& ip, int32_t port, const HttpRequest& request,
                     const std::vector<char>& body, const HttpResponseCallback& cb) {
    return Start(HttpRequest::E_HTTP_REQUEST_METHOD_POST, ip, port, request,
                 std::make_shared<const std::vector<char>>(body), Lend(cb));
}

int HttpClient::Post(const std::string& ip, int32_t port, const HttpRequest& request,
                     SharedBytes body, const HttpSharedResponseCallback& cb) {
    TARVIK_ASSERT_NO_FORMAT(body != nullptr);
    return Start(HttpRequest::E_HTTP_REQUEST_METHOD_POST, ip, port, request, std::move(body), cb);
}

HttpSharedResponseCallback HttpClient::Lend(const HttpResponseCallback& cb) {
    if (!cb) {
        return HttpSharedResponseCallback();
    }
    return [cb](const SharedBytes& data, int err, int stage) { cb(*data, err, stage); };
}

int HttpClient::Start(int32_t method, const std::string& ip, int32_t port,
                      const HttpRequest& request, SharedBytes body,
                      const HttpSharedResponseCallback& cb) {
    TARVIK_ASSERT(port > 0, "port=[%d]", port);
    TARVIK_ASSERT_NO_FORMAT(cb);
    // Tested before the copies: a refused second request must not replace
    // the record that a pending redirect of the first one still reads.
    if (!m_reusable && m_status != E_HTTP_CLIENT_INIT) {
        return TARVIK_ERR_HTTP_CREATE_TWICE;
    }
    // A redirect passes the client's own record: copy before assigning.
    HttpRequest request_copy = request;
    m_request_header = std::move(request_copy);
    m_request_header.method = method;
    m_request_body = body ? std::move(body) : std::make_shared<const std::vector<char>>();
    return Request(ip, port, cb);
}

int HttpClient::Request(const std::string& ip, int32_t port, const HttpSharedResponseCallback& cb) {
    if (!m_reusable && m_status != E_HTTP_CLIENT_INIT) {
        return TARVIK_ERR_HTTP_CREATE_TWICE;
    }
    const bool redirect = m_reusable;
    // Copied before anything starts: a copy that runs out of memory once the
    // connect is under way would leave a request that can tell nobody.
    HttpSharedResponseCallback cb_copy = cb;
    // A redirect keeps the result its request reserved.
    if (!redirect || m_result.Empty()) {
        m_result = ThreadHelper::Reserve(std::make_shared<ResultMsg>(cb), __FILE__, __LINE__);
    }
    m_reusable = false;
    // libuv would silently truncate a port beyond 16 bits and connect elsewhere.
    int err = (port < 1 || port > 65535) ? UV_EINVAL : CreateTcpClient();
    if (err == 0) {
        err = Connect(ip, port);
    }
    if (err != 0) {
        // A redirect still owes its one result: the caller fails with it.
        ThreadHelper::ReservedMsg result = std::move(m_result);
        Close();
        if (redirect) {
            m_result = std::move(result);
        }
        return err;
    }
    m_cb = std::move(cb_copy);
    return TARVIK_ERR_NO_ERRNO;
}

int HttpClient::CreateTcpClient() {
    DropTcpClient();
    std::unique_ptr<TcpClient> tcp(new TcpClient(m_thread));
    // Without a value of its own the TcpClient never times out.
    if (m_timeout > 0) {
        tcp->SetConnectTimeout(m_timeout);
    }
    int err = tcp->Init();
    if (err != 0) {
        return err;
    }
    m_tcp_client = std::move(tcp);
    return TARVIK_ERR_NO_ERRNO;
}

void HttpClient::DropTcpClient() {
    if (m_tcp_client) {
        m_tcp_client->Close();
        m_tcp_client.reset();
    }
}

int HttpClient::Connect(const std::string& ip, int32_t port) {
    if (!m_tcp_client) {
        return TARVIK_ERR_TCP_NOT_CREATED;
    }
    int err = m_tcp_client->Connect(ip, static_cast<uint16_t>(port), [this](int status) {
        RunStep(E_HTTP_STAGE_SEND, [this, status] { OnConnect(status); });
    });
    m_status = err == 0 ? E_HTTP_CLIENT_CONNECTING : E_HTTP_CLIENT_CONNECT_FAILED;
    return err;
}

int HttpClient::Send(std::vector<SharedBytes> buffers) {
    if (!m_tcp_client) {
        return TARVIK_ERR_TCP_NOT_CREATED;
    }
    if (m_status < E_HTTP_CLIENT_CONNECTING || m_status > E_HTTP_CLIENT_RECV_CONTENT) {
        return TARVIK_ERR_TCP_NOT_CONNECTED;
    }
    int err = m_tcp_client->SendBuffers(std::move(buffers), [this](int status) {
        RunStep(E_HTTP_STAGE_SEND, [this, status] { OnSend(status); });
    });
    if (err == 0) {
        m_status = E_HTTP_CLIENT_SENDING;
    }
    return err;
}

int HttpClient::Recv() {
    if (!m_tcp_client) {
        return TARVIK_ERR_TCP_NOT_CREATED;
    }
    if (m_status < E_HTTP_CLIENT_CONNECTING || m_status > E_HTTP_CLIENT_RECV_CONTENT) {
        return TARVIK_ERR_TCP_NOT_CONNECTED;
    }
    return m_tcp_client->Recv([this](int status, const std::vector<char>& data) {
        RunStep(E_HTTP_STAGE_RECV, [&] { OnRecv(status, data); });
    });
}

template <typename Step>
void HttpClient::RunStep(int32_t stage, Step step) {
    if (CatchAllocFailure(step) == TARVIK_ERR_NO_ERRNO) {
        return;
    }
    // One result per request: none once it is posted, or when the user
    // has closed the client.
    if (m_msg_id > 0 || m_status == E_HTTP_CLIENT_CLOSED) {
        return;
    }
    Fail(stage == E_HTTP_STAGE_SEND ? E_HTTP_CLIENT_SEND_FAILED : E_HTTP_CLIENT_RECV_FAILED,
         TARVIK_ERR_OUT_OF_MEMORY, stage);
}

void HttpClient::OnConnect(int status) {
    if (m_status != E_HTTP_CLIENT_CONNECTING) {
        return;
    }
    if (status != 0) {
        Fail(E_HTTP_CLIENT_CONNECT_FAILED, status, E_HTTP_STAGE_CONNECT);
        return;
    }
#ifdef MORV_TEST_SEAMS
    AllocFaultPointForTest(E_ALLOC_FAULT_HTTP_SEND);
#endif
    // The body goes to the socket as the user's own bytes, behind the head.
    std::vector<SharedBytes> buffers = RequestBuffers(m_request_header, m_request_body);
    if (buffers.empty()) {
        Fail(E_HTTP_CLIENT_SEND_FAILED, TARVIK_ERR_HTTP_SEND_EMPTY, E_HTTP_STAGE_SEND);
        return;
    }
    int err = Send(std::move(buffers));
    if (err != 0) {
        Fail(E_HTTP_CLIENT_SEND_FAILED, err, E_HTTP_STAGE_SEND);
        return;
    }
    // Reading starts without waiting for the write, so an early answer is
    // not missed.
    err = Recv();
    if (err != 0) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, err, E_HTTP_STAGE_RECV);
        return;
    }
    // A server that accepts and then says nothing must not hold the request
    // for ever.
    err = StartResponseTimer();
    if (err != 0) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, err, E_HTTP_STAGE_RECV);
    }
}

void HttpClient::OnSend(int status) {
    if (m_status != E_HTTP_CLIENT_SENDING) {
        return;
    }
    if (status == 0) {
        m_status = E_HTTP_CLIENT_SEND_OVER;
    } else {
        Fail(E_HTTP_CLIENT_SEND_FAILED, status, E_HTTP_STAGE_SEND);
    }
}

bool HttpClient::AwaitingResponse() const {
    return m_status == E_HTTP_CLIENT_SENDING || m_status == E_HTTP_CLIENT_SEND_OVER ||
           m_status == E_HTTP_CLIENT_RECV_HEADER;
}

void HttpClient::OnRecv(int status, const std::vector<char>& data) {
    if (!AwaitingResponse()) {
        return;
    }
    if (status == 0) {
        OnData(data);
    } else if (status == UV_EOF) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, TARVIK_ERR_TCP_RECV_NO_DATA, E_HTTP_STAGE_RECV);
    } else {
        Fail(E_HTTP_CLIENT_RECV_FAILED, status, E_HTTP_STAGE_RECV);
    }
}

void HttpClient::OnData(const std::vector<char>& data) {
    if (m_status == E_HTTP_CLIENT_RECV_HEADER) {
        CollectBody(data.data(), data.data() + data.size());
        return;
    }
    if (m_status != E_HTTP_CLIENT_SENDING && m_status != E_HTTP_CLIENT_SEND_OVER) {
        return;
    }
    m_recv_buffer.append(data.data(), data.size());
    if (m_recv_buffer.size() < 5) {
        return;
    }
    int32_t end = FindHeaderEnd(m_recv_buffer, m_body_received);
    if (end < 0) {
        // A head this long without its blank line never ends within the bound.
        if (m_recv_buffer.size() >= kMaxHeadBytes) {
            Fail(E_HTTP_CLIENT_RECV_FAILED, TARVIK_ERR_HTTP_HEADER_INCOMPLETE, E_HTTP_STAGE_RECV);
            return;
        }
        // Back 4 bytes, so that a blank line split across reads is found.
        m_body_received = static_cast<int32_t>(m_recv_buffer.size()) - 4;
        return;
    }
    if (static_cast<size_t>(end) + 1 > kMaxHeadBytes) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, TARVIK_ERR_HTTP_HEADER_INCOMPLETE, E_HTTP_STAGE_RECV);
        return;
    }
    m_body_received = end + 1;
    int err =
        ParseHeader(m_recv_buffer.substr(0, static_cast<size_t>(end) + 1), &m_response_header);
    if (err != 0) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, err, E_HTTP_STAGE_RECV);
        return;
    }
    OnHead();
}

void HttpClient::OnHead() {
    const int32_t code = m_response_header.status_code;
    if (code == 301 || code == 302) {
        Redirect();
        return;
    }
    if (code != 200) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, E_HTTP_STAGE_RECV);
        return;
    }
    // A negative length is no count of bytes; a huge one is refused before
    // any of it is buffered.
    if (m_response_header.content_length < 0 ||
        m_response_header.content_length > m_max_body_bytes) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, E_HTTP_STAGE_RECV);
        return;
    }
    m_status = E_HTTP_CLIENT_RECV_HEADER;
    m_body_expected = m_response_header.content_length;
    std::string buffer;
    buffer.swap(m_recv_buffer);
    const size_t head_length = static_cast<size_t>(m_body_received);
    // Exactly the announced size: growing by doubling would hold the old and
    // the new buffer at once, up to three times the body.
    m_response_body = std::vector<char>();
    m_response_body.reserve(static_cast<size_t>(m_body_expected));
    m_body_received = 0;
    CollectBody(buffer.data() + head_length, buffer.data() + buffer.size());
}

void HttpClient::CollectBody(const char* begin, const char* end) {
    const size_t wanted = static_cast<size_t>(m_body_expected - m_body_received);
    const size_t taken = std::min(wanted, static_cast<size_t>(end - begin));
    m_response_body.insert(m_response_body.end(), begin, begin + taken);
    m_body_received += static_cast<int32_t>(taken);
    if (m_body_received == m_body_expected) {
        m_status = E_HTTP_CLIENT_RECV_CONTENT;
        // The connection stays open: closing it is the user's. The body
        // moves into the result; the client keeps none of it.
        SharedBytes body = std::make_shared<const std::vector<char>>(std::move(m_response_body));
        m_response_body = std::vector<char>();
        Notify(std::move(body), TARVIK_ERR_NO_ERRNO, E_HTTP_STAGE_NONE);
    }
}

void HttpClient::Redirect() {
    if (m_redirects >= kMaxRedirects) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, E_HTTP_STAGE_RECV);
        return;
    }
    HttpLocation location;
    int err = ParseLocation(m_response_header.location, &location);
    if (err != 0) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, err, E_HTTP_STAGE_RECV);
        return;
    }
    ++m_redirects;
    m_recv_buffer.clear();
    m_body_received = 0;
    m_request_header.path = location.path;
    StopResponseTimer();

    // Method, Host line, flags, extra lines and body stay: a POST is
    // re-issued as a POST with its body, for 301 and 302 alike.
    m_reusable = true;
    const HttpSharedResponseCallback cb = m_cb;
    err = Start(m_request_header.method, location.host, location.port, m_request_header,
                m_request_body, cb);
    if (err != 0) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, err, E_HTTP_STAGE_REDIRECT);
    }
}

void HttpClient::Fail(int32_t status, int err, int32_t stage) {
    m_status = status;
    Notify(NoBytes(), err, stage);
}

void HttpClient::Notify(SharedBytes data, int err, int32_t stage) {
    // The result is out: the wait for it ends.
    StopResponseTimer();
    if (!m_cb) {
        return;
    }
    // Reserved when the request was accepted: posting allocates nothing.
    // Empty once the result is out.
    ResultMsg* msg = m_result.As<ResultMsg>();
    if (msg == nullptr) {
        return;
    }
    msg->Fill(std::move(data), err, stage);
    m_msg_id = m_thread->PostReserved(&m_result);
}

void HttpClient::InvokeCallback(const HttpSharedResponseCallback& cb, const SharedBytes& data,
                                int err, int32_t stage) {
    cb(data, err, stage);
}

void HttpClient::Close() {
    StopResponseTimer();
    DropTcpClient();
    if (m_msg_id > 0) {
        m_thread->Cancel(m_msg_id);
        m_msg_id = -1;
    }
    m_result = ThreadHelper::ReservedMsg();
    m_status = E_HTTP_CLIENT_CLOSED;
}

int HttpClient::StartResponseTimer() {
    StopResponseTimer();
    std::unique_ptr<Timer> timer(new Timer(m_thread));
    int err = timer->Start(g_response_timeout_ms.load(), 0, [this](int code) {
        RunStep(E_HTTP_STAGE_RECV, [this, code] { OnResponseTimeout(code); });
    });
    if (err != 0) {
        return err;
    }
    m_response_timer = std::move(timer);
    return TARVIK_ERR_NO_ERRNO;
}

void HttpClient::StopResponseTimer() {
    if (m_response_timer) {
        m_response_timer->Stop();
        m_response_timer.reset();
    }
}

void HttpClient::OnResponseTimeout(int code) {
    StopResponseTimer();
    if (AwaitingResponse()) {
        Fail(E_HTTP_CLIENT_RECV_FAILED, code, E_HTTP_STAGE_RECV);
    }
}

#ifdef MORV_TEST_SEAMS
void HttpClient::SetResponseTimeoutForTest(int64_t timeout_ms) {
    g_response_timeout_ms.store(timeout_ms > 0 ? timeout_ms : kResponseTimeoutMs);
}
#endif

// ---- Request and response text ----

std::vector<SharedBytes> HttpClient::RequestBuffers(const HttpRequest& request,
                                                    const SharedBytes& body) {
    const size_t body_length = body ? body->size() : 0;
    std::vector<char> head = BuildHead(request, body_length);
    if (head.empty()) {
        return {};
    }
    std::vector<SharedBytes> buffers;
    buffers.push_back(std::make_shared<const std::vector<char>>(std::move(head)));
    if (body_length > 0) {
        buffers.push_back(body);
    }
    buffers.push_back(FinalLineEnd());
    return buffers;
}

std::vector<char> HttpClient::BuildRequest(const HttpRequest& request,
                                           const std::vector<char>& body) {
    std::vector<char> bytes;
    for (const SharedBytes& buffer :
         RequestBuffers(request, std::make_shared<const std::vector<char>>(body))) {
        bytes.insert(bytes.end(), buffer->begin(), buffer->end());
    }
    return bytes;
}

std::vector<char> HttpClient::BuildHead(const HttpRequest& request, size_t body_length) {
    const char* connection = request.keep_alive ? "keep-alive" : "close";
    const unsigned long long length = body_length;
    char fixed[kFixedLinesSize];
    int written = -1;
    if (request.method == HttpRequest::E_HTTP_REQUEST_METHOD_GET && body_length == 0) {
        written = std::snprintf(fixed, sizeof(fixed), kGetTemplate, request.path.c_str(),
                                request.host.c_str(), connection);
    } else if (request.method == HttpRequest::E_HTTP_REQUEST_METHOD_GET) {
        written =
            std::snprintf(fixed, sizeof(fixed), kGetBodyTemplate, request.path.c_str(),
                          request.host.c_str(), length, request.content_type.c_str(), connection);
    } else if (request.method == HttpRequest::E_HTTP_REQUEST_METHOD_POST) {
        written =
            std::snprintf(fixed, sizeof(fixed), kPostTemplate, request.path.c_str(),
                          request.host.c_str(), length, request.content_type.c_str(), connection);
    } else {
        return {};
    }
    // Lines that do not fit are refused rather than sent cut short.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(fixed)) {
        return {};
    }

    std::vector<char> bytes(fixed, fixed + written);
    for (const auto& line : request.headers) {
        bytes.insert(bytes.end(), line.first.begin(), line.first.end());
        bytes.push_back(':');
        bytes.push_back(' ');
        bytes.insert(bytes.end(), line.second.begin(), line.second.end());
        bytes.push_back('\r');
        bytes.push_back('\n');
    }
    bytes.push_back('\r');
    bytes.push_back('\n');
    return bytes;
}

int32_t HttpClient::FindHeaderEnd(const std::string& data, int32_t start) {
    TARVIK_ASSERT(start >= 0, "start=[%d]", start);
    const size_t from = start < 0 ? 0 : static_cast<size_t>(start);
    if (from >= data.size()) {
        return -1;
    }
    // The head ends at its first blank line, whichever line end it uses: a
    // CR LF blank line later in the bytes may already be body.
    const size_t crlf = data.find("\r\n\r\n", from);
    const size_t lf = data.find("\n\n", from);
    size_t end = std::string::npos;
    if (crlf != std::string::npos) {
        end = crlf + 3;
    }
    if (lf != std::string::npos && (end == std::string::npos || lf + 1 < end)) {
        end = lf + 1;
    }
    return end == std::string::npos ? -1 : static_cast<int32_t>(end);
}

int HttpClient::ParseHeader(const std::string& head, HttpResponseHeader* header) {
    TARVIK_ASSERT_NO_FORMAT(header != nullptr);
    HttpResponseHeader scratch;
    if (header == nullptr) {
        header = &scratch;
    }
    const std::vector<std::string> lines =
        head.empty() ? std::vector<std::string>() : StringHelper::SplitAny(head, "\r\n");
    if (lines.size() < 2) {
        return TARVIK_ERR_HTTP_HEADER_INCOMPLETE;
    }
    int err = ParseStatusLine(lines[0], header);
    if (err != 0) {
        return err;
    }
    std::map<std::string, std::string> fields;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string key;
        std::string value;
        err = SplitHeaderLine(lines[i], &key, &value);
        if (err != 0) {
            return err;
        }
        fields[ToLowerAscii(key)] = value;
    }
    if (header->status_code == 200) {
        auto it = fields.find("content-length");
        if (it == fields.end()) {
            return TARVIK_ERR_HTTP_NO_CONTENT_LENGTH;
        }
        header->content_length = ParseDecimal(it->second);
    } else if (header->status_code == 301 || header->status_code == 302) {
        auto it = fields.find("location");
        if (it == fields.end()) {
            return TARVIK_ERR_HTTP_NO_LOCATION;
        }
        header->location = it->second;
    }
    return TARVIK_ERR_NO_ERRNO;
}

int HttpClient::ParseStatusLine(const std::string& line, HttpResponseHeader* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    const std::vector<std::string> words =
        line.empty() ? std::vector<std::string>() : StringHelper::Split(line, " ");
    if (words.size() < 3) {
        return TARVIK_ERR_HTTP_STATUS_LINE_INVALID;
    }
    if (result != nullptr) {
        result->status_code = ParseDecimal(words[1]);
    }
    return TARVIK_ERR_NO_ERRNO;
}

int HttpClient::SplitHeaderLine(const std::string& header_line, std::string* key,
                                std::string* value) {
    TARVIK_ASSERT_NO_FORMAT(!header_line.empty() && key != nullptr && value != nullptr);
    const size_t colon = header_line.find(':');
    // An empty value still needs one space after the colon.
    if (colon == std::string::npos || colon + 1 == header_line.size()) {
        return TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID;
    }
    if (key != nullptr) {
        *key = header_line.substr(0, colon);
    }
    if (value != nullptr) {
        *value = StringHelper::Trim(header_line.substr(colon + 1), true, true);
    }
    return TARVIK_ERR_NO_ERRNO;
}

int HttpClient::ParseLocation(const std::string& location, HttpLocation* info) {
    TARVIK_ASSERT_NO_FORMAT(info != nullptr);
    HttpLocation scratch;
    if (info == nullptr) {
        info = &scratch;
    }
    const std::string text = StringHelper::Trim(location, true, true);
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) {
        return TARVIK_ERR_HTTP_LOCATION_INVALID;
    }
    // The scheme is not looked at: every Location is followed over plain TCP.
    const size_t authority_begin = scheme_end + 3;
    const size_t slash = text.find('/', authority_begin);
    // No slash after the authority: host[:port] with an empty path.
    const std::string authority = slash == std::string::npos
                                      ? text.substr(authority_begin)
                                      : text.substr(authority_begin, slash - authority_begin);
    info->path = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    const size_t colon = authority.find(':');
    if (colon == std::string::npos) {
        info->host = authority;
        info->port = 80;
    } else {
        info->host = authority.substr(0, colon);
        info->port = ParseDecimal(authority.substr(colon + 1));
    }
    return TARVIK_ERR_NO_ERRNO;
}

}  // namespace tarvik
