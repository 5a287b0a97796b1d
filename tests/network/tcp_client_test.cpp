#include "network/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_helper.h"
#include "network/tcp_test_peers.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

using tcp_test::Blackhole;
using tcp_test::BoundSocket;
using tcp_test::FreePort;
using tcp_test::ScriptedPeer;

// ---- What the owner's callbacks saw ----------------------------------------

struct Events {
    // Guards all the fields below: callbacks write them on the loop thread and the test thread
    // reads them in its predicates.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> connects;
    std::vector<int> sends;
    std::vector<std::pair<int, std::string>> reads;
    int foreign_reads = 0;  // calls of a callback that must never run

    // The predicate runs with the mutex held, so it may read the vectors directly but must not
    // lock the mutex or call Record. The result is the predicate's value at the end: true returns
    // early, and false means that it did not hold when the time ran out, which is how tests show
    // that a callback did not come.
    template <typename Pred>
    bool WaitFor(Pred pred, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    }
    // Runs f under the mutex and then wakes the waiters, so a predicate sees the change as a
    // whole. f must not use Record or WaitFor itself, as the mutex is not recursive.
    template <typename F>
    void Record(F f) {
        std::lock_guard<std::mutex> lock(mutex);
        f();
        cond.notify_all();
    }
};

// Long enough for anything that happens on loopback, so only a fault waits it out.
constexpr int kGenerousMs = 10000;
// How long a test looks for a callback that must not come.
constexpr int kQuietMs = 400;

// ---- Fixture: one client on a ThreadHelper of the test's own ---------------

class TcpClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, m_worker.Init()); }
    // Also cleans up after a test that stopped at a failed assertion with its client still open.
    // The client goes first, on the loop thread, because it holds a pointer to m_worker.
    void TearDown() override {
        OnLoop([this]() {
            if (m_client) {
                m_client->Close();
                m_client.reset();
            }
        });
        EXPECT_EQ(0, m_worker.Uninit());
    }

    // Callers capture locals by reference and read them right afterwards, so they depend on Send
    // returning after f has run. A failed ASSERT here leaves just this helper, not the calling
    // test.
    void OnLoop(std::function<void()> f) {
        ASSERT_GT(m_worker.Send(std::move(f), __FILE__, __LINE__), 0);
    }

    // On the loop thread: a new client, initialised, connect started.
    int StartConnect(const std::string& ip, uint16_t port, int64_t timeout_ms,
                     TcpStatusCallback cb = nullptr) {
        if (m_client) {
            m_client->Close();
        }
        m_client.reset(new TcpClient(&m_worker));
        m_client->SetConnectTimeout(timeout_ms);
        EXPECT_EQ(0, m_client->Init());
        if (!cb) {
            cb = RecordConnect();
        }
        return m_client->Connect(ip, port, std::move(cb));
    }
    TcpStatusCallback RecordConnect() {
        auto ev = m_events;
        return [ev](int status) { ev->Record([&]() { ev->connects.push_back(status); }); };
    }
    TcpStatusCallback RecordSend() {
        auto ev = m_events;
        return [ev](int status) { ev->Record([&]() { ev->sends.push_back(status); }); };
    }
    TcpRecvCallback RecordRecv() {
        auto ev = m_events;
        return [ev](int status, const std::vector<char>& data) {
            ev->Record(
                [&]() { ev->reads.emplace_back(status, std::string(data.begin(), data.end())); });
        };
    }
    // A client connected to a peer of the test's own: the peer's end of the
    // connection, or -1. The listening socket goes into `*listen_fd`.
    int ConnectToPeer(int* listen_fd) {
        uint16_t port = 0;
        *listen_fd = BoundSocket("127.0.0.1", 4, &port);
        if (*listen_fd < 0) {
            return -1;
        }
        OnLoop([&]() { EXPECT_EQ(0, StartConnect("127.0.0.1", port, 5000)); });
        // A connect that failed leaves nothing to accept.
        if (!m_events->WaitFor([&]() { return m_events->connects == std::vector<int>{0}; },
                               kGenerousMs)) {
            ADD_FAILURE() << "the client did not connect";
            return -1;
        }
        return accept(*listen_fd, nullptr, nullptr);
    }
    int Status() {
        int status = -1;
        OnLoop([&]() { status = m_client ? m_client->GetStatus() : -1; });
        return status;
    }
    // On the loop thread: re-posts itself each pass until `ready` holds, then
    // closes the client. A message posted in pass N runs in pass N+1 ahead
    // of a result that a libuv callback posted during pass N, so the first
    // time `ready` holds, that result is still queued.
    void CloseWhen(std::function<bool()> ready) {
        if (!m_client) {
            return;
        }
        if (ready()) {
            m_client->Close();
            auto ev = m_events;
            ev->Record([&]() { m_closed_by_poller = true; });
            return;
        }
        m_worker.Post([this, ready]() { CloseWhen(ready); }, __FILE__, __LINE__);
    }

    ThreadHelper m_worker;
    // Created, used and freed on the loop thread; the test thread reaches it through OnLoop.
    std::unique_ptr<TcpClient> m_client;
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    bool m_closed_by_poller = false;  // guarded by m_events->mutex
};

// A peer that closes and resets the connection while the client writes:
// the write fails with an error code, and no SIGPIPE ends the process.
TEST_F(TcpClientTest, WriteToAClosedPeerFailsWithoutASignal) {
    int listen_fd = -1;
    const int fd = ConnectToPeer(&listen_fd);
    ASSERT_GE(fd, 0);
    // Closed before the client writes: the client's bytes then meet a
    // reset, and the writes after it a broken pipe.
    close(fd);
    // The first write still goes out; the reset it draws fails a later one.
    size_t failures = 0;
    for (size_t i = 0; i < 50 && failures < 3; ++i) {
        int refused = 0;
        OnLoop(
            [&]() { refused = m_client->Send(std::vector<char>(64 * 1024, 'w'), RecordSend()); });
        if (refused != 0) {
            ++failures;
            continue;
        }
        ASSERT_TRUE(m_events->WaitFor([&]() { return !m_events->sends.empty(); }, kGenerousMs));
        if (m_events->sends.back() != 0) {
            ++failures;
        }
        m_events->Record([&]() { m_events->sends.clear(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(failures, 3u);
    close(listen_fd);
}

#ifdef MORV_TEST_SEAMS
// A peer that sends its answer a byte at a time, each byte once the last
// was delivered: no read is ever queued when one runs, so the connection
// must hold no read id then, and none once the end of the stream has run.
// Holding the id of every read until Close() costs tens of bytes per byte.
TEST_F(TcpClientTest, ARunReadLeavesNoIdBehind) {
    constexpr size_t kBytes = 200;
    int listen_fd = -1;
    const int fd = ConnectToPeer(&listen_fd);
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Each byte its own segment, without waiting for an acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto ev = m_events;
    std::vector<size_t> held;  // ids held as each read ran; guarded by ev->mutex
    OnLoop([&]() {
        EXPECT_EQ(0, m_client->Recv([this, ev, &held](int status, const std::vector<char>& data) {
            const size_t ids = m_client->RecvIdCountForTest();
            ev->Record([&]() {
                ev->reads.emplace_back(status, std::string(data.begin(), data.end()));
                held.push_back(ids);
            });
        }));
    });
    for (size_t i = 0; i < kBytes; ++i) {
        ASSERT_EQ(1, send(fd, "b", 1, MSG_NOSIGNAL));
        ASSERT_TRUE(ev->WaitFor([&]() { return ev->reads.size() > i; }, kGenerousMs)) << i;
    }
    close(fd);
    ASSERT_TRUE(ev->WaitFor([&]() { return ev->reads.size() > kBytes; }, kGenerousMs));
    size_t after_end = 1;
    OnLoop([&]() { after_end = m_client->RecvIdCountForTest(); });
    EXPECT_EQ(0u, after_end);
    std::lock_guard<std::mutex> lock(ev->mutex);
    EXPECT_EQ(UV_EOF, ev->reads.back().first);
    EXPECT_EQ(std::vector<size_t>(kBytes + 1, 0), held);
    close(listen_fd);
}
#endif

// ---- Synchronous refusals ---------------------------------------------------

TEST_F(TcpClientTest, ConnectParsesOnlyNumericAddresses) {
    struct Case {
        const char* ip;
        int ret;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, TcpClient::E_TCP_CLIENT_CONNECTING},
        {"::1", 0, TcpClient::E_TCP_CLIENT_CONNECTING},
        {"localhost", UV_EINVAL, TcpClient::E_TCP_CLIENT_INITED},
        {"127.0.0", UV_EINVAL, TcpClient::E_TCP_CLIENT_INITED},
        {"", UV_EINVAL, TcpClient::E_TCP_CLIENT_INITED},
        {"[::1]", UV_EINVAL, TcpClient::E_TCP_CLIENT_INITED},
    };
    for (const auto& c : cases) {
        // The IPv4 port serves the IPv6 case as well, since the outcome of the connect does not
        // matter: the client is closed before the loop can report it.
        uint16_t port = FreePort("127.0.0.1");
        OnLoop([&]() {
            EXPECT_EQ(c.ret, StartConnect(c.ip, port, -1)) << c.ip;
            // A refused address must leave the client initialised, as it was before Connect, while
            // an accepted one moves it to connecting.
            EXPECT_EQ(c.status, m_client->GetStatus()) << c.ip;
            m_client->Close();
            m_client.reset();
        });
    }
    // One wait covers all six cases: neither a refused call nor a connect that was closed at once
    // may run the callback.
    EXPECT_FALSE(m_events->WaitFor([&]() { return !m_events->connects.empty(); }, kQuietMs));
}

TEST_F(TcpClientTest, OperationsOutsideTheirStateAreRefused) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start("127.0.0.1", {}));
    OnLoop([&]() {
        m_client.reset(new TcpClient(&m_worker));
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CREATED,
                  m_client->Connect("127.0.0.1", peer.Port(), RecordConnect()));
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Send({'x'}, RecordSend()));
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Recv(RecordRecv()));
        EXPECT_EQ(0, m_client->Init());
        // Repeating Init is accepted as long as no connect has started; once one has, the same
        // call is refused below.
        EXPECT_EQ(0, m_client->Init());
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Send({'x'}, RecordSend()));
        // The one Connect of four in this test that is accepted, which is why a single 0 is
        // expected in connects at the end.
        EXPECT_EQ(0, m_client->Connect("127.0.0.1", peer.Port(), RecordConnect()));
        EXPECT_EQ(TARVIK_ERR_TCP_CREATE_TWICE, m_client->Init());
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CREATED,
                  m_client->Connect("127.0.0.1", peer.Port(), RecordConnect()));
        // A started connect is not enough for Send; the state has to be connected.
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Send({'x'}, RecordSend()));
    });
    ASSERT_TRUE(m_events->WaitFor([&]() { return !m_events->connects.empty(); }, kGenerousMs));
    OnLoop([&]() {
        // Now that the client is connected, the empty data itself is the reason for the refusal,
        // and no send result follows.
        EXPECT_EQ(TARVIK_ERR_TCP_SEND_EMPTY, m_client->Send({}, RecordSend()));
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CREATED,
                  m_client->Connect("127.0.0.1", peer.Port(), RecordConnect()));
        m_client->Close();
        m_client->Close();  // the second does nothing
        // Closing ends on a later pass of the loop: inside the same call the state is still
        // closing, and the separate message sent by Status below finds it closed.
        EXPECT_EQ(TcpClient::E_TCP_CLIENT_CLOSING, m_client->GetStatus());
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Send({'x'}, RecordSend()));
    });
    EXPECT_EQ(TcpClient::E_TCP_CLIENT_CLOSED, Status());
    std::lock_guard<std::mutex> lock(m_events->mutex);
    EXPECT_EQ(std::vector<int>{0}, m_events->connects);
    EXPECT_TRUE(m_events->sends.empty());
}

// ---- Connect outcomes --------------------------------------------------------

TEST_F(TcpClientTest, RefusedConnectReportsOnceWithoutTimeout) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        m_events = std::make_shared<Events>();
        uint16_t port = FreePort(ip);
        OnLoop([&]() { EXPECT_EQ(0, StartConnect(ip, port, 300)); });
        ASSERT_TRUE(m_events->WaitFor([&]() { return !m_events->connects.empty(); }, kGenerousMs))
            << ip;
        // Past the time-out: the timer was stopped, nothing else arrives.
        EXPECT_FALSE(m_events->WaitFor([&]() { return m_events->connects.size() > 1; }, 700));
        EXPECT_EQ(std::vector<int>{UV_ECONNREFUSED}, m_events->connects) << ip;
        EXPECT_EQ(TcpClient::E_TCP_CLIENT_CONNECT_FAILED, Status());
        // The failed client is left open here; StartConnect closes it in the next round and
        // TearDown after the last.
        OnLoop([&]() {
            EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Send({'x'}, RecordSend()));
        });
    }
}

TEST_F(TcpClientTest, UnansweredConnectTimesOutOnce) {
    Blackhole hole;
    ASSERT_TRUE(hole.Start("127.0.0.1"));
    OnLoop([&]() { EXPECT_EQ(0, StartConnect("127.0.0.1", hole.Port(), 300)); });
    ASSERT_TRUE(m_events->WaitFor([&]() { return !m_events->connects.empty(); }, kGenerousMs));
    // Waits 800 ms against a time-out of 300 ms, so a timer that went on firing would show up as a
    // second result.
    EXPECT_FALSE(m_events->WaitFor([&]() { return m_events->connects.size() > 1; }, 2 * kQuietMs));
    EXPECT_EQ(std::vector<int>{TARVIK_ERR_TIMER_TIMEOUT}, m_events->connects);
    OnLoop([&]() {
        EXPECT_EQ(TcpClient::E_TCP_CLIENT_CONNECT_FAILED, m_client->GetStatus());
        // The state test comes before the empty-data test.
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Send({}, RecordSend()));
        EXPECT_EQ(TARVIK_ERR_TCP_NOT_CONNECTED, m_client->Recv(RecordRecv()));
    });
    // The connect completes after all (the SYN is retransmitted once the
    // queue has room); the owner still has its one result and the client
    // stays failed until Close.
    ASSERT_TRUE(hole.OpenAndAcceptNext(kGenerousMs));
    EXPECT_FALSE(m_events->WaitFor([&]() { return m_events->connects.size() > 1; }, kQuietMs));
    EXPECT_EQ(std::vector<int>{TARVIK_ERR_TIMER_TIMEOUT}, m_events->connects);
    EXPECT_EQ(TcpClient::E_TCP_CLIENT_CONNECT_FAILED, Status());
}

// ---- Data --------------------------------------------------------------------

TEST_F(TcpClientTest, ReadsArriveInOrderThenEndOfStream) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        m_events = std::make_shared<Events>();
        ScriptedPeer peer;
        ScriptedPeer::Script script;
        // Five is the length of the "hello" sent below, so the peer starts its pieces after the
        // client's write has arrived.
        script.read_first = 5;
        script.pieces = {"abc", "defg", "hij"};
        ASSERT_TRUE(peer.Start(ip, script));
        auto ev = m_events;
        OnLoop([&]() {
            EXPECT_EQ(0, StartConnect(ip, peer.Port(), 5000, [this, ev](int status) {
                          ev->Record([&]() { ev->connects.push_back(status); });
                          if (status != 0) {
                              return;
                          }
                          EXPECT_EQ(0, m_client->Send({'h', 'e', 'l', 'l', 'o'}, RecordSend()));
                          EXPECT_EQ(0, m_client->Recv(RecordRecv()));
                          // A second Recv keeps the first callback.
                          EXPECT_EQ(0, m_client->Recv([ev](int, const std::vector<char>&) {
                              ev->Record([&]() { ++ev->foreign_reads; });
                          }));
                      }));
        });
        // A non-zero status marks the end of the reads, whether by end of stream or by an error;
        // which one it was is checked below.
        ASSERT_TRUE(m_events->WaitFor(
            [&]() { return !ev->reads.empty() && ev->reads.back().first != 0; }, kGenerousMs))
            << ip;
        // Data reported after the end would put an entry with status 0 at the back again.
        EXPECT_FALSE(m_events->WaitFor([&]() { return ev->reads.back().first == 0; }, kQuietMs));

        {
            std::lock_guard<std::mutex> lock(ev->mutex);
            EXPECT_EQ(std::vector<int>{0}, ev->connects);
            EXPECT_EQ(std::vector<int>{0}, ev->sends);
            EXPECT_EQ(0, ev->foreign_reads);
            ASSERT_GE(ev->reads.size(), 2u);
            std::string joined;
            // TCP keeps the order of bytes but not the borders of the pieces, so "abc" and "defg"
            // may come as one read. The test therefore joins all entries but the last and compares
            // the text, not the number of reads.
            for (size_t i = 0; i + 1 < ev->reads.size(); ++i) {
                EXPECT_EQ(0, ev->reads[i].first);
                EXPECT_FALSE(ev->reads[i].second.empty());
                joined += ev->reads[i].second;
            }
            EXPECT_EQ("abcdefghij", joined);
            EXPECT_EQ(UV_EOF, ev->reads.back().first);
            EXPECT_TRUE(ev->reads.back().second.empty());
        }
        EXPECT_EQ(TcpClient::E_TCP_CLIENT_RECV_OVER, Status());
        OnLoop([&]() {
            m_client->Close();
            m_client.reset();
        });
        // No polling is needed: the peer recorded these five bytes before it sent the first piece,
        // and the client has already seen all the pieces.
        EXPECT_EQ("hello", peer.Received().substr(0, 5));
    }
}

// The caller's bytes are copied: the vector may go away right after Send.
TEST_F(TcpClientTest, SendCopiesTheBytes) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start("127.0.0.1", {}));
    OnLoop([&]() {
        EXPECT_EQ(0, StartConnect("127.0.0.1", peer.Port(), 5000, [this](int status) {
                      ASSERT_EQ(0, status);
                      auto bytes = std::make_unique<std::vector<char>>(100000, 'z');
                      EXPECT_EQ(0, m_client->Send(*bytes, RecordSend()));
                      // Frees the source while still inside the connect callback, so a write that
                      // referred to it later would send from freed memory.
                      bytes.reset();
                  }));
    });
    ASSERT_TRUE(m_events->WaitFor([&]() { return !m_events->sends.empty(); }, kGenerousMs));
    EXPECT_EQ(std::vector<int>{0}, m_events->sends);
    OnLoop([&]() {
        m_client->Close();
        m_client.reset();
    });
    // The peer records what it read once it sees the close.
    for (int i = 0; i < 500 && peer.Received().size() < 100000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::string(100000, 'z'), peer.Received());
}

// Shared buffers go out in order as one write, null and empty ones skipped;
// the caller lets go of them at once and the client holds them until the
// write is done, then lets go too.
TEST_F(TcpClientTest, SendBuffersWritesSharedPiecesInOrder) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start("127.0.0.1", {}));
    const std::string head = "head\r\n";
    const std::string body(3 * 1024 * 1024, 'b');  // more than one write call takes
    // Weak references watch the buffers without keeping them alive.
    std::vector<std::weak_ptr<const std::vector<char>>> held;
    OnLoop([&]() {
        EXPECT_EQ(0, StartConnect("127.0.0.1", peer.Port(), 5000, [&, this](int status) {
                      ASSERT_EQ(0, status);
                      // A list with nothing but null and empty pieces counts as no data. It is
                      // refused by the return value alone, so the single 0 in sends below belongs
                      // to the second call.
                      EXPECT_EQ(TARVIK_ERR_TCP_SEND_EMPTY,
                                m_client->SendBuffers(
                                    {nullptr, std::make_shared<const std::vector<char>>()},
                                    RecordSend()));
                      // Two of the five pieces are skipped, leaving 6 + 3145728 + 2 = 3145736
                      // bytes for the peer.
                      std::vector<tarvik::SharedBytes> pieces = {
                          std::make_shared<const std::vector<char>>(head.begin(), head.end()),
                          nullptr, std::make_shared<const std::vector<char>>(),
                          std::make_shared<const std::vector<char>>(body.begin(), body.end()),
                          std::make_shared<const std::vector<char>>(2, '!')};
                      for (const auto& p : pieces) {
                          held.push_back(p);
                      }
                      // Moving the vector gives up the test's last strong references, so from here
                      // on the client alone decides how long the buffers live.
                      EXPECT_EQ(0, m_client->SendBuffers(std::move(pieces), RecordSend()));
                  }));
    });
    ASSERT_TRUE(m_events->WaitFor([&]() { return !m_events->sends.empty(); }, kGenerousMs));
    EXPECT_EQ(std::vector<int>{0}, m_events->sends);
    OnLoop([&]() {
        // The wait above can wake while the send callback is still running. Checking in a new loop
        // message makes sure that it has returned and that the client had its chance to release
        // the buffers.
        for (const auto& h : held) {
            EXPECT_TRUE(h.expired());
        }
        m_client->Close();
        m_client.reset();
    });
    const std::string expected = head + body + "!!";
    for (int i = 0; i < 500 && peer.Received().size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Compared as a bool so that a failure prints the received size and not 3 MiB of text.
    EXPECT_TRUE(peer.Received() == expected) << peer.Received().size();
}

// ---- Close -------------------------------------------------------------------

// A result already posted but not yet run is withdrawn by Close.
TEST_F(TcpClientTest, CloseWithdrawsAPostedResult) {
    enum Stage { kConnect, kSend, kRecv };
    for (Stage stage : {kConnect, kSend, kRecv}) {
        m_events = std::make_shared<Events>();
        // Has to be cleared for each round, or the wait below would succeed at once on the value
        // left by the previous stage.
        m_closed_by_poller = false;
        ScriptedPeer peer;
        ScriptedPeer::Script script;
        script.pieces = {"abc"};
        // Keeps the stream open, so the one read result in play is the one for "abc".
        script.end_stream = false;
        ASSERT_TRUE(peer.Start("127.0.0.1", script));
        auto ev = m_events;
        OnLoop([&]() {
            if (stage == kConnect) {
                EXPECT_EQ(0, StartConnect("127.0.0.1", peer.Port(), 5000));
                // The client is connected as soon as the state says so, but its result is still
                // queued; closing at this moment must keep the callback from running.
                CloseWhen([this]() {
                    return m_client->GetStatus() == TcpClient::E_TCP_CLIENT_CONNECTED;
                });
                return;
            }
            EXPECT_EQ(0,
                      StartConnect("127.0.0.1", peer.Port(), 5000, [this, ev, stage](int status) {
                          ev->Record([&]() { ev->connects.push_back(status); });
                          ASSERT_EQ(0, status);
                          if (stage == kSend) {
                              EXPECT_EQ(0, m_client->Send({'x'}, RecordSend()));
                              // Polling starts inside the connect callback, so the connect result
                              // has been delivered and just the send or read result is left to
                              // withdraw.
                              CloseWhen([this]() {
                                  return m_client->GetStatus() == TcpClient::E_TCP_CLIENT_SEND_OVER;
                              });
                          } else {
                              EXPECT_EQ(0, m_client->Recv(RecordRecv()));
                              CloseWhen([this]() {
                                  return m_client->GetStatus() == TcpClient::E_TCP_CLIENT_RECV_OVER;
                              });
                          }
                      }));
        });
        ASSERT_TRUE(ev->WaitFor([&]() { return m_closed_by_poller; }, kGenerousMs)) << stage;
        EXPECT_FALSE(
            ev->WaitFor([&]() { return ev->sends.size() + ev->reads.size() > 0; }, kQuietMs));
        {
            std::lock_guard<std::mutex> lock(ev->mutex);
            // The withdrawn result is the connect in the first stage, so nothing is recorded; in
            // the other two the connect had already reported 0.
            EXPECT_EQ(stage == kConnect ? std::vector<int>{} : std::vector<int>{0}, ev->connects)
                << stage;
            EXPECT_TRUE(ev->sends.empty()) << stage;
            EXPECT_TRUE(ev->reads.empty()) << stage;
        }
        EXPECT_EQ(TcpClient::E_TCP_CLIENT_CLOSED, Status());
        OnLoop([&]() { m_client.reset(); });
    }
}

// Close, Close and delete, or only delete in the call that started the
// connect: the connect is cancelled, the timer stopped, nothing is delivered
// and nothing touches the freed client.
TEST_F(TcpClientTest, CloseBeforeTheConnectResult) {
    enum Peer { kRefusing, kSilent, kListening };
    enum Mode { kClose, kCloseAndDelete, kDeleteOnly };
    for (Peer kind : {kRefusing, kSilent, kListening}) {
        for (Mode mode : {kClose, kCloseAndDelete, kDeleteOnly}) {
            m_events = std::make_shared<Events>();
            // Both peers exist in each of the nine rounds, and the ones that are not started have
            // no descriptor or thread to clean up.
            Blackhole hole;
            ScriptedPeer peer;
            uint16_t port = 0;
            if (kind == kRefusing) {
                port = FreePort("127.0.0.1");
            } else if (kind == kSilent) {
                ASSERT_TRUE(hole.Start("127.0.0.1"));
                port = hole.Port();
            } else {
                ASSERT_TRUE(peer.Start("127.0.0.1", {}));
                port = peer.Port();
            }
            OnLoop([&]() {
                // Connect and the close or delete share one loop message, so the loop cannot
                // deliver a connect result in between, not even an immediate refusal.
                EXPECT_EQ(0, StartConnect("127.0.0.1", port, 200));
                if (mode != kDeleteOnly) {
                    m_client->Close();
                }
                if (mode != kClose) {
                    m_client.reset();
                }
            });
            // Past the time-out, so a timer left running would have fired.
            EXPECT_FALSE(
                m_events->WaitFor([&]() { return !m_events->connects.empty(); }, 2 * kQuietMs))
                << kind << mode;
            // In the other two modes the client is gone and Status would give -1.
            if (mode == kClose) {
                EXPECT_EQ(TcpClient::E_TCP_CLIENT_CLOSED, Status());
            }
            OnLoop([&]() { m_client.reset(); });
        }
    }
}

// The owner's callback closes and deletes the client: nothing follows.
TEST_F(TcpClientTest, CloseAndDeleteInsideTheCallback) {
    enum Where { kRefusedConnect, kConnected, kFirstRead };
    for (Where where : {kRefusedConnect, kConnected, kFirstRead}) {
        m_events = std::make_shared<Events>();
        ScriptedPeer peer;
        ScriptedPeer::Script script;
        script.pieces = {"abc", "def", "ghi"};
        script.gap_ms = 100;
        uint16_t port = FreePort("127.0.0.1");
        if (where != kRefusedConnect) {
            ASSERT_TRUE(peer.Start("127.0.0.1", script));
            port = peer.Port();
        }
        auto ev = m_events;
        // Frees the client from within its own callback, so the callers below do nothing with
        // m_client afterwards.
        auto close_and_delete = [this]() {
            m_client->Close();
            m_client.reset();
        };
        OnLoop([&]() {
            EXPECT_EQ(
                0, StartConnect("127.0.0.1", port, 5000, [=](int status) {
                    // Recorded before the delete, so the waiting test thread sees the result even
                    // though the client is gone a moment later.
                    ev->Record([&]() { ev->connects.push_back(status); });
                    if (where != kFirstRead) {
                        close_and_delete();
                        return;
                    }
                    EXPECT_EQ(0, m_client->Recv([=](int status, const std::vector<char>& data) {
                        ev->Record([&]() {
                            ev->reads.emplace_back(status, std::string(data.begin(), data.end()));
                        });
                        close_and_delete();
                    }));
                }));
        });
        ASSERT_TRUE(m_events->WaitFor(
            [&]() { return where == kFirstRead ? !ev->reads.empty() : !ev->connects.empty(); },
            kGenerousMs));
        // The peer goes on sending for a while; none of it reaches anybody.
        EXPECT_FALSE(m_events->WaitFor(
            [&]() { return ev->connects.size() > 1 || ev->reads.size() > 1; }, 3 * kQuietMs));
        std::lock_guard<std::mutex> lock(ev->mutex);
        EXPECT_EQ(std::vector<int>{where == kRefusedConnect ? UV_ECONNREFUSED : 0}, ev->connects);
        if (where == kFirstRead) {
            ASSERT_EQ(1u, ev->reads.size());
            EXPECT_EQ(0, ev->reads[0].first);
            EXPECT_EQ("abc", ev->reads[0].second);
        }
    }
}

// A write that cannot complete (the peer never reads) is cancelled by Close;
// its record is freed by the late completion even after the client is gone.
TEST_F(TcpClientTest, CloseWithAWriteInFlight) {
    for (bool destroy : {false, true}) {
        m_events = std::make_shared<Events>();
        uint16_t port = 0;
        // The kernel completes the handshake for a queued connection, so the connect succeeds
        // although no one accepts it, and the data stops once the socket buffers are full.
        int listen_fd = BoundSocket("127.0.0.1", 8, &port);  // never accepts, never reads
        ASSERT_GE(listen_fd, 0);
        auto ev = m_events;
        OnLoop([&]() {
            EXPECT_EQ(0, StartConnect("127.0.0.1", port, 5000, [this, ev, destroy](int status) {
                          ev->Record([&]() { ev->connects.push_back(status); });
                          ASSERT_EQ(0, status);
                          // More than loopback's socket buffers hold.
                          EXPECT_EQ(0,
                                    m_client->Send(std::vector<char>(64 << 20, 'w'), RecordSend()));
                          // 64 << 20 is 67108864 bytes, too many to be written at once, so the
                          // write is still pending when Close is called below.
                          EXPECT_EQ(TcpClient::E_TCP_CLIENT_SENDING, m_client->GetStatus());
                          m_client->Close();
                          if (destroy) {
                              m_client.reset();
                          }
                      }));
        });
        ASSERT_TRUE(m_events->WaitFor([&]() { return !ev->connects.empty(); }, kGenerousMs));
        // The cancelled write must not reach the owner's callback, not even as an error.
        EXPECT_FALSE(m_events->WaitFor([&]() { return !ev->sends.empty(); }, kQuietMs));
        if (!destroy) {
            EXPECT_EQ(TcpClient::E_TCP_CLIENT_CLOSED, Status());
        }
        // Does nothing when the callback has already deleted the client.
        OnLoop([&]() { m_client.reset(); });
        close(listen_fd);
    }
}

}  // namespace
}  // namespace tarvik
