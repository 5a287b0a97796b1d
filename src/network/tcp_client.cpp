#include "network/tcp_client.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/platform.h"
#include "common/thread_helper.h"
#include "common/timer.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

// Touched only on loop threads, like the clients themselves.
int64_t g_tcp_client_id = 0;

}  // namespace

// A connect or write result: the callback copy of its call, and the status
// filled in when it is known.
class TcpClient::StatusMsg : public ThreadHelper::Msg {
  public:
    explicit StatusMsg(TcpStatusCallback cb) : m_cb(std::move(cb)) {}
    void Run() override {
        if (m_cb) {
            m_cb(m_status);
        }
    }

    int m_status = 0;

  private:
    TcpStatusCallback m_cb;
};

// One read's bytes, or the end of the stream with its status. Its id
// leaves the client's set as it runs: a peer that sends a byte at a time
// must not make the client hold an id for every read.
class TcpClient::RecvMsg : public ThreadHelper::TrackedMsg {
  public:
    RecvMsg(TcpRecvCallback cb, std::vector<char> data, std::weak_ptr<MsgIds> ids)
        : TrackedMsg(std::move(ids)), m_cb(std::move(cb)), m_data(std::move(data)) {}

    int m_status = 0;

  protected:
    void RunTracked() override {
        if (m_cb) {
            m_cb(m_status, m_data);
        }
    }

  private:
    TcpRecvCallback m_cb;
    std::vector<char> m_data;
};

// One write in flight: libuv's request, its buffer descriptors, the shares
// of the bytes they point into (libuv reads them until the write completes)
// and the result of that Send with its id node, reserved so that each write
// reports to its own caller without allocating.
struct TcpClient::WriteRecord {
    uv_write_t req;
    std::vector<uv_buf_t> bufs;
    std::vector<SharedBytes> bytes;
    ThreadHelper::ReservedMsg result;
    MsgIds::node_type id_node;
};

TcpClient::TcpClient(ThreadHelper* thread)
    : m_tcp_client_id(++g_tcp_client_id),
      m_thread(thread),
      m_recv_msg_ids(std::make_shared<MsgIds>()) {
    TARVIK_ASSERT(m_thread != nullptr, "tcp client id=[%lld]",
                  static_cast<long long>(m_tcp_client_id));
    TARVIK_ASSERT(m_tcp_client_id > 0, "tcp client id=[%lld]",
                  static_cast<long long>(m_tcp_client_id));
}

TcpClient::~TcpClient() {
    // An owner that forgot Close() would leave an open handle that keeps the
    // loop alive and a timer whose firing points at freed memory.
    Close();
    if (m_handle != nullptr) {
        m_handle->data = nullptr;
    }
}

int TcpClient::Init() {
    if (m_status == E_TCP_CLIENT_INITED) {
        return TARVIK_ERR_NO_ERRNO;
    }
    if (m_status != E_TCP_CLIENT_NONE) {
        return TARVIK_ERR_TCP_CREATE_TWICE;
    }
    if (m_thread == nullptr) {
        return TARVIK_ERR_TCP_NO_THREAD;
    }
    uv_tcp_t* handle = static_cast<uv_tcp_t*>(std::calloc(1, sizeof(uv_tcp_t)));
    if (handle == nullptr) {
        throw std::bad_alloc();
    }
    int ret = uv_tcp_init(m_thread->GetLoop(), handle);
    if (ret != 0) {
        // Never registered with the loop, so it needs no close.
        std::free(handle);
        return ret;
    }
    handle->data = this;
    m_handle = handle;
    m_status = E_TCP_CLIENT_INITED;
    // This loop thread writes the socket from here on.
    BlockBrokenPipeSignal();
    return TARVIK_ERR_NO_ERRNO;
}

int TcpClient::Connect(const std::string& ip, uint16_t port, TcpStatusCallback cb) {
    TARVIK_ASSERT(port > 0, "port=[%d]", static_cast<int>(port));
    TARVIK_ASSERT_NO_FORMAT(cb);
    if (m_status != E_TCP_CLIENT_INITED) {
        return TARVIK_ERR_TCP_NOT_CREATED;
    }

    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } addr;
    std::memset(&addr, 0, sizeof(addr));
    if (uv_ip4_addr(ip.c_str(), port, &addr.v4) != 0) {
        int ret = uv_ip6_addr(ip.c_str(), port, &addr.v6);
        if (ret != 0) {
            return ret;
        }
    }

    // Reserved before anything starts, so that running out of memory here
    // promises nothing and the result cannot be lost later.
    ThreadHelper::ReservedMsg result = ReserveStatus(cb);
    std::unique_ptr<Timer> timer(new Timer(m_thread));
    // -1 becomes the largest delay: a connect without a time-out.
    int ret = timer->Start(m_connect_timeout, 0, [this](int code) { OnConnectTimeout(code); });
    if (ret != 0) {
        return ret;
    }
    m_connect_timer = std::move(timer);

    uv_connect_t* req = static_cast<uv_connect_t*>(std::calloc(1, sizeof(uv_connect_t)));
    if (req == nullptr) {
        StopConnectTimer();
        throw std::bad_alloc();
    }
    ret = uv_tcp_connect(req, m_handle, reinterpret_cast<const sockaddr*>(&addr), OnConnect);
    if (ret != 0) {
        StopConnectTimer();
        m_status = E_TCP_CLIENT_CONNECT_FAILED;
        std::free(req);
        return ret;
    }
    m_connect_result = std::move(result);
    m_status = E_TCP_CLIENT_CONNECTING;
    return TARVIK_ERR_NO_ERRNO;
}

int TcpClient::Send(const std::vector<char>& data, TcpStatusCallback cb) {
    if (!IsConnected()) {
        return TARVIK_ERR_TCP_NOT_CONNECTED;
    }
    if (data.empty()) {
        return TARVIK_ERR_TCP_SEND_EMPTY;
    }
    // The caller's vector may go away at once.
    return SendBuffers(std::vector<SharedBytes>{std::make_shared<const std::vector<char>>(data)},
                       std::move(cb));
}

int TcpClient::SendBuffers(std::vector<SharedBytes> buffers, TcpStatusCallback cb) {
    if (!IsConnected()) {
        return TARVIK_ERR_TCP_NOT_CONNECTED;
    }
    std::unique_ptr<WriteRecord> record(new WriteRecord());
    for (SharedBytes& bytes : buffers) {
        if (bytes && !bytes->empty()) {
            // libuv only reads from write buffers.
            record->bufs.push_back(uv_buf_init(const_cast<char*>(bytes->data()),
                                               static_cast<unsigned int>(bytes->size())));
            record->bytes.push_back(std::move(bytes));
        }
    }
    if (record->bufs.empty()) {
        return TARVIK_ERR_TCP_SEND_EMPTY;
    }
    record->result = ReserveStatus(cb);
    record->id_node = ThreadHelper::NewMsgIdNode();
    record->req.data = record.get();
    int ret = uv_write(&record->req, reinterpret_cast<uv_stream_t*>(m_handle), record->bufs.data(),
                       static_cast<unsigned int>(record->bufs.size()), OnWrite);
    if (ret != 0) {
        m_status = E_TCP_CLIENT_SEND_FAILED;
        return ret;
    }
    // Freed by OnWrite.
    record.release();
    m_status = E_TCP_CLIENT_SENDING;
    return TARVIK_ERR_NO_ERRNO;
}

int TcpClient::Recv(TcpRecvCallback cb) {
    if (!IsConnected()) {
        return TARVIK_ERR_TCP_NOT_CONNECTED;
    }
    if (m_reading) {
        return TARVIK_ERR_NO_ERRNO;
    }
    // The end of the stream is reserved before reading starts: it is the one
    // read result that must always get through.
    ThreadHelper::ReservedMsg end = ThreadHelper::Reserve(
        std::make_shared<RecvMsg>(cb, std::vector<char>(), m_recv_msg_ids), __FILE__, __LINE__);
    MsgIds::node_type end_node = ThreadHelper::NewMsgIdNode();
    int ret = uv_read_start(reinterpret_cast<uv_stream_t*>(m_handle), OnAlloc, OnRead);
    if (ret != 0) {
        m_status = E_TCP_CLIENT_RECV_FAILED;
        return ret;
    }
    m_recv_end = std::move(end);
    m_recv_end_node = std::move(end_node);
    m_recv_cb = std::move(cb);
    m_reading = true;
    m_status = E_TCP_CLIENT_RECEIVING;
    return TARVIK_ERR_NO_ERRNO;
}

void TcpClient::Close() {
    if (m_status == E_TCP_CLIENT_NONE || IsClosingOrClosed()) {
        return;
    }
    m_status = E_TCP_CLIENT_CLOSING;
    StopConnectTimer();

    if (m_connect_msg_id > 0) {
        m_thread->Cancel(m_connect_msg_id);
    }
    m_connect_msg_id = -1;
    for (int64_t id : m_send_msg_ids) {
        m_thread->Cancel(id);
    }
    for (int64_t id : *m_recv_msg_ids) {
        m_thread->Cancel(id);
    }
    m_send_msg_ids.clear();
    m_recv_msg_ids->clear();
    m_connect_result = ThreadHelper::ReservedMsg();
    m_recv_end = ThreadHelper::ReservedMsg();
    m_recv_end_node = MsgIds::node_type();
    m_recv_cb = nullptr;

    // Requests still in flight complete with UV_ECANCELED before OnClose runs.
    uv_close(reinterpret_cast<uv_handle_t*>(m_handle), OnClose);
}

TcpClient* TcpClient::ClientOf(uv_handle_t* handle) {
    return handle == nullptr ? nullptr : static_cast<TcpClient*>(handle->data);
}

void TcpClient::OnConnect(uv_connect_t* req, int status) {
    TARVIK_ASSERT_NO_FORMAT(req != nullptr);
    TcpClient* client =
        req->handle == nullptr ? nullptr : ClientOf(reinterpret_cast<uv_handle_t*>(req->handle));
    // A client that timed out has already had its one connect result; a
    // closing one has withdrawn its results and wants no new one.
    if (status == UV_ECANCELED || client == nullptr ||
        client->m_status == E_TCP_CLIENT_CONNECT_FAILED || client->IsClosingOrClosed()) {
        std::free(req);
        return;
    }
    client->StopConnectTimer();
    client->m_status = status == 0 ? E_TCP_CLIENT_CONNECTED : E_TCP_CLIENT_CONNECT_FAILED;
    // Reserved by Connect: nothing here allocates.
    if (StatusMsg* msg = client->m_connect_result.As<StatusMsg>()) {
        msg->m_status = status;
        client->m_connect_msg_id = client->m_thread->PostReserved(&client->m_connect_result);
    }
    std::free(req);
}

void TcpClient::OnConnectTimeout(int code) {
    StopConnectTimer();
    if (m_status != E_TCP_CLIENT_CONNECTING) {
        return;
    }
    // The connect request stays in flight; its completion finds the failed
    // state and only frees the request.
    m_status = E_TCP_CLIENT_CONNECT_FAILED;
    if (StatusMsg* msg = m_connect_result.As<StatusMsg>()) {
        msg->m_status = code;
        m_connect_msg_id = m_thread->PostReserved(&m_connect_result);
    }
}

void TcpClient::OnWrite(uv_write_t* req, int status) {
    TARVIK_ASSERT_NO_FORMAT(req != nullptr);
    WriteRecord* record = static_cast<WriteRecord*>(req->data);
    TcpClient* client =
        req->handle == nullptr ? nullptr : ClientOf(reinterpret_cast<uv_handle_t*>(req->handle));
    if (status == UV_ECANCELED || client == nullptr || client->IsClosingOrClosed()) {
        delete record;
        return;
    }
    client->m_status = status == 0 ? E_TCP_CLIENT_SEND_OVER : E_TCP_CLIENT_SEND_FAILED;
    // Reserved by SendBuffers, id node included: recorded for Close()
    // without allocating.
    if (StatusMsg* msg = record->result.As<StatusMsg>()) {
        msg->m_status = status;
        client->m_thread->PostReservedInto(&record->result, &record->id_node,
                                           &client->m_send_msg_ids);
    }
    delete record;
}

void TcpClient::OnAlloc(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
    // A destroyed client gets no buffer; libuv then reports UV_ENOBUFS,
    // which OnRead drops.
    if (ClientOf(handle) == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    char* base = static_cast<char*>(std::malloc(suggested_size));
    *buf = uv_buf_init(base, base == nullptr ? 0 : static_cast<unsigned int>(suggested_size));
}

void TcpClient::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    TcpClient* client = ClientOf(reinterpret_cast<uv_handle_t*>(stream));
    if (nread == UV_ECANCELED || client == nullptr || client->IsClosingOrClosed()) {
        std::free(buf->base);
        return;
    }
    if (nread == 0) {
        std::free(buf->base);
        return;  // EAGAIN inside libuv: nothing happened.
    }
    if (nread > 0) {
        const bool posted = client->PostData(buf->base, static_cast<size_t>(nread));
        std::free(buf->base);
        if (posted) {
            client->m_status = E_TCP_CLIENT_RECV_OVER;
            return;
        }
        // A lost chunk would corrupt the body or leave the owner waiting:
        // the stream fails instead, through its reserved end.
        client->m_status = E_TCP_CLIENT_RECV_FAILED;
        uv_read_stop(stream);
        client->PostRecvEnd(TARVIK_ERR_OUT_OF_MEMORY);
        return;
    }
    std::free(buf->base);
    const int status = static_cast<int>(nread);
    if (status == UV_EOF) {
        client->m_status = E_TCP_CLIENT_RECV_OVER;
    } else {
        client->m_status = E_TCP_CLIENT_RECV_FAILED;
        uv_read_stop(stream);
    }
    client->PostRecvEnd(status);
}

bool TcpClient::PostData(const char* data, size_t size) {
    if (!m_recv_cb) {
        return true;
    }
    // Everything the delivery needs is allocated before it is posted, so a
    // failure leaves nothing queued that Close() would not know of.
    ThreadHelper::ReservedMsg msg;
    MsgIds::node_type node;
    const int kept = CatchAllocFailure([&] {
        msg = ThreadHelper::Reserve(
            std::make_shared<RecvMsg>(m_recv_cb, std::vector<char>(data, data + size),
                                      m_recv_msg_ids),
            __FILE__, __LINE__);
        node = ThreadHelper::NewMsgIdNode();
    });
    if (kept != TARVIK_ERR_NO_ERRNO) {
        return false;
    }
    m_thread->PostReservedInto(&msg, &node, m_recv_msg_ids.get());
    return true;
}

void TcpClient::PostRecvEnd(int status) {
    // Empty once the end has been told: the stream ends once.
    if (RecvMsg* msg = m_recv_end.As<RecvMsg>()) {
        msg->m_status = status;
        m_thread->PostReservedInto(&m_recv_end, &m_recv_end_node, m_recv_msg_ids.get());
    }
}

void TcpClient::OnClose(uv_handle_t* handle) {
    TcpClient* client = ClientOf(handle);
    if (client != nullptr) {
        client->m_handle = nullptr;
        client->m_reading = false;
        client->m_status = E_TCP_CLIENT_CLOSED;
    }
    std::free(handle);
}

void TcpClient::StopConnectTimer() {
    if (m_connect_timer) {
        m_connect_timer->Stop();
        m_connect_timer.reset();
    }
}

bool TcpClient::IsConnected() const {
    return m_status >= E_TCP_CLIENT_CONNECTED && m_status <= E_TCP_CLIENT_RECV_OVER;
}

bool TcpClient::IsClosingOrClosed() const {
    return m_status == E_TCP_CLIENT_CLOSING || m_status == E_TCP_CLIENT_CLOSED;
}

ThreadHelper::ReservedMsg TcpClient::ReserveStatus(const TcpStatusCallback& cb) {
    // A copy is bound, so the client's own callback may change meanwhile.
    return ThreadHelper::Reserve(std::make_shared<StatusMsg>(cb), __FILE__, __LINE__);
}

}  // namespace tarvik
