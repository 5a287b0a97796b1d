// The TCP and HTTP clients on Windows (libuv's Winsock back end) against
// Winsock peers on loopback: the connect outcomes, reads up to the end of
// the stream or a reset, and the HTTP answers whose handling depends on how
// the platform reports a closed or reset connection.
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "network/http_client.h"
#include "network/tcp_client.h"
#include "tarvik_errcode.h"
#include "windows/win_peer.h"

namespace tarvik {
namespace {

using morv_win::Blackhole;
using morv_win::FreePort;
using morv_win::Peer;
using morv_win::Script;

// Long enough for anything that happens on loopback, so only a fault waits it out.
constexpr int kGenerousMs = 10000;
// How long a test looks for a callback that must not come.
constexpr int kQuietMs = 300;

// What the client callbacks leave behind for the test thread. The callbacks write on the loop
// thread and the test waits on its own, so both sides go through the one mutex. Tests that run
// several cases swap in a fresh object per case, which starts the counts at zero again.
struct Events {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> connects;
    std::vector<std::pair<int, std::string>> reads;
    std::vector<std::pair<int, int>> http;  // (err, stage)
    std::vector<std::string> bodies;

    // Runs pred with the mutex held, so pred must not lock it again. The result is pred's last
    // value: true as soon as it holds, false once the time is up. Tests therefore also use it with
    // EXPECT_FALSE to show that something did not happen within kQuietMs.
    template <typename Pred>
    bool WaitFor(Pred pred, int timeout_ms = kGenerousMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    }
    // f runs under the lock and the waiter is woken after it, so a waiting test sees several
    // pushes made in one f together or not at all.
    template <typename F>
    void Record(F f) {
        std::lock_guard<std::mutex> lock(mutex);
        f();
        cond.notify_all();
    }
};

// The reason text stays "OK" whatever the status; Response(404, "") gives a 404 status line with
// Content-Length 0.
std::string Response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// read_bytes stays 0, so the peer reads one whole HTTP request before it sends the first piece.
Script Reply(std::vector<std::string> pieces) {
    Script s;
    s.kind = Script::E_REPLY;
    s.pieces = std::move(pieces);
    return s;
}

Script Ending(Script::Kind kind) {
    Script s;
    s.kind = kind;
    return s;
}

class WinNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, m_worker.Init()); }
    // The clients work with m_worker, so they are closed on its thread while it still takes
    // messages; Uninit comes after.
    void TearDown() override {
        OnLoop([this] { Release(); });
        EXPECT_EQ(0, m_worker.Uninit());
    }

    // Callers pass lambdas that capture locals by reference and read the results right after this
    // call, so they depend on f having finished when Send returns. ASSERT_GT needs a function
    // returning void, which is why StartHttp hands its result out through a captured variable.
    void OnLoop(std::function<void()> f) {
        ASSERT_GT(m_worker.Send(std::move(f), __FILE__, __LINE__), 0);
    }
    // On the loop thread.
    void Release() {
        // Closing comes before dropping the pointer. The null checks let this run again with
        // nothing open, as it does at the start of the first case.
        if (m_tcp) {
            m_tcp->Close();
            m_tcp.reset();
        }
        if (m_http) {
            m_http->Close();
            m_http.reset();
        }
    }

    // On the loop thread: a new TCP client, its connect started; on success
    // it sends `hello` and reads.
    int StartTcp(const std::string& ip, uint16_t port, int64_t timeout_ms, bool talk) {
        Release();
        m_tcp.reset(new TcpClient(&m_worker));
        m_tcp->SetConnectTimeout(timeout_ms);
        EXPECT_EQ(0, m_tcp->Init());
        // The callbacks hold their own reference to the current Events, so replacing m_events for
        // the next case does not redirect them.
        auto ev = m_events;
        return m_tcp->Connect(ip, port, [this, ev, talk](int status) {
            ev->Record([&] { ev->connects.push_back(status); });
            if (status != 0 || !talk) {
                return;
            }
            // These 5 bytes are what the stream test's script waits for with read_bytes = 5.
            EXPECT_EQ(0, m_tcp->Send({'h', 'e', 'l', 'l', 'o'}, [](int) {}));
            EXPECT_EQ(0, m_tcp->Recv([ev](int st, const std::vector<char>& data) {
                ev->Record(
                    [&] { ev->reads.emplace_back(st, std::string(data.begin(), data.end())); });
            }));
        });
    }

    // One HTTP request on a fresh client; Get's or Post's code.
    int StartHttp(bool post, const std::string& ip, uint16_t port, const std::string& body,
                  int64_t timeout_ms = -1) {
        // Stays -1 if the lambda does not run, so a caller's ASSERT_EQ(0, ...) fails then too.
        int ret = -1;
        auto ev = m_events;
        OnLoop([&] {
            Release();
            m_http = std::make_shared<HttpClient>(&m_worker);
            m_http->m_timeout = timeout_ms;
            HttpRequest request;
            request.host = "h";
            request.path = "p";
            // Copied by range and not as a C string, so zero bytes in the body survive.
            std::vector<char> bytes(body.begin(), body.end());
            auto cb = [ev](const std::vector<char>& data, int err, int stage) {
                // Both vectors grow under one lock, so http[i] and bodies[i] belong to the same
                // result.
                ev->Record([&] {
                    ev->http.emplace_back(err, stage);
                    ev->bodies.emplace_back(data.begin(), data.end());
                });
            };
            ret = post ? m_http->Post(ip, port, request, bytes, cb)
                       : m_http->Get(ip, port, request, bytes, cb);
        });
        return ret;
    }

    // The one HTTP result; no second follows.
    std::pair<int, int> OneHttpResult(std::string* body) {
        EXPECT_TRUE(m_events->WaitFor([&] { return !m_events->http.empty(); }));
        EXPECT_FALSE(m_events->WaitFor([&] { return m_events->http.size() > 1; }, kQuietMs));
        // Taken after the two waits, because WaitFor locks this same non-recursive mutex itself.
        std::lock_guard<std::mutex> lock(m_events->mutex);
        // The expectations above do not stop the function, so an empty list must be caught before
        // index 0 is read. The pair {-1, -1} then fails the caller's comparison as well.
        if (m_events->http.empty()) {
            return {-1, -1};
        }
        *body = m_events->bodies[0];
        return m_events->http[0];
    }

    // Declared before the clients and so destroyed after them; they were given its address.
    ThreadHelper m_worker;
    std::unique_ptr<TcpClient> m_tcp;    // loop thread only
    std::shared_ptr<HttpClient> m_http;  // loop thread only
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
};

// ---- TCP client ----

TEST_F(WinNetworkTest, RefusedConnectReportsOnce) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        m_events = std::make_shared<Events>();
        const uint16_t port = FreePort(ip);
        ASSERT_NE(0, port) << ip;
        // The limit has to outlast the refusal: if the timer came first, the status would be
        // TARVIK_ERR_TIMER_TIMEOUT and not UV_ECONNREFUSED.
        OnLoop([&] { EXPECT_EQ(0, StartTcp(ip, port, 5000, false)); });
        ASSERT_TRUE(m_events->WaitFor([&] { return !m_events->connects.empty(); })) << ip;
        EXPECT_FALSE(m_events->WaitFor([&] { return m_events->connects.size() > 1; }, kQuietMs));
        EXPECT_EQ(std::vector<int>{UV_ECONNREFUSED}, m_events->connects) << ip;
    }
}

TEST_F(WinNetworkTest, UnansweredConnectTimesOutOnce) {
    Blackhole hole;
    ASSERT_TRUE(hole.Start("127.0.0.1"));
    OnLoop([&] { EXPECT_EQ(0, StartTcp("127.0.0.1", hole.Port(), 300, false)); });
    ASSERT_TRUE(m_events->WaitFor([&] { return !m_events->connects.empty(); }));
    // Watches for 600 ms, twice the connect limit, so that a second report from the abandoned
    // connect would show up.
    EXPECT_FALSE(m_events->WaitFor([&] { return m_events->connects.size() > 1; }, 2 * kQuietMs));
    EXPECT_EQ(std::vector<int>{TARVIK_ERR_TIMER_TIMEOUT}, m_events->connects);
}

// Reads in order, then the end of the stream (UV_EOF) or the reset.
TEST_F(WinNetworkTest, ReadsThenTheEndOfTheStream) {
    struct Case {
        const char* name;
        Script::Kind kind;
        int last;
        std::string data;
    };
    // E_RESET ends the connection without sending its pieces, so the reset case expects no data
    // although its script carries the same three pieces.
    const Case cases[] = {
        {"close", Script::E_REPLY, UV_EOF, "abcdefghij"},
        {"reset", Script::E_RESET, UV_ECONNRESET, ""},
    };
    for (const Case& c : cases) {
        m_events = std::make_shared<Events>();
        Script script = Reply({"abc", "defg", "hij"});
        script.kind = c.kind;
        // The TCP client sends "hello" and no HTTP head. With 0 here the peer would look for a
        // blank line and hold back its answer until its own wait ran out.
        script.read_bytes = 5;
        Peer peer;
        ASSERT_TRUE(peer.Start("127.0.0.1", script)) << c.name;
        OnLoop([&] { EXPECT_EQ(0, StartTcp("127.0.0.1", peer.Port(), 5000, true)); });
        auto ev = m_events;
        ASSERT_TRUE(ev->WaitFor([&] { return !ev->reads.empty() && ev->reads.back().first != 0; }))
            << c.name;
        // A status of 0 at the back again would mean data delivered after the end was reported.
        EXPECT_FALSE(ev->WaitFor([&] { return ev->reads.back().first == 0; }, kQuietMs));
        std::lock_guard<std::mutex> lock(ev->mutex);
        std::string joined;
        // TCP may merge or split the three pieces, so the chunks are joined before comparing and
        // their number is left open. Everything before the last entry must have status 0, which
        // also catches an end reported twice: the first of the two would fail here.
        for (size_t i = 0; i + 1 < ev->reads.size(); ++i) {
            EXPECT_EQ(0, ev->reads[i].first) << c.name;
            joined += ev->reads[i].second;
        }
        EXPECT_EQ(c.data, joined) << c.name;
        EXPECT_EQ(c.last, ev->reads.back().first) << c.name;
        EXPECT_TRUE(ev->reads.back().second.empty()) << c.name;
        EXPECT_EQ("hello", peer.Received().substr(0, 5)) << c.name;
    }
}

// ---- HTTP client ----

TEST_F(WinNetworkTest, HttpAnswers) {
    struct Case {
        const char* name;
        Script script;
        int err;
        int stage;
        std::string body;
    };
    const std::string hello = Response(200, "hello");
    const std::string ten = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const int kRecv = HttpClient::E_HTTP_STAGE_RECV;
    // The split case cuts two bytes into the blank line: in the "hello" response that line starts
    // at offset 34, so the first piece is 36 bytes and the second begins with CR LF. The pieces
    // "abc", "def" and "ghijKL" make 12 body bytes, of which the first 10 count. A body cut short
    // reports an error with no partial data, and a plain close gives a library code where a reset
    // passes libuv's through.
    const std::vector<Case> cases = {
        {"one piece", Reply({hello}), 0, 0, "hello"},
        {"head split inside its blank line",
         Reply({hello.substr(0, hello.find("\r\n\r\n") + 2),
                hello.substr(hello.find("\r\n\r\n") + 2)}),
         0, 0, "hello"},
        {"body of 10 in pieces, the rest dropped", Reply({ten + "abc", "def", "ghijKL"}), 0, 0,
         "abcdefghij"},
        {"closed after 4 of 10 body bytes", Reply({ten + "abcd"}), TARVIK_ERR_TCP_RECV_NO_DATA,
         kRecv, ""},
        {"closed without an answer", Ending(Script::E_CLOSE), TARVIK_ERR_TCP_RECV_NO_DATA, kRecv,
         ""},
        {"reset without an answer", Ending(Script::E_RESET), UV_ECONNRESET, kRecv, ""},
        {"404", Reply({Response(404, "")}), TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, kRecv, ""},
    };
    for (const Case& c : cases) {
        m_events = std::make_shared<Events>();
        Peer peer;
        ASSERT_TRUE(peer.Start("127.0.0.1", c.script)) << c.name;
        ASSERT_EQ(0, StartHttp(false, "127.0.0.1", peer.Port(), "")) << c.name;
        std::string body;
        std::pair<int, int> r = OneHttpResult(&body);
        EXPECT_EQ(c.err, r.first) << c.name;
        EXPECT_EQ(c.stage, r.second) << c.name;
        EXPECT_EQ(c.body, body) << c.name;
        // Closes the client before its peer, which is destroyed at the end of this pass.
        OnLoop([this] { Release(); });
    }
}

// The body goes out as bytes: zero, CR LF, LF and Ctrl-Z unchanged.
TEST_F(WinNetworkTest, PostSendsTheRequestByteForByte) {
    Peer peer;
    ASSERT_TRUE(peer.Start("127.0.0.1", Reply({Response(200, "ok")})));
    // The explicit length keeps the constructor from stopping at the zero byte. The literal is
    // split before "e" because a hex escape takes in every hex digit that follows, and "\x1ae"
    // would be one character.
    const std::string body(
        "a\0b\r\nc\nd\x1a"
        "e",
        10);
    ASSERT_EQ(0, StartHttp(true, "127.0.0.1", peer.Port(), body));
    std::string answer;
    EXPECT_EQ(std::make_pair(0, 0), OneHttpResult(&answer));
    EXPECT_EQ("ok", answer);
    HttpRequest request;
    request.method = HttpRequest::E_HTTP_REQUEST_METHOD_POST;
    request.host = "h";
    request.path = "p";
    const std::vector<char> expected =
        HttpClient::BuildRequest(request, {body.begin(), body.end()});
    ASSERT_FALSE(expected.empty());
    // The peer stores the request before it sends its answer, so once the answer is in, the bytes
    // to compare are there.
    EXPECT_EQ(std::string(expected.begin(), expected.end()), peer.Received());
}

TEST_F(WinNetworkTest, RedirectGoesToTheLocation) {
    Peer target;
    // Started first because its port goes into the Location header. Its address differs from the
    // first peer's, so a client that reused the old host would not reach it.
    ASSERT_TRUE(target.Start("127.0.0.2", Reply({Response(200, "moved")})));
    Peer first;
    ASSERT_TRUE(first.Start(
        "127.0.0.1", Reply({"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:" +
                            std::to_string(target.Port()) + "/q\r\nContent-Length: 0\r\n\r\n"})));
    ASSERT_EQ(0, StartHttp(false, "127.0.0.1", first.Port(), ""));
    std::string body;
    EXPECT_EQ(std::make_pair(0, 0), OneHttpResult(&body));
    EXPECT_EQ("moved", body);
    EXPECT_EQ(0u, target.Received().find("GET /q HTTP/1.1\r\n"));
}

TEST_F(WinNetworkTest, HttpConnectFailures) {
    const uint16_t refused = FreePort("127.0.0.1");
    ASSERT_EQ(0, StartHttp(false, "127.0.0.1", refused, ""));
    std::string body;
    // The casts turn the enum constants into int; without them make_pair would give a pair type
    // that cannot be compared with the pair of ints.
    EXPECT_EQ(std::make_pair(static_cast<int>(UV_ECONNREFUSED),
                             static_cast<int>(HttpClient::E_HTTP_STAGE_CONNECT)),
              OneHttpResult(&body));

    // OneHttpResult accepts exactly one entry, so the second request needs a list without the
    // first one's result.
    m_events = std::make_shared<Events>();
    Blackhole hole;
    ASSERT_TRUE(hole.Start("127.0.0.3"));
    ASSERT_EQ(0, StartHttp(false, "127.0.0.3", hole.Port(), "", 300));
    EXPECT_EQ(std::make_pair(static_cast<int>(TARVIK_ERR_TIMER_TIMEOUT),
                             static_cast<int>(HttpClient::E_HTTP_STAGE_CONNECT)),
              OneHttpResult(&body));
}

// The numbers the Windows libuv gives for its names (the library only ever
// uses the names).
TEST(WinLibuvCodes, AreTheWindowsNumbers) {
    // Windows libuv numbers its codes itself instead of negating errno; on Linux UV_ECANCELED is
    // -125 and UV_EINVAL is -22. A number written down from one platform would not fit the other.
    EXPECT_EQ(-4081, UV_ECANCELED);
    EXPECT_EQ(-4095, UV_EOF);
    EXPECT_EQ(-4071, UV_EINVAL);
}

}  // namespace
}  // namespace tarvik
