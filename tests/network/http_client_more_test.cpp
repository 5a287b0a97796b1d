// HttpClient against peers that misbehave: answers cut at every byte, the
// time-outs of a redirect hop, closing the client while each kind of libuv
// request is still in flight, and many requests with mixed endings at once.
#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_helper.h"
#include "network/http_client.h"
#include "network/http_test_support.h"
#include "stub_server/stub_server.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

using morv_stub::Action;
using morv_stub::StubServer;
using namespace http_test;

class HttpClientMoreTest : public http_test::HttpClientFixture {};

// An answer cut at every byte position, CR LF and LF-only heads alike.
TEST_F(HttpClientMoreTest, AnswerCutAtEveryByte) {
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
    };
    for (const std::string& answer : answers) {
        for (size_t cut = 1; cut < answer.size(); ++cut) {
            m_results.Clear();
            m_server.Push(Reply(answer, {cut}, false, 5));
            ASSERT_EQ(0, GetFromServer()) << cut;
            Result r = OneResult();
            EXPECT_EQ(0, r.err) << cut;
            EXPECT_EQ("hello", r.body) << cut;
            OnLoop([this] { ReleaseClient(); });
        }
    }
}

// A length beyond the body bound fails at once, before the peer sends any
// of it; the bound itself is accepted.
TEST_F(HttpClientMoreTest, AnnouncedBodyAboveTheBoundIsRefused) {
    const std::string too_long = std::to_string(HttpClient::kMaxBodyBytes + 1);
    m_server.Push(
        Reply("HTTP/1.1 200 OK\r\nContent-Length: " + too_long + "\r\n\r\nabc", {}, true));
    ASSERT_EQ(0, GetFromServer());
    Result r = OneResult();
    EXPECT_EQ(TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, r.err);
    EXPECT_EQ(HttpClient::E_HTTP_STAGE_RECV, r.stage);
    EXPECT_TRUE(r.body.empty());

    m_results.Clear();
    const std::string body(static_cast<size_t>(HttpClient::kMaxBodyBytes), 'x');
    m_server.Push(Reply("HTTP/1.1 200 OK\r\nContent-Length: " +
                        std::to_string(HttpClient::kMaxBodyBytes) + "\r\n\r\n" + body));
    ASSERT_EQ(0, GetFromServer());
    r = OneResult(30000);
    EXPECT_EQ(0, r.err);
    EXPECT_EQ(body.size(), r.body.size());
}

// A bound the user sets works as the default one: a longer announced body
// fails at once while the peer keeps the rest back, also after a redirect.
TEST_F(HttpClientMoreTest, AnnouncedBodyAboveASmallerBoundIsRefused) {
    const std::string redirect =
        morv_stub::HttpRedirect(302, morv_stub::LocationUrl("127.0.0.1", m_server.Port(), "x"));
    struct Case {
        const char* name;
        int32_t bound;
        bool redirected;
        int32_t length;
        int err;
    };
    const std::vector<Case> cases = {
        {"at the bound", 16, false, 16, 0},
        {"past the bound", 16, false, 17, TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID},
        {"past the bound after a redirect", 16, true, 17, TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID},
        {"empty body at a bound of 0", 0, false, 0, 0},
        {"one byte past a bound of 0", 0, false, 1, TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_results.Clear();
        m_max_body_bytes = c.bound;
        if (c.redirected) {
            m_server.Push(Reply(redirect));
        }
        const std::string body(static_cast<size_t>(c.length), 'b');
        // A refused answer sends only its first 3 bytes and holds the rest.
        const std::string sent = c.err == 0 ? body : body.substr(0, 3);
        m_server.Push(Reply(
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" + sent,
            {}, true));
        ASSERT_EQ(0, GetFromServer());
        Result r = OneResult();
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.err == 0 ? HttpClient::E_HTTP_STAGE_NONE : HttpClient::E_HTTP_STAGE_RECV,
                  r.stage);
        EXPECT_EQ(c.err == 0 ? body : std::string(), r.body);
        OnLoop([this] { ReleaseClient(); });
    }
}

#ifdef MORV_TEST_SEAMS

// A redirect hop has its own connect time-out and its own response wait.
TEST_F(HttpClientMoreTest, TimeOutsOfARedirectHop) {
    HttpClient::SetResponseTimeoutForTest(300);
    morv_stub::BlackholeListener hole;
    ASSERT_TRUE(hole.Start("127.0.0.3", 0));
    StubServer silent;
    ASSERT_TRUE(silent.Start("127.0.0.2", 0));
    silent.SetDefault(morv_stub::MakeHold());
    struct Case {
        std::string location;
        int err;
        int stage;
    };
    const std::vector<Case> cases = {
        {morv_stub::LocationUrl("127.0.0.3", hole.Port(), "x"), TARVIK_ERR_TIMER_TIMEOUT,
         HttpClient::E_HTTP_STAGE_CONNECT},
        {morv_stub::LocationUrl("127.0.0.2", silent.Port(), "x"), TARVIK_ERR_TIMER_TIMEOUT,
         HttpClient::E_HTTP_STAGE_RECV},
    };
    for (bool close_in_callback : {false, true}) {
        m_close_in_callback = close_in_callback;
        for (const Case& c : cases) {
            m_results.Clear();
            m_server.Push(Reply(morv_stub::HttpRedirect(302, c.location)));
            ASSERT_EQ(0, Start(false, "127.0.0.1", m_server.Port(), MakeRequest("h", ""), "", 300));
            Result r = OneResult();
            EXPECT_EQ(c.err, r.err) << c.location;
            EXPECT_EQ(c.stage, r.stage) << c.location;
            OnLoop([this] { ReleaseClient(); });
        }
    }
}

#endif  // MORV_TEST_SEAMS

// Closing or releasing the client at each point of the exchange: nothing
// is ever reported, whatever libuv still has in flight.
TEST_F(HttpClientMoreTest, CloseAtEveryStage) {
    morv_stub::BlackholeListener hole;
    ASSERT_TRUE(hole.Start("127.0.0.3", 0));
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    struct Case {
        const char* name;
        Action action;
        int wait_requests;  // requests the server must have seen before the close
        int sleep_ms;
    };
    const std::vector<Case> cases = {
        {"connect in flight", morv_stub::MakeHold(), 0, 0},
        {"request sent, nothing read", morv_stub::MakeHold(), 1, 0},
        {"inside the head", Reply("HTTP/1.1 200 OK\r\nConte", {}, true), 1, 50},
        {"inside the body", Reply(partial, {}, true), 1, 50},
        {"redirect connect in flight",
         Reply(morv_stub::HttpRedirect(302, morv_stub::LocationUrl("127.0.0.3", hole.Port(), "x"))),
         1, 100},
        {"answer being sent in pieces",
         Reply(morv_stub::HttpResponse(200, std::string(200, 'b')), {10, 10, 10, 10}), 1, 30},
    };
    for (bool release : {false, true}) {
        for (const Case& c : cases) {
            m_results.Clear();
            m_server.Push(c.action);
            const size_t before = m_server.RequestCount();
            ASSERT_EQ(0, GetFromServer()) << c.name;
            if (c.wait_requests > 0) {
                ASSERT_TRUE(m_server.WaitForRequests(before + 1, kWaitMs)) << c.name;
            }
            Settle(c.sleep_ms);
            OnLoop([&] {
                if (release) {
                    m_client.reset();
                } else {
                    m_client->Close();
                }
            });
            Settle(300);
            EXPECT_TRUE(m_results.Get().empty()) << c.name << " release=" << release;
            OnLoop([this] { ReleaseClient(); });
        }
    }
}

// Many requests in flight at once, their answers mixed (success in pieces,
// reset, redirect to a refused port, close): each gets exactly one result,
// and each closes its client inside its callback.
TEST_F(HttpClientMoreTest, ManyClientsAtOnceEachGetOneResult) {
    const int kClients = 40;
    m_server.SetHandler([](const std::string& raw) {
        const size_t n = raw.size() % 4;
        if (n == 0) {
            return Reply(morv_stub::HttpResponse(200, "ok"), {3, 7, 1});
        }
        if (n == 1) {
            return morv_stub::MakeReset();
        }
        if (n == 2) {
            return Reply(morv_stub::HttpRedirect(302, "http://127.0.0.1:1/x"));
        }
        return morv_stub::MakeClose();
    });
    std::vector<std::shared_ptr<HttpClient>> clients;
    std::mutex mutex;
    std::vector<int> counts(kClients, 0);
    OnLoop([&] {
        for (int i = 0; i < kClients; ++i) {
            auto client = std::make_shared<HttpClient>(&m_thread);
            clients.push_back(client);
            HttpRequest req = MakeRequest("h", std::string(static_cast<size_t>(i), 'p'));
            ASSERT_EQ(0, client->Get("127.0.0.1", m_server.Port(), req, {},
                                     [&, i](const std::vector<char>&, int, int) {
                                         std::lock_guard<std::mutex> lock(mutex);
                                         ++counts[static_cast<size_t>(i)];
                                         clients[static_cast<size_t>(i)]->Close();
                                     }));
        }
    });
    for (int i = 0; i < 200; ++i) {
        Settle(25);
        std::lock_guard<std::mutex> lock(mutex);
        bool all = true;
        for (int c : counts) {
            all = all && c > 0;
        }
        if (all) {
            break;
        }
    }
    Settle(300);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < kClients; ++i) {
            EXPECT_EQ(1, counts[static_cast<size_t>(i)]) << i;
        }
    }
    OnLoop([&] { clients.clear(); });
}

}  // namespace
}  // namespace tarvik
