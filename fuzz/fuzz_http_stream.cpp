// The whole response stream as a real HttpClient receives it, in pieces.
// A peer on the worker thread's own loop accepts the client's connection on
// 127.0.0.1:8080, reads its request and writes the response one piece per
// loop pass, so that the client reads each piece on its own; then it
// closes. Every input runs twice, in the pieces it asks for and in one
// piece: the outcome must not depend on how the bytes were cut.
//
// Input: byte 0, bit 0: POST instead of GET; bits 1-3: the number n of
// piece sizes that follow (bytes 1..n, each size - 1); the rest is the
// response. Redirects to 127.0.0.1:8080 come back to the same peer (the
// same response again); other addresses are refused or unreachable inside
// the private namespace.
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/thread_helper.h"
#include "fuzz_support.h"
#include "network/http_client.h"
#include "network/http_request.h"
#include "tarvik_errcode.h"

using tarvik::g_worker_thread;
using tarvik::HttpClient;
using tarvik::HttpRequest;

namespace {

const char kPeerIp[] = "127.0.0.1";
const int kPeerPort = 8080;
// Far above what one input takes (a few connections on loopback).
const auto kResultBound = std::chrono::seconds(10);

struct Plan {
    bool post = false;
    std::vector<size_t> pieces;  // sizes; the rest goes in one last piece
    std::string response;
};

// A scripted HTTP peer on the worker thread's loop; every member runs on
// that thread. Each accepted connection is answered with the current plan.
class LoopPeer {
  public:
    int Start() {
        int err = uv_tcp_init(g_worker_thread.GetLoop(), &m_listener);
        if (err != 0) {
            return err;
        }
        m_listener.data = this;
        struct sockaddr_in addr;
        uv_ip4_addr(kPeerIp, kPeerPort, &addr);
        err = uv_tcp_bind(&m_listener, reinterpret_cast<const struct sockaddr*>(&addr), 0);
        if (err == 0) {
            err = uv_listen(reinterpret_cast<uv_stream_t*>(&m_listener), 64, OnConnection);
        }
        if (err != 0) {
            return err;
        }
        uv_check_init(g_worker_thread.GetLoop(), &m_check);
        m_check.data = this;
        return uv_check_start(&m_check, OnCheck);
    }

    void Stop() {
        CloseAll();
        uv_close(reinterpret_cast<uv_handle_t*>(&m_listener), nullptr);
        uv_check_stop(&m_check);
        uv_close(reinterpret_cast<uv_handle_t*>(&m_check), nullptr);
    }

    void SetPlan(const Plan& plan) { m_plan = plan; }

    void CloseAll() {
        const std::set<Conn*> conns = m_conns;
        for (Conn* conn : conns) {
            Close(conn);
        }
    }

  private:
    struct Conn {
        uv_tcp_t handle;
        LoopPeer* peer = nullptr;
        std::string request;
        bool serving = false;
        size_t offset = 0;
        size_t piece = 0;
    };
    struct Write {
        uv_write_t req;
        std::string bytes;
    };

    static void OnConnection(uv_stream_t* server, int status) {
        LoopPeer* peer = static_cast<LoopPeer*>(server->data);
        if (status != 0) {
            return;
        }
        Conn* conn = new Conn();
        conn->peer = peer;
        uv_tcp_init(g_worker_thread.GetLoop(), &conn->handle);
        conn->handle.data = conn;
        if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&conn->handle)) != 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(&conn->handle), OnClosed);
            return;
        }
        peer->m_conns.insert(conn);
        uv_read_start(reinterpret_cast<uv_stream_t*>(&conn->handle), OnAlloc, OnRead);
    }

    static void OnAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
        buf->base = static_cast<char*>(std::malloc(suggested));
        buf->len = buf->base != nullptr ? suggested : 0;
    }

    static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
        Conn* conn = static_cast<Conn*>(stream->data);
        if (nread > 0) {
            conn->request.append(buf->base, static_cast<size_t>(nread));
            // The request is one write: once its head is here, so is the rest.
            if (!conn->serving && conn->request.find("\r\n\r\n") != std::string::npos) {
                conn->serving = true;
            }
        }
        std::free(buf->base);
        if (nread < 0) {
            conn->peer->Close(conn);
        }
    }

    // After the poll phase of each pass: one more piece for every
    // connection being answered, or the close once all went out. The
    // client reads each piece in the next pass, before the next is written.
    static void OnCheck(uv_check_t* check) {
        LoopPeer* peer = static_cast<LoopPeer*>(check->data);
        const std::set<Conn*> conns = peer->m_conns;
        for (Conn* conn : conns) {
            if (conn->serving) {
                peer->Serve(conn);
            }
        }
    }

    void Serve(Conn* conn) {
        const std::string& response = m_plan.response;
        if (conn->offset >= response.size()) {
            Close(conn);
            return;
        }
        size_t size = response.size() - conn->offset;
        if (conn->piece < m_plan.pieces.size() && m_plan.pieces[conn->piece] < size) {
            size = m_plan.pieces[conn->piece];
        }
        Write* write = new Write();
        write->bytes = response.substr(conn->offset, size);
        conn->offset += size;
        ++conn->piece;
        uv_buf_t buf = uv_buf_init(&write->bytes[0], static_cast<unsigned int>(size));
        if (uv_write(&write->req, reinterpret_cast<uv_stream_t*>(&conn->handle), &buf, 1,
                     OnWrite) != 0) {
            delete write;
            Close(conn);
        }
    }

    static void OnWrite(uv_write_t* req, int) { delete reinterpret_cast<Write*>(req); }

    void Close(Conn* conn) {
        if (m_conns.erase(conn) == 0) {
            return;
        }
        uv_close(reinterpret_cast<uv_handle_t*>(&conn->handle), OnClosed);
    }

    static void OnClosed(uv_handle_t* handle) { delete static_cast<Conn*>(handle->data); }

    uv_tcp_t m_listener;
    uv_check_t m_check;
    std::set<Conn*> m_conns;
    Plan m_plan;
};

LoopPeer g_peer;

struct Outcome {
    int callbacks = 0;
    std::vector<char> body;
    int err = 0;
    int stage = -1;
};

std::mutex g_mutex;
std::condition_variable g_cond;
// Which run a result belongs to; a result of an earlier run is a result
// delivered after its client was closed.
uint64_t g_run = 0;
Outcome g_outcome;
// Worker thread only.
std::shared_ptr<HttpClient> g_client;

void RunOnWorker(const std::function<void()>& f) {
    FUZZ_CHECK(g_worker_thread.Send(f, __FILE__, __LINE__) > 0, "worker thread gone");
}

Outcome Run(const Plan& plan) {
    uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        run = ++g_run;
        g_outcome = Outcome();
    }
    int started = -1;
    RunOnWorker([&plan, &started, run] {
        g_peer.SetPlan(plan);
        g_client = std::make_shared<HttpClient>(&g_worker_thread);
        g_client->m_timeout = 2000;
        HttpRequest request;
        request.host = "fuzz.morv.test";
        request.path = "fuzz/stream";
        const std::vector<char> body = {'p', 'i', 'n', 'g'};
        auto cb = [run](const std::vector<char>& data, int err, int stage) {
            std::lock_guard<std::mutex> lock(g_mutex);
            FUZZ_CHECK(run == g_run, "a result of run %llu arrived after its client was closed",
                       static_cast<unsigned long long>(run));
            ++g_outcome.callbacks;
            g_outcome.body = data;
            g_outcome.err = err;
            g_outcome.stage = stage;
            g_cond.notify_all();
        };
        started = plan.post ? g_client->Post(kPeerIp, kPeerPort, request, body, cb)
                            : g_client->Get(kPeerIp, kPeerPort, request, {}, cb);
    });
    FUZZ_CHECK(started == 0, "request to the peer refused: %d", started);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        FUZZ_CHECK(g_cond.wait_for(lock, kResultBound, [] { return g_outcome.callbacks > 0; }),
                   "no result within %lld s", static_cast<long long>(kResultBound.count()));
    }
    // Let whatever the connection still delivers run into the client before
    // it is closed: nothing more may be reported.
    for (int i = 0; i < 3; ++i) {
        RunOnWorker([] {});
    }
    RunOnWorker([] {
        g_client->Close();
        g_client.reset();
        g_peer.CloseAll();
    });
    // Close callbacks of the connections.
    RunOnWorker([] {});
    std::lock_guard<std::mutex> lock(g_mutex);
    FUZZ_CHECK(g_outcome.callbacks == 1, "%d results for one request", g_outcome.callbacks);
    return g_outcome;
}

void StopAll() {
    RunOnWorker([] { g_peer.Stop(); });
    RunOnWorker([] {});
    g_worker_thread.Uninit();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    morv_fuzz::RequireNetns("fuzz_http_stream");
    FUZZ_CHECK(g_worker_thread.Init() == 0, "worker thread did not start");
    int err = -1;
    RunOnWorker([&err] { err = g_peer.Start(); });
    FUZZ_CHECK(err == 0, "peer cannot listen on %s:%d: %s", kPeerIp, kPeerPort, uv_strerror(err));
    std::atexit(StopAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Plan plan;
    plan.post = (data[0] & 1) != 0;
    const size_t count = (data[0] >> 1) & 7;
    size_t at = 1;
    for (size_t i = 0; i < count && at < size; ++i, ++at) {
        plan.pieces.push_back(static_cast<size_t>(data[at]) + 1);
    }
    plan.response.assign(reinterpret_cast<const char*>(data) + at, size - at);

    const Outcome pieces = Run(plan);
    FUZZ_CHECK(pieces.err != 0 || pieces.stage == HttpClient::E_HTTP_STAGE_NONE,
               "success at stage %d", pieces.stage);
    FUZZ_CHECK(pieces.err == 0 || pieces.body.empty(), "failure %d with %zu body bytes", pieces.err,
               pieces.body.size());
    FUZZ_CHECK(pieces.body.size() <= plan.response.size(), "body longer than the stream");

    Plan whole = plan;
    whole.pieces.clear();
    const Outcome once = Run(whole);
    FUZZ_CHECK(once.err == pieces.err && once.stage == pieces.stage && once.body == pieces.body,
               "in pieces: err=%d stage=%d body=%zu bytes; in one piece: err=%d stage=%d "
               "body=%zu bytes",
               pieces.err, pieces.stage, pieces.body.size(), once.err, once.stage,
               once.body.size());
    return 0;
}
