#include "network/dns_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_helper.h"
#include "tarvik_errcode.h"

// The names come from the test hosts file (tests/netns/hosts.in); the
// namespace's resolver answers nothing, so unknown names fail at once.
namespace tarvik {
namespace {

using Texts = std::vector<std::string>;

struct Answer {
    std::string host;
    Texts ipv4;
    Texts ipv6;
    int code;
};

struct Answers {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Answer> list;

    bool WaitFor(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&]() { return list.size() >= n; });
    }
    std::vector<Answer> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

constexpr int kGenerousMs = 10000;
constexpr int kQuietMs = 400;

class DNSParserTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, m_worker.Init()); }
    void TearDown() override {
        OnLoop([this]() {
            if (m_parser) {
                m_parser->Cancel();
                m_parser.reset();
            }
        });
        // Stopping runs the loop until lookups still on the pool have come back.
        EXPECT_EQ(0, m_worker.Uninit());
    }

    void OnLoop(std::function<void()> f) {
        ASSERT_GT(m_worker.Send(std::move(f), __FILE__, __LINE__), 0);
    }
    DNSParserCallback Record() {
        auto answers = m_answers;
        return [answers](const std::string& host, const Texts& ipv4, const Texts& ipv6, int code) {
            std::lock_guard<std::mutex> lock(answers->mutex);
            answers->list.push_back({host, ipv4, ipv6, code});
            answers->cond.notify_all();
        };
    }
    // On the loop thread: a fresh parser with a lookup started.
    int StartLookup(const std::string& host) {
        m_parser = std::make_shared<DNSParser>(&m_worker);
        return m_parser->Resolve(host, Record());
    }
    int State() {
        int state = -1;
        OnLoop([&]() { state = m_parser->GetState(); });
        return state;
    }

    ThreadHelper m_worker;
    std::shared_ptr<DNSParser> m_parser;
    std::shared_ptr<Answers> m_answers = std::make_shared<Answers>();
};

// Each address stands once, each family in its own list.
TEST_F(DNSParserTest, ResolvesNamesOfTheHostsFile) {
    struct Case {
        const char* host;
        Texts ipv4;
        Texts ipv6;
    };
    const Case cases[] = {
        {"localhost", {"127.0.0.1"}, {"::1"}}, {"dual.morv.test", {"127.0.0.5"}, {"::1"}},
        {"v6only.morv.test", {}, {"::1"}},     {"agw.morv.test", {"127.0.0.90"}, {}},
        {"127.0.0.7", {"127.0.0.7"}, {}},      {"::1", {}, {"::1"}},
    };
    for (const auto& c : cases) {
        m_answers = std::make_shared<Answers>();
        OnLoop([&]() { EXPECT_EQ(0, StartLookup(c.host)) << c.host; });
        ASSERT_TRUE(m_answers->WaitFor(1, kGenerousMs)) << c.host;
        EXPECT_EQ(DNSParser::E_DNS_PARSER_DONE, State());
        auto got = m_answers->Get();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.host, got[0].host);
        EXPECT_EQ(0, got[0].code) << c.host;
        EXPECT_EQ(c.ipv4, got[0].ipv4) << c.host;
        EXPECT_EQ(c.ipv6, got[0].ipv6) << c.host;
    }
    EXPECT_FALSE(m_answers->WaitFor(2, kQuietMs));
}

TEST_F(DNSParserTest, UnknownNameFailsOnceWithEmptyLists) {
    OnLoop([&]() { EXPECT_EQ(0, StartLookup("no-such-host.morv.test")); });
    ASSERT_TRUE(m_answers->WaitFor(1, kGenerousMs));
    EXPECT_FALSE(m_answers->WaitFor(2, kQuietMs));
    auto got = m_answers->Get();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("no-such-host.morv.test", got[0].host);
    EXPECT_LT(got[0].code, 0);
    EXPECT_TRUE(got[0].ipv4.empty());
    EXPECT_TRUE(got[0].ipv6.empty());
    // A resolver error also uses the parser up.
    OnLoop(
        [&]() { EXPECT_EQ(TARVIK_ERR_DNS_USED_TWICE, m_parser->Resolve("localhost", Record())); });
}

TEST_F(DNSParserTest, OneLookupAtATimeUntilCancel) {
    OnLoop([&]() {
        m_parser = std::make_shared<DNSParser>(&m_worker);
        EXPECT_EQ(TARVIK_ERR_DNS_HOST_EMPTY, m_parser->Resolve("", Record()));
        EXPECT_EQ(DNSParser::E_DNS_PARSER_IDLE, m_parser->GetState());
        EXPECT_EQ(0, m_parser->Resolve("localhost", Record()));
        EXPECT_EQ(TARVIK_ERR_DNS_BUSY, m_parser->Resolve("dual.morv.test", Record()));
        EXPECT_EQ(TARVIK_ERR_DNS_HOST_EMPTY, m_parser->Resolve("", Record()));
    });
    ASSERT_TRUE(m_answers->WaitFor(1, kGenerousMs));
    OnLoop([&]() {
        EXPECT_EQ(TARVIK_ERR_DNS_USED_TWICE, m_parser->Resolve("dual.morv.test", Record()));
        m_parser->Cancel();
        EXPECT_EQ(0, m_parser->Resolve("dual.morv.test", Record()));
    });
    ASSERT_TRUE(m_answers->WaitFor(2, kGenerousMs));
    EXPECT_FALSE(m_answers->WaitFor(3, kQuietMs));
    auto got = m_answers->Get();
    EXPECT_EQ("localhost", got[0].host);
    EXPECT_EQ("dual.morv.test", got[1].host);
    EXPECT_EQ(Texts{"127.0.0.5"}, got[1].ipv4);
}

// However the lookup is let go of, the callback never runs and the answer,
// when the pool delivers it, is freed (the sanitizer builds check that).
TEST_F(DNSParserTest, CancelledLookupNeverCallsBack) {
    enum How {
        kCancelAtOnce,          // most likely still queued for the pool
        kCancelAfterThePool,    // the pool has answered, the completion waits on the loop
        kReleaseWithoutCancel,  // the owner drops its parser mid-lookup
    };
    for (How how : {kCancelAtOnce, kCancelAfterThePool, kReleaseWithoutCancel}) {
        OnLoop([&]() {
            EXPECT_EQ(0, StartLookup("dual.morv.test"));
            if (how == kCancelAfterThePool) {
                // Blocking the loop thread lets the pool finish the lookup
                // while its completion cannot run yet.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (how == kReleaseWithoutCancel) {
                m_parser.reset();
                return;
            }
            m_parser->Cancel();
            EXPECT_EQ(DNSParser::E_DNS_PARSER_IDLE, m_parser->GetState());
        });
        EXPECT_FALSE(m_answers->WaitFor(1, kQuietMs)) << how;
        if (how != kReleaseWithoutCancel) {
            // Cancelled, the parser takes a new lookup and answers it.
            OnLoop([&]() { EXPECT_EQ(0, m_parser->Resolve("localhost", Record())); });
            ASSERT_TRUE(m_answers->WaitFor(1, kGenerousMs));
            EXPECT_EQ("localhost", m_answers->Get()[0].host);
        }
        m_answers = std::make_shared<Answers>();
    }
}

// A result posted but not yet run is withdrawn by Cancel. The check re-posts
// itself each pass: posted in pass N, it runs in pass N+1 ahead of a result
// that the completion posted during pass N.
TEST_F(DNSParserTest, CancelAfterTheResultWasPosted) {
    std::atomic<bool> cancelled{false};
    std::function<void()> cancel_when_done = [&]() {
        if (m_parser->GetState() == DNSParser::E_DNS_PARSER_DONE) {
            m_parser->Cancel();
            cancelled = true;
            return;
        }
        m_worker.Post(cancel_when_done, __FILE__, __LINE__);
    };
    OnLoop([&]() {
        EXPECT_EQ(0, StartLookup("localhost"));
        cancel_when_done();
    });
    for (int i = 0; i < kGenerousMs / 10 && !cancelled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(m_answers->WaitFor(1, kQuietMs));
    EXPECT_EQ(DNSParser::E_DNS_PARSER_IDLE, State());
}

// The owner may cancel and release its parser from inside the callback.
TEST_F(DNSParserTest, CallbackMayReleaseTheParser) {
    auto answers = m_answers;
    OnLoop([&]() {
        m_parser = std::make_shared<DNSParser>(&m_worker);
        EXPECT_EQ(0, m_parser->Resolve(
                         "localhost", [this, answers](const std::string& host, const Texts& ipv4,
                                                      const Texts& ipv6, int code) {
                             EXPECT_EQ(DNSParser::E_DNS_PARSER_DONE, m_parser->GetState());
                             m_parser->Cancel();
                             m_parser.reset();
                             std::lock_guard<std::mutex> lock(answers->mutex);
                             answers->list.push_back({host, ipv4, ipv6, code});
                             answers->cond.notify_all();
                         }));
    });
    ASSERT_TRUE(m_answers->WaitFor(1, kGenerousMs));
    EXPECT_EQ(0, m_answers->Get()[0].code);
    OnLoop([&]() { EXPECT_EQ(nullptr, m_parser); });
}

}  // namespace
}  // namespace tarvik
