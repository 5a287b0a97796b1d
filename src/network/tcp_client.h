// One asynchronous TCP connection to a numeric IPv4 or IPv6 address.
#ifndef TARVIK_NETWORK_TCP_CLIENT_H
#define TARVIK_NETWORK_TCP_CLIENT_H

#include <uv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/shared_bytes.h"
#include "common/thread_helper.h"

namespace tarvik {

class Timer;

// Status of a connect or a write: 0, a negative libuv code, or
// TARVIK_ERR_TIMER_TIMEOUT when the connect timed out.
using TcpStatusCallback = std::function<void(int status)>;
// (0, bytes of one read), or (negative libuv code, no bytes) at the end of
// the stream (UV_EOF) or on a read error; (TARVIK_ERR_OUT_OF_MEMORY, no
// bytes) when a read could not be kept.
using TcpRecvCallback = std::function<void(int status, const std::vector<char>& data)>;

// Lives on the loop thread of the ThreadHelper given to the constructor:
// created, driven, closed and destroyed there. Its owner (HttpClient) makes
// one client per connection, calls Close() when it is done and only then
// deletes it. Every outcome is posted to that ThreadHelper, never called from
// inside a libuv callback, so a callback may Close() and delete the client.
// Close() withdraws every result still queued; after it nothing is delivered.
// Each result is reserved by the call that promises it (Connect, Send,
// Recv), so delivering it allocates nothing and cannot be lost; those calls
// throw std::bad_alloc, having promised nothing, when they cannot reserve.
class TcpClient {
  public:
    enum Status {
        E_TCP_CLIENT_NONE = 0,
        E_TCP_CLIENT_INITED = 1,
        E_TCP_CLIENT_CLOSING = 2,
        E_TCP_CLIENT_CLOSED = 3,
        E_TCP_CLIENT_CONNECTING = 4,
        E_TCP_CLIENT_CONNECTED = 5,
        E_TCP_CLIENT_SENDING = 6,
        E_TCP_CLIENT_SEND_OVER = 7,
        E_TCP_CLIENT_RECEIVING = 8,
        E_TCP_CLIENT_RECV_OVER = 9,
        E_TCP_CLIENT_CONNECT_FAILED = 10,
        E_TCP_CLIENT_SEND_FAILED = 11,
        E_TCP_CLIENT_RECV_FAILED = 12,
    };

    explicit TcpClient(ThreadHelper* thread);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Connect time-out in milliseconds, set before Connect(). -1 (the
    // default) never times out.
    void SetConnectTimeout(int64_t timeout_ms) { m_connect_timeout = timeout_ms; }
    int64_t ConnectTimeout() const { return m_connect_timeout; }

    // 0, TARVIK_ERR_TCP_CREATE_TWICE, TARVIK_ERR_TCP_NO_THREAD or a libuv code.
    int Init();
    // 0: exactly one connect result is posted later. Otherwise the code
    // (TARVIK_ERR_TCP_NOT_CREATED, UV_EINVAL for a text that is no numeric
    // address, a libuv code) and nothing is posted.
    int Connect(const std::string& ip, uint16_t port, TcpStatusCallback cb);
    // Writes a copy of the bytes as one write. 0: exactly one send result is
    // posted later. TARVIK_ERR_TCP_NOT_CONNECTED, TARVIK_ERR_TCP_SEND_EMPTY
    // or a libuv code: nothing is posted.
    int Send(const std::vector<char>& data, TcpStatusCallback cb);
    // The same for `buffers`, written in order as one write without being
    // copied: the client shares them until the write has completed. Null
    // and empty entries are skipped; with no bytes at all,
    // TARVIK_ERR_TCP_SEND_EMPTY.
    int SendBuffers(std::vector<SharedBytes> buffers, TcpStatusCallback cb);
    // 0: one result per read is posted, until the end of the stream or an
    // error. A read that cannot be kept or posted ends the stream with
    // TARVIK_ERR_OUT_OF_MEMORY. A second call returns 0 and keeps the first
    // callback.
    int Recv(TcpRecvCallback cb);
    // Withdraws every queued result and closes the handle. Idempotent.
    void Close();

    int GetStatus() const { return m_status; }
    int64_t GetId() const { return m_tcp_client_id; }
#ifdef MORV_TEST_SEAMS
    // The read results Close() would withdraw.
    size_t RecvIdCountForTest() const {
        return m_recv_msg_ids->size();
    }
#endif

  private:
    struct WriteRecord;
    class StatusMsg;
    class RecvMsg;
    using MsgIds = ThreadHelper::MsgIdSet;

    static void OnConnect(uv_connect_t* req, int status);
    static void OnWrite(uv_write_t* req, int status);
    static void OnAlloc(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
    static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void OnClose(uv_handle_t* handle);
    static TcpClient* ClientOf(uv_handle_t* handle);

    void OnConnectTimeout(int code);
    void StopConnectTimer();
    bool IsConnected() const;
    bool IsClosingOrClosed() const;
    static ThreadHelper::ReservedMsg ReserveStatus(const TcpStatusCallback& cb);
    bool PostData(const char* data, size_t size);
    void PostRecvEnd(int status);

    bool m_reading = false;
    int64_t m_tcp_client_id = 0;
    int m_status = E_TCP_CLIENT_NONE;
    ThreadHelper* m_thread = nullptr;
    uv_tcp_t* m_handle = nullptr;
    std::unique_ptr<Timer> m_connect_timer;
    int64_t m_connect_timeout = -1;
    TcpRecvCallback m_recv_cb;
    // The one connect result, posted by OnConnect or OnConnectTimeout.
    ThreadHelper::ReservedMsg m_connect_result;
    int64_t m_connect_msg_id = -1;
    // The end of the stream (EOF, an error, a read that could not be kept)
    // and its id node, reserved by Recv.
    ThreadHelper::ReservedMsg m_recv_end;
    MsgIds::node_type m_recv_end_node;
    MsgIds m_send_msg_ids;
    // Shared with the read results, each of which takes its id out as it
    // runs: only the ids of reads still queued are here.
    std::shared_ptr<MsgIds> m_recv_msg_ids;
};

}  // namespace tarvik

#endif  // TARVIK_NETWORK_TCP_CLIENT_H
