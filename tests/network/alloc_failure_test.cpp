// TcpClient, DNSParser and HttpClient when an allocation fails at any point
// of an event: the n-th allocation after the call that starts it throws, for
// every n the event has. Each run must end with exactly one result (the real
// one or a failure code) or a synchronous failure and none, never a result
// after Close()/Cancel(), and nothing left on the loop.
#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/thread_helper.h"
#include "network/dns_parser.h"
#include "network/http_client.h"
#include "network/tcp_client.h"
#include "network/tcp_test_peers.h"
#include "support/failing_new.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

using morv_test::ExemptScope;
using tcp_test::Blackhole;
using tcp_test::ScriptedPeer;

// Long enough for anything on loopback, so only a lost result waits it out.
constexpr int kWaitMs = 10000;
// A safety stop for a sweep; every event here allocates far less.
constexpr long kMaxSweep = 300;
constexpr int kOwnerAlive = 0x5eed;

// What an owner's callbacks saw. Filled on the loop thread while
// allocations may fail, so its own allocations are exempt.
struct Seen {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> codes;
    std::string data;
    bool closed = false;
    int late = 0;  // results after the owner closed

    void Add(int code, const std::string& bytes = std::string()) {
        ExemptScope exempt;
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            ++late;
        }
        codes.push_back(code);
        data += bytes;
        cond.notify_all();
    }
    void MarkClosed() {
        ExemptScope exempt;
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        cond.notify_all();
    }
    template <typename Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return pred(*this); });
    }
};

class AllocFailureTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, m_worker.Init()); }
    void TearDown() override {
        morv_test::Disarm();
        EXPECT_EQ(0, m_worker.Uninit());
    }

    void OnLoop(std::function<void()> f) {
        ASSERT_GT(m_worker.Send(std::move(f), __FILE__, __LINE__), 0);
    }
    // On the loop: runs `step` once each pass until it returns true. A
    // message posted in one pass runs ahead of a result that a libuv
    // callback posts in the same pass, so a step can act between the two.
    template <typename Step>
    void EachPass(Step step) {
        ExemptScope exempt;
        if (!step()) {
            m_worker.Post([this, step] { EachPass(step); }, __FILE__, __LINE__);
        }
    }
    // Two more passes of the loop: whatever was queued has run.
    void Settle() {
        OnLoop([] {});
        OnLoop([] {});
    }
    // Handles on the loop apart from the ThreadHelper's own wake-up.
    int OtherHandles() {
        int count = 0;
        OnLoop([&] {
            uv_walk(
                m_worker.GetLoop(),
                [](uv_handle_t* handle, void* arg) {
                    if (handle->type != UV_ASYNC) {
                        ++*static_cast<int*>(arg);
                    }
                },
                &count);
        });
        return count;
    }
    bool LoopIsClear() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (OtherHandles() != 0) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            Settle();
        }
        return true;
    }

    // Closes and deletes `owner` on the loop when it is still there, then
    // checks that no result came after and that nothing is left queued.
    template <typename Owner>
    void EndOwner(Owner*& owner, const Seen& seen) {
        OnLoop([&] {
            if (owner != nullptr) {
                owner->client.Close();
                delete owner;
                owner = nullptr;
            }
        });
        Settle();
        EXPECT_EQ(0, seen.late);
        EXPECT_TRUE(LoopIsClear());
    }

    // Runs `once(n)` for n = 1, 2, ... until a run in which nothing failed:
    // the event needed fewer than n allocations. That last run is checked too.
    template <typename Once>
    void Sweep(Once once) {
        const ::testing::TestResult* result =
            ::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (long n = 1; n <= kMaxSweep; ++n) {
            const int parts = result->total_part_count();
            once(n);
            morv_test::Disarm();
            bool fatal = false;
            for (int i = parts; i < result->total_part_count(); ++i) {
                fatal = fatal || result->GetTestPartResult(i).fatally_failed();
            }
            if (fatal) {
                return;
            }
            if (!morv_test::AllocationFailed()) {
                // Some allocation must have been swept, or the arming point is wrong.
                EXPECT_GT(n, 1);
                return;
            }
        }
        ADD_FAILURE() << "the sweep did not end";
    }

    // Runs at the end of a run, also one that an assertion ended early.
    struct AtExit {
        std::function<void()> f;
        ~AtExit() { f(); }
    };

    ThreadHelper m_worker;
    // Everything the test thread does is bookkeeping: only the loop and
    // libuv's pool run the code under test.
    ExemptScope m_test_thread_exempt;
};

// ---- TcpClient ---------------------------------------------------------------

enum TcpEvent { E_EV_CONNECT, E_EV_CONNECT_TIMEOUT, E_EV_WRITE, E_EV_READ };

// The client and what its callbacks read of their owner: a callback that ran
// after the owner was deleted reads freed memory (ASan reports it).
struct TcpOwner {
    explicit TcpOwner(ThreadHelper* thread) : client(thread) {}
    TcpClient client;
    int alive = kOwnerAlive;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    TcpStatusCallback OnStatus() {
        TcpOwner* self = this;
        std::shared_ptr<Seen> s = seen;
        return [self, s](int status) { s->Add(self->alive == kOwnerAlive ? status : -99999); };
    }
    TcpRecvCallback OnRecv() {
        TcpOwner* self = this;
        std::shared_ptr<Seen> s = seen;
        return [self, s](int status, const std::vector<char>& data) {
            s->Add(self->alive == kOwnerAlive ? status : -99999,
                   std::string(data.begin(), data.end()));
        };
    }
};

class TcpClientAllocTest : public AllocFailureTest {
  protected:
    // One run: `event` with the n-th allocation after its start failing;
    // with `close_queued` the owner closes and deletes the client as soon as
    // the result is queued, before it runs.
    void RunOnce(TcpEvent event, bool close_queued, long n) {
        SCOPED_TRACE(::testing::Message()
                     << "event " << event << " close " << close_queued << " n " << n);
        ScriptedPeer peer;
        Blackhole hole;
        ScriptedPeer::Script script;
        script.gap_ms = 0;
        script.end_stream = false;
        if (event == E_EV_WRITE) {
            script.read_first = 4;
        } else if (event == E_EV_READ) {
            script.pieces = {"hello"};
            script.end_stream = true;
        }
        uint16_t port = 0;
        if (event == E_EV_CONNECT_TIMEOUT) {
            ASSERT_TRUE(hole.Start("127.0.0.1"));
            port = hole.Port();
        } else {
            ASSERT_TRUE(peer.Start("127.0.0.1", script));
            port = peer.Port();
        }

        TcpOwner*& owner = m_owner;
        AtExit cleanup{[this] {
            morv_test::Disarm();
            OnLoop([this] {
                if (m_owner != nullptr) {
                    m_owner->client.Close();
                    delete m_owner;
                    m_owner = nullptr;
                }
            });
        }};
        OnLoop([&] {
            owner = new TcpOwner(&m_worker);
            owner->client.SetConnectTimeout(event == E_EV_CONNECT_TIMEOUT ? 50 : -1);
            ASSERT_EQ(0, owner->client.Init());
        });
        std::shared_ptr<Seen> seen = owner->seen;
        if (event == E_EV_WRITE || event == E_EV_READ) {
            OnLoop(
                [&] { ASSERT_EQ(0, owner->client.Connect("127.0.0.1", port, owner->OnStatus())); });
            ASSERT_TRUE(seen->WaitFor([](const Seen& s) { return !s.codes.empty(); }));
            ASSERT_EQ(std::vector<int>{0}, seen->codes);
            seen->codes.clear();
        }

        bool threw = false;
        int ret = 0;
        int waiting = TcpClient::E_TCP_CLIENT_NONE;
        OnLoop([&] {
            morv_test::FailNthAllocation(n);
            try {
                switch (event) {
                    case E_EV_CONNECT:
                    case E_EV_CONNECT_TIMEOUT:
                        ret = owner->client.Connect("127.0.0.1", port, owner->OnStatus());
                        waiting = TcpClient::E_TCP_CLIENT_CONNECTING;
                        break;
                    case E_EV_WRITE:
                        ret = owner->client.Send(std::vector<char>{'p', 'i', 'n', 'g'},
                                                 owner->OnStatus());
                        waiting = TcpClient::E_TCP_CLIENT_SENDING;
                        break;
                    case E_EV_READ:
                        ret = owner->client.Recv(owner->OnRecv());
                        waiting = TcpClient::E_TCP_CLIENT_RECEIVING;
                        break;
                }
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (close_queued && !threw && ret == 0) {
                EachPass([this, waiting] {
                    if (m_owner == nullptr) {
                        return true;
                    }
                    if (m_owner->client.GetStatus() == waiting) {
                        return false;
                    }
                    std::shared_ptr<Seen> s = m_owner->seen;
                    m_owner->client.Close();
                    delete m_owner;
                    m_owner = nullptr;
                    s->MarkClosed();
                    return true;
                });
            }
        });
        ASSERT_EQ(0, ret);

        if (threw) {
            // A start that ran out of memory promised nothing.
            Settle();
            morv_test::Disarm();
        } else if (close_queued) {
            ASSERT_TRUE(seen->WaitFor([](const Seen& s) { return s.closed; }));
            Settle();
            morv_test::Disarm();
            EXPECT_TRUE(seen->codes.empty());
        } else {
            // Waits for the end: one status, or a read result other than data.
            ASSERT_TRUE(seen->WaitFor([event](const Seen& s) {
                return event == E_EV_READ ? !s.codes.empty() && s.codes.back() != 0
                                          : !s.codes.empty();
            }));
            Settle();
            morv_test::Disarm();
            std::lock_guard<std::mutex> lock(seen->mutex);
            if (event == E_EV_READ) {
                // All of the bytes and the end of the stream, or a failed stream.
                const int end = seen->codes.back();
                EXPECT_TRUE(end == UV_EOF || end == TARVIK_ERR_OUT_OF_MEMORY) << end;
                for (size_t i = 0; i + 1 < seen->codes.size(); ++i) {
                    EXPECT_EQ(0, seen->codes[i]);
                }
                if (end == UV_EOF) {
                    EXPECT_EQ("hello", seen->data);
                }
            } else {
                const int expected = event == E_EV_CONNECT_TIMEOUT ? TARVIK_ERR_TIMER_TIMEOUT : 0;
                EXPECT_EQ(std::vector<int>{expected}, seen->codes);
            }
        }
        if (threw) {
            EXPECT_TRUE(seen->codes.empty());
        }
        EXPECT_EQ(0, seen->late);
        EndOwner(owner, *seen);
    }

    TcpOwner* m_owner = nullptr;
};

TEST_F(TcpClientAllocTest, EveryEventEndsOnceWhateverAllocationFails) {
    struct Case {
        const char* name;
        TcpEvent event;
        bool close_queued;
    };
    const Case cases[] = {
        {"connect result", E_EV_CONNECT, false},
        {"connect result closed while queued", E_EV_CONNECT, true},
        {"connect time-out", E_EV_CONNECT_TIMEOUT, false},
        {"connect time-out closed while queued", E_EV_CONNECT_TIMEOUT, true},
        {"write result", E_EV_WRITE, false},
        {"write result closed while queued", E_EV_WRITE, true},
        {"read and end of stream", E_EV_READ, false},
        {"read closed while queued", E_EV_READ, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sweep([&](long n) { RunOnce(c.event, c.close_queued, n); });
    }
}

// ---- DNSParser ---------------------------------------------------------------

class DNSParserAllocTest : public AllocFailureTest {
  protected:
    void RunOnce(bool cancel_queued, long n) {
        SCOPED_TRACE(::testing::Message() << "cancel " << cancel_queued << " n " << n);
        std::shared_ptr<Seen> seen = std::make_shared<Seen>();
        std::shared_ptr<std::vector<std::string>> ipv4 =
            std::make_shared<std::vector<std::string>>();
        std::unique_ptr<DNSParser>& parser = m_parser;
        AtExit cleanup{[this] {
            morv_test::Disarm();
            OnLoop([this] { m_parser.reset(); });
        }};
        bool threw = false;
        int ret = 0;
        OnLoop([&] {
            parser.reset(new DNSParser(&m_worker));
            morv_test::FailNthAllocation(n);
            try {
                ret = parser->Resolve(
                    "localhost",
                    [seen, ipv4](const std::string& host, const std::vector<std::string>& v4,
                                 const std::vector<std::string>& v6, int code) {
                        ExemptScope exempt;
                        EXPECT_EQ("localhost", host);
                        if (code != 0) {
                            EXPECT_TRUE(v4.empty() && v6.empty());
                        }
                        *ipv4 = v4;
                        seen->Add(code);
                    });
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (cancel_queued && !threw && ret == 0) {
                EachPass([this, seen] {
                    if (!m_parser) {
                        return true;
                    }
                    if (m_parser->GetState() != DNSParser::E_DNS_PARSER_DONE) {
                        return false;
                    }
                    m_parser->Cancel();
                    seen->MarkClosed();
                    return true;
                });
            }
        });
        ASSERT_EQ(0, ret);
        if (threw) {
            Settle();
        } else if (cancel_queued) {
            ASSERT_TRUE(seen->WaitFor([](const Seen& s) { return s.closed; }));
            Settle();
        } else {
            ASSERT_TRUE(seen->WaitFor([](const Seen& s) { return !s.codes.empty(); }));
            Settle();
        }
        morv_test::Disarm();
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            if (threw || cancel_queued) {
                EXPECT_TRUE(seen->codes.empty());
            } else {
                ASSERT_EQ(1u, seen->codes.size());
                const int code = seen->codes[0];
                EXPECT_TRUE(code == 0 || code == TARVIK_ERR_OUT_OF_MEMORY) << code;
                if (code == 0) {
                    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, *ipv4);
                }
            }
        }
        OnLoop([&] { parser.reset(); });
        EXPECT_EQ(0, seen->late);
    }

    std::unique_ptr<DNSParser> m_parser;
};

TEST_F(DNSParserAllocTest, OneLookupResultWhateverAllocationFails) {
    for (bool cancel_queued : {false, true}) {
        SCOPED_TRACE(cancel_queued ? "cancelled while queued" : "delivered");
        Sweep([&](long n) { RunOnce(cancel_queued, n); });
    }
}

// ---- HttpClient --------------------------------------------------------------

struct HttpOwner {
    explicit HttpOwner(ThreadHelper* thread) : client(thread) {}
    HttpClient client;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

class HttpClientAllocTest : public AllocFailureTest {
  protected:
    void TearDown() override {
        HttpClient::SetResponseTimeoutForTest(0);
        AllocFailureTest::TearDown();
    }

    enum Peer { E_ANSWERS, E_SILENT, E_REDIRECTS };

    void RunOnce(Peer kind, long n) {
        SCOPED_TRACE(::testing::Message() << "peer " << kind << " n " << n);
        HttpRequest request;
        request.host = "h";
        request.path = "p";
        const size_t request_size = HttpClient::BuildRequest(request, {}).size();
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ScriptedPeer final_peer;
        ScriptedPeer first_peer;
        ScriptedPeer::Script script;
        script.gap_ms = 0;
        script.end_stream = false;
        script.read_first = request_size;
        if (kind != E_SILENT) {
            script.pieces = {ok};
        }
        ASSERT_TRUE(final_peer.Start("127.0.0.1", script));
        uint16_t port = final_peer.Port();
        if (kind == E_REDIRECTS) {
            ScriptedPeer::Script first = script;
            first.pieces = {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                            std::to_string(port) + "/p\r\nContent-Length: 0\r\n\r\n"};
            ASSERT_TRUE(first_peer.Start("127.0.0.1", first));
            port = first_peer.Port();
        }
        HttpClient::SetResponseTimeoutForTest(kind == E_SILENT ? 30 : 0);

        HttpOwner* owner = nullptr;
        AtExit cleanup{[&] {
            morv_test::Disarm();
            OnLoop([&] {
                if (owner != nullptr) {
                    owner->client.Close();
                    delete owner;
                    owner = nullptr;
                }
            });
        }};
        bool threw = false;
        int ret = 0;
        OnLoop([&] {
            owner = new HttpOwner(&m_worker);
            std::shared_ptr<Seen> s = owner->seen;
            morv_test::FailNthAllocation(n);
            try {
                ret = owner->client.Get("127.0.0.1", port, request, std::vector<char>(),
                                        [s](const std::vector<char>& data, int err, int) {
                                            s->Add(err, std::string(data.begin(), data.end()));
                                        });
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        });
        std::shared_ptr<Seen> seen = owner->seen;
        if (threw || ret != 0) {
            Settle();
        } else {
            ASSERT_TRUE(seen->WaitFor([](const Seen& s) { return !s.codes.empty(); }));
            Settle();
        }
        morv_test::Disarm();
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            if (threw || ret != 0) {
                EXPECT_TRUE(seen->codes.empty());
            } else {
                ASSERT_EQ(1u, seen->codes.size());
                const int err = seen->codes[0];
                if (kind == E_SILENT) {
                    EXPECT_TRUE(err == TARVIK_ERR_TIMER_TIMEOUT || err == TARVIK_ERR_OUT_OF_MEMORY)
                        << err;
                } else if (err == 0) {
                    EXPECT_EQ("ok", seen->data);
                } else {
                    EXPECT_EQ(TARVIK_ERR_OUT_OF_MEMORY, err);
                }
            }
        }
        EndOwner(owner, *seen);
    }
};

TEST_F(HttpClientAllocTest, OneResultPerRequestWhateverAllocationFails) {
    struct Case {
        const char* name;
        Peer peer;
    };
    const Case cases[] = {
        {"answer", E_ANSWERS},
        {"response time-out", E_SILENT},
        {"redirect, then answer", E_REDIRECTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sweep([&](long n) { RunOnce(c.peer, n); });
    }
}

}  // namespace
}  // namespace tarvik
