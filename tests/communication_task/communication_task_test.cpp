// The communication task end to end: the gateway address from the cache or
// a GSLB lookup, the POST and its retries, feedback into the cache, and
// cancellation, against stub servers on loopback.
#include "communication_task/communication_task.h"

#include <uv.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_dns_task/http_dns_task_test_support.h"
#include "http_dns_task/http_query.h"
#include "network/http_client.h"
#include "stub_server/stub_server.h"
#include "tarvik_errcode.h"

namespace {

using morv_test::FlushWorker;
using morv_test::kGslbIp;
using morv_test::OnWorker;
using tarvik::CommunicationParam;
using tarvik::CommunicationTask;
using tarvik::GSLBAddr;
using tarvik::HostIPCache;

const ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new morv_test::WorkerEnvironment);

const char kAgwHost[] = "agw.morv.test";
const char kAgwIp[] = "127.0.0.90";
const char kAgw2Ip[] = "127.0.0.91";

struct CommResult {
    uint64_t task_id = 0;
    std::string data;
    int code = -1;
};

CommunicationParam DefaultParam(tarvik::AGWChannelType channel = tarvik::E_CHANNEL_TYPE_HTTP_UDEF) {
    CommunicationParam p;
    p.service = "svc";
    p.interface_version = "2";
    p.interface_name = "name";
    p.channel_type = channel;
    return p;
}

// One CommunicationTask, created, driven and deleted on the worker thread,
// as the registry does.
class CommRun : public morv_test::TaskDriver<CommunicationTask, CommResult> {
  public:
    explicit CommRun(const CommunicationParam& param = DefaultParam(),
                     const std::string& payload = "hello", const std::string& host = kAgwHost) {
        OnWorker([&] {
            tarvik::TaskParam tp;
            tp.task_type = tarvik::Task::E_TASK_COMMUNICATION;
            std::strncpy(tp.host, host.c_str(), sizeof(tp.host) - 1);
            m_task = new CommunicationTask(
                &tp, m_id, param,
                std::make_shared<const std::vector<char>>(payload.begin(), payload.end()),
                &m_user_data, nullptr);
        });
    }

    // The registry removes the task from inside its result.
    int Start(const std::function<void(CommunicationTask*)>& then = nullptr) {
        return StartTask(
            [this](uint64_t id, const tarvik::SharedBytes& data, int code) {
                NoteResult();
                DeleteTask();
                outcome.Set(CommResult{id, std::string(data->begin(), data->end()), code});
            },
            then);
    }
    CommResult Run() {
        EXPECT_TRUE(Init());
        EXPECT_EQ(Start(), 0);
        EXPECT_TRUE(outcome.Wait());
        EXPECT_FALSE(CalledInsideStart());
        CommResult r = outcome.Get();
        EXPECT_EQ(r.task_id, m_id);
        return r;
    }
};

std::string ExpectedPost(const std::string& path, const std::string& channel,
                         const std::string& body) {
    return "POST /" + path +
           " HTTP/1.1\r\nHost: agw.morv.test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/octet-stream\r\nConnection: keep-alive\r\n"
           "User-Agent: Mozilla/4.0\r\nAccept: */*\r\nChannel: " +
           channel + "\r\n\r\n" + body + "\r\n";
}

class CommunicationTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        OnWorker([] { HostIPCache::Clear(); });
        ASSERT_TRUE(m_gslb.Start(kGslbIp, 80));
        ASSERT_TRUE(m_agw.Start(kAgwIp, 0));
        m_agw.SetHandler(morv_stub::GatewayFixedHandler("pong"));
        m_gslb.SetHandler(
            morv_stub::GslbTableHandler({{kAgwHost, {{kAgwIp, "http", m_agw.Port()}}}}));
    }
    void TearDown() override {
        m_gslb.Stop();
        m_agw.Stop();
        OnWorker([] { HostIPCache::Clear(); });
    }

    GSLBAddr AgwAddr() const {
        return GSLBAddr(kAgwIp, GSLBAddr::E_IP_PROTOCOL_HTTP, m_agw.Port());
    }
    static void Seed(const GSLBAddr& addr, int32_t source = HostIPCache::E_IP_SOURCE_GSLB_AGW) {
        OnWorker([&] { HostIPCache::Update(kAgwHost, {addr}, source); });
    }
    static HostIPCache::AddrProperty History(const GSLBAddr& addr) {
        HostIPCache::AddrProperty p;
        OnWorker([&] { EXPECT_TRUE(HostIPCache::GetAddrProperty(addr, &p)); });
        return p;
    }
    void AnswerGslbWith(const std::string& response) {
        m_gslb.SetHandler(
            [response](const std::string&) { return morv_stub::MakeReply(response); });
    }

    morv_stub::StubServer m_gslb;
    morv_stub::StubServer m_agw;
};

TEST(CommunicationTaskNames, ChannelTypeToString) {
    EXPECT_EQ(CommunicationTask::ChannelTypeToString(tarvik::E_CHANNEL_TYPE_HTTP_UDEF),
              "http-udef");
    EXPECT_EQ(CommunicationTask::ChannelTypeToString(tarvik::E_CHANNEL_TYPE_HTTP_JSON),
              "http-json");
    EXPECT_EQ(CommunicationTask::ChannelTypeToString(tarvik::E_CHANNEL_TYPE_UNKNOWN), "");
    EXPECT_EQ(CommunicationTask::ChannelTypeToString(static_cast<tarvik::AGWChannelType>(3)), "");
}

// A version-2 "http" address in the cache: one POST straight to it, byte
// for byte, the answer handed back, and a success recorded for the address.
TEST_F(CommunicationTaskTest, CachedGatewayGetsOnePost) {
    struct Case {
        tarvik::AGWChannelType channel;
        std::string header;
    } cases[] = {
        {tarvik::E_CHANNEL_TYPE_HTTP_UDEF, "http-udef"},
        {tarvik::E_CHANNEL_TYPE_HTTP_JSON, "http-json"},
    };
    size_t posts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        OnWorker([] { HostIPCache::Clear(); });
        Seed(AgwAddr());
        const int64_t before = std::time(nullptr);
        CommRun run(DefaultParam(c.channel), "hello");
        CommResult r = run.Run();
        const int64_t after = std::time(nullptr);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.data, "pong");
        std::vector<std::string> requests = m_agw.Requests();
        ASSERT_EQ(requests.size(), ++posts);
        EXPECT_EQ(requests.back(), ExpectedPost("svc/2/name", c.header, "hello"));
        HostIPCache::AddrProperty p = History(AgwAddr());
        EXPECT_EQ(p.success_count, 1u);
        EXPECT_EQ(p.fail_count, 0u);
        EXPECT_GE(p.last_success_time, before);
        EXPECT_LE(p.last_success_time, after);
    }
    EXPECT_EQ(m_gslb.ConnectionCount(), 0u);
}

// The path joins service, interface version and interface name in that
// order; the payload goes unchanged, binary bytes included.
TEST_F(CommunicationTaskTest, PathOrderAndBinaryPayload) {
    Seed(AgwAddr());
    CommunicationParam param = DefaultParam();
    param.service = "s";
    param.interface_version = "v9";
    param.interface_name = "n/x";
    const std::string payload("\x00\x01\xff\r\n", 5);
    CommRun run(param, payload);
    EXPECT_EQ(run.Run().code, 0);
    ASSERT_EQ(m_agw.RequestCount(), 1u);
    EXPECT_EQ(m_agw.Requests()[0], ExpectedPost("s/v9/n/x", "http-udef", payload));
}

// Without a version-2 address in the cache (none at all, or one learned
// from a version-1 answer or the resolver) one GSLB lookup of version 2
// finds the gateway; its answer enters the cache and serves the next task.
TEST_F(CommunicationTaskTest, GatewayFoundByAVersion2LookupThenFromTheCache) {
    struct Case {
        const char* what;
        int32_t seeded_source;  // 0: nothing seeded
    } cases[] = {
        {"empty cache", 0},
        {"version-1 answer only", HostIPCache::E_IP_SOURCE_GSLB_STATIC},
        {"resolver answer only", HostIPCache::E_IP_SOURCE_DNS},
    };
    size_t lookups = 0;
    size_t posts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnWorker([] { HostIPCache::Clear(); });
        if (c.seeded_source != 0) {
            // A stale address of the gateway that must not be used.
            Seed(GSLBAddr(kAgw2Ip, GSLBAddr::E_IP_PROTOCOL_HTTP, 1), c.seeded_source);
        }
        {
            CommRun run;
            CommResult r = run.Run();
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.data, "pong");
        }
        std::vector<std::string> gslb = m_gslb.Requests();
        ASSERT_EQ(gslb.size(), ++lookups);
        morv_stub::GslbQuery q;
        ASSERT_TRUE(morv_stub::DecodeGslbQuery(gslb.back(), &q));
        EXPECT_FALSE(q.is_post);
        EXPECT_EQ(q.version, 2u);
        EXPECT_EQ(q.hosts, std::vector<std::string>{kAgwHost});
        ASSERT_EQ(m_agw.RequestCount(), ++posts);
        {
            CommRun again;
            EXPECT_EQ(again.Run().code, 0);
        }
        EXPECT_EQ(m_gslb.RequestCount(), lookups) << "the second task asked GSLB again";
        EXPECT_EQ(m_agw.RequestCount(), ++posts);
    }
}

// The GSLB server's own refusals end the task after one lookup.
TEST_F(CommunicationTaskTest, GslbRefusalEndsTheTaskWithoutAPost) {
    struct Case {
        int result;
        int code;
    } cases[] = {
        {-1, TARVIK_ERR_GSLB_SYSTEM_ERROR},     {-2, TARVIK_ERR_GSLB_DATA_NOT_FOUND},
        {-3, TARVIK_ERR_GSLB_UNKNOWN_STRATEGY}, {-4, TARVIK_ERR_GSLB_OVERLOAD},
        {7, TARVIK_ERR_GSLB_UNDEFINED},
    };
    size_t lookups = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        AnswerGslbWith(morv_stub::GslbReplyResult(c.result, 2));
        CommRun run;
        CommResult r = run.Run();
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(m_gslb.RequestCount(), ++lookups);
    }
    EXPECT_EQ(m_agw.ConnectionCount(), 0u);
}

// Any other lookup failure is tried again, three lookups in all, and the
// task ends with the last one's code (never with "no retry left").
TEST_F(CommunicationTaskTest, OtherLookupFailuresAreRetriedThreeTimes) {
    struct Case {
        const char* what;
        std::string reply;
        int code;
    } cases[] = {
        {"not JSON", morv_stub::GslbReplyGarbage(), TARVIK_ERR_JSON_PARSE},
        {"no http address", morv_stub::GslbReplyV2(kAgwHost, {{kAgwIp, "https", 443}}),
         TARVIK_ERR_QUERY_NONE},
        {"server error status", morv_stub::HttpResponse(500, ""),
         TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED},
    };
    size_t lookups = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnswerGslbWith(c.reply);
        CommRun run;
        CommResult r = run.Run();
        EXPECT_EQ(r.code, c.code);
        lookups += 3;
        EXPECT_EQ(m_gslb.RequestCount(), lookups);
    }
    EXPECT_EQ(m_agw.ConnectionCount(), 0u);
}

// Every GSLB attempt times out (3503), at the connect or waiting for the
// answer: three lookups of three attempts each, then the time-out's code;
// a fourth lookup never starts.
TEST_F(CommunicationTaskTest, ThreeLookupsEndingInTimeOutsEndWith3503) {
    {
        SCOPED_TRACE("connect time-out");
        m_gslb.Stop();
        morv_stub::BlackholeListener hole;
        ASSERT_TRUE(hole.Start(kGslbIp, 80));
        OnWorker([] { tarvik::HttpQuery::SetConnectTimeoutStepForTest(30); });
        CommRun run;
        CommResult r = run.Run();
        OnWorker([] { tarvik::HttpQuery::SetConnectTimeoutStepForTest(0); });
        EXPECT_EQ(r.code, TARVIK_ERR_TIMER_TIMEOUT);
    }
    {
        SCOPED_TRACE("answer time-out");
        OnWorker([] { HostIPCache::Clear(); });
        morv_stub::StubServer silent;
        ASSERT_TRUE(silent.Start(kGslbIp, 80));
        silent.SetHandler([](const std::string&) { return morv_stub::MakeHold(); });
        OnWorker([] { tarvik::HttpClient::SetResponseTimeoutForTest(30); });
        CommRun run;
        CommResult r = run.Run();
        OnWorker([] { tarvik::HttpClient::SetResponseTimeoutForTest(0); });
        EXPECT_EQ(r.code, TARVIK_ERR_TIMER_TIMEOUT);
        EXPECT_EQ(silent.RequestCount(), 9u);
    }
    EXPECT_EQ(m_agw.ConnectionCount(), 0u);
}

TEST_F(CommunicationTaskTest, EmptyAnswerBodyIs6000WithSuccessFeedback) {
    Seed(AgwAddr());
    m_agw.SetHandler(
        [](const std::string&) { return morv_stub::MakeReply(morv_stub::HttpResponse(200, "")); });
    CommRun run;
    CommResult r = run.Run();
    EXPECT_EQ(r.code, TARVIK_ERR_COMMUNICATION_NO_DATA);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(m_agw.RequestCount(), 1u);
    EXPECT_EQ(History(AgwAddr()).success_count, 1u);
}

// A gateway that took the connection gets the POST again, to the same
// address, up to three times; each exchange counts as a success of it.
TEST_F(CommunicationTaskTest, GatewayThatClosesEarlyGetsThreePosts) {
    struct Case {
        const char* what;
        std::vector<morv_stub::Action> actions;
        int code;
        std::string data;
    } cases[] = {
        {"three early closes",
         {morv_stub::MakeClose(), morv_stub::MakeClose(), morv_stub::MakeClose()},
         TARVIK_ERR_TCP_RECV_NO_DATA,
         ""},
        {"answer on the third",
         {morv_stub::MakeClose(), morv_stub::MakeClose(),
          morv_stub::MakeReply(morv_stub::HttpResponse(200, "third"))},
         0,
         "third"},
        {"body cut short",
         {morv_stub::MakeReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"),
          morv_stub::MakeReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"),
          morv_stub::MakeReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd")},
         TARVIK_ERR_TCP_RECV_NO_DATA,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnWorker([] { HostIPCache::Clear(); });
        morv_stub::StubServer agw;
        ASSERT_TRUE(agw.Start(kAgwIp, 0));
        for (const morv_stub::Action& a : c.actions) {
            agw.Push(a);
        }
        const GSLBAddr addr(kAgwIp, GSLBAddr::E_IP_PROTOCOL_HTTP, agw.Port());
        Seed(addr);
        CommRun run;
        CommResult r = run.Run();
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.data, c.data);
        std::vector<std::string> requests = agw.Requests();
        ASSERT_EQ(requests.size(), 3u);
        for (const std::string& req : requests) {
            EXPECT_EQ(req, ExpectedPost("svc/2/name", "http-udef", "hello"));
        }
        HostIPCache::AddrProperty p = History(addr);
        EXPECT_EQ(p.success_count, 3u);
        EXPECT_EQ(p.fail_count, 0u);
    }
}

// A redirect sends the same POST, body and Host line included, to the
// Location's address and path.
TEST_F(CommunicationTaskTest, RedirectResendsThePostWithItsBody) {
    morv_stub::StubServer target;
    ASSERT_TRUE(target.Start(kAgw2Ip, 0));
    target.SetHandler(morv_stub::GatewayEchoHandler());
    size_t hops = 0;
    for (int status : {301, 302}) {
        SCOPED_TRACE(status);
        OnWorker([] { HostIPCache::Clear(); });
        Seed(AgwAddr());
        m_agw.Push(morv_stub::MakeReply(morv_stub::HttpRedirect(
            status, morv_stub::LocationUrl(kAgw2Ip, target.Port(), "other/path"))));
        CommRun run(DefaultParam(tarvik::E_CHANNEL_TYPE_HTTP_JSON), "payload-bytes");
        CommResult r = run.Run();
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.data, "payload-bytes");
        ASSERT_EQ(target.RequestCount(), ++hops);
        EXPECT_EQ(target.Requests().back(),
                  ExpectedPost("other/path", "http-json", "payload-bytes"));
        EXPECT_EQ(History(AgwAddr()).success_count, 1u);
    }
}

// A redirect whose request cannot even start (a Location naming a host
// name) gives no feedback and counts as a failed POST.
TEST_F(CommunicationTaskTest, RedirectThatCannotStartIsRetriedWithoutFeedback) {
    Seed(AgwAddr());
    m_agw.SetHandler([](const std::string&) {
        return morv_stub::MakeReply(morv_stub::HttpRedirect(302, "http://agw2.morv.test:8080/x"));
    });
    CommRun run;
    CommResult r = run.Run();
    EXPECT_EQ(r.code, UV_EINVAL);
    EXPECT_EQ(m_agw.RequestCount(), 3u);
    HostIPCache::AddrProperty p = History(AgwAddr());
    EXPECT_EQ(p.success_count, 0u);
    EXPECT_EQ(p.fail_count, 0u);
}

// A gateway that cannot be reached ends the task at once: one connect
// attempt (one failure counted), no further POST.
TEST_F(CommunicationTaskTest, ConnectFailureEndsTheTaskAfterOneAttempt) {
    uint16_t closed_port = 0;
    {
        morv_stub::StubServer gone;
        ASSERT_TRUE(gone.Start(kAgwIp, 0));
        closed_port = gone.Port();
    }
    const GSLBAddr refused(kAgwIp, GSLBAddr::E_IP_PROTOCOL_HTTP, closed_port);
    Seed(refused);
    {
        CommRun run;
        CommResult r = run.Run();
        EXPECT_EQ(r.code, UV_ECONNREFUSED);
        EXPECT_TRUE(r.data.empty());
        HostIPCache::AddrProperty p = History(refused);
        EXPECT_EQ(p.fail_count, 1u);
        EXPECT_EQ(p.success_count, 0u);
    }
    // A connect that never completes ends with the connect time-out.
    OnWorker([] { HostIPCache::Clear(); });
    morv_stub::BlackholeListener hole;
    ASSERT_TRUE(hole.Start(kAgwIp, 0));
    const GSLBAddr silent(kAgwIp, GSLBAddr::E_IP_PROTOCOL_HTTP, hole.Port());
    Seed(silent);
    OnWorker([] { CommunicationTask::SetConnectTimeoutForTest(100); });
    {
        CommRun run;
        CommResult r = run.Run();
        EXPECT_EQ(r.code, TARVIK_ERR_TIMER_TIMEOUT);
        EXPECT_EQ(History(silent).fail_count, 1u);
    }
    OnWorker([] { CommunicationTask::SetConnectTimeoutForTest(0); });
}

// A cached address that is no address: none of the three POSTs can start,
// and the task ends with the client's code, never with "no retry left".
TEST_F(CommunicationTaskTest, PostsThatCannotStartEndWithTheirCode) {
    Seed(GSLBAddr("not-an-ip", GSLBAddr::E_IP_PROTOCOL_HTTP, 8080));
    CommRun run;
    CommResult r = run.Run();
    EXPECT_EQ(r.code, UV_EINVAL);
    EXPECT_TRUE(r.data.empty());
}

TEST_F(CommunicationTaskTest, CancelledTaskNeverCallsBack) {
    // Never initialised, cancelled twice; initialised twice; started twice.
    {
        CommRun run;
        run.Do([](CommunicationTask* t) {
            t->Cancel();
            t->Cancel();
        });
        EXPECT_EQ(run.State(), CommunicationTask::E_COMMUNICATION_STATE_NONE);
        EXPECT_EQ(run.Start(), TARVIK_ERR_TASK_NOT_INITIAL);
        EXPECT_TRUE(run.Init());
        EXPECT_FALSE(run.Init());
    }
    // In the cache stage: no lookup, no POST follows.
    {
        CommRun run;
        ASSERT_TRUE(run.Init());
        ASSERT_EQ(run.Start([](CommunicationTask* t) {
            EXPECT_EQ(t->GetState(), CommunicationTask::E_COMMUNICATION_STATE_AGW_CACHE);
            EXPECT_EQ(t->Start(), TARVIK_ERR_TASK_NOT_INITIAL);
            t->Cancel();
            t->Cancel();
        }),
                  0);
        FlushWorker();
        EXPECT_EQ(run.outcome.Calls(), 0);
        EXPECT_EQ(run.State(), CommunicationTask::E_COMMUNICATION_STATE_CANCELLED);
    }
    // After the result was posted, before its message ran: the cache
    // result (queued by Start) fails every POST and posts the task's
    // result; a message queued right behind the cache result cancels.
    Seed(GSLBAddr("not-an-ip", GSLBAddr::E_IP_PROTOCOL_HTTP, 8080));
    {
        CommRun run;
        ASSERT_TRUE(run.Init());
        int32_t state = -1;
        ASSERT_EQ(run.Start([&](CommunicationTask* t) {
            tarvik::g_worker_thread.Post(
                [&state, t] {
                    state = t->GetState();
                    t->Cancel();
                },
                __FILE__, __LINE__);
        }),
                  0);
        FlushWorker();
        EXPECT_EQ(state, CommunicationTask::E_COMMUNICATION_STATE_FINISH);
        EXPECT_EQ(run.outcome.Calls(), 0);
    }
    EXPECT_EQ(m_gslb.ConnectionCount(), 0u);
    EXPECT_EQ(m_agw.ConnectionCount(), 0u);
}

TEST_F(CommunicationTaskTest, CancelWhileALookupOrAPostIsInFlight) {
    m_gslb.SetHandler([](const std::string&) { return morv_stub::MakeHold(); });
    m_agw.SetHandler([](const std::string&) { return morv_stub::MakeHold(); });
    {
        CommRun run;
        ASSERT_TRUE(run.Init());
        ASSERT_EQ(run.Start(), 0);
        ASSERT_TRUE(m_gslb.WaitForRequests(1, 10000));
        EXPECT_EQ(run.State(), CommunicationTask::E_COMMUNICATION_STATE_AGW_HTTP_DNS);
        run.Do([](CommunicationTask* t) { t->Cancel(); });
        FlushWorker();
        EXPECT_EQ(run.outcome.Calls(), 0);
    }
    Seed(AgwAddr());
    {
        CommRun run;
        ASSERT_TRUE(run.Init());
        ASSERT_EQ(run.Start(), 0);
        ASSERT_TRUE(m_agw.WaitForRequests(1, 10000));
        EXPECT_EQ(run.State(), CommunicationTask::E_COMMUNICATION_STATE_COMMUNICATE);
        run.Do([](CommunicationTask* t) { t->Cancel(); });
        FlushWorker();
        EXPECT_EQ(run.outcome.Calls(), 0);
    }
    EXPECT_EQ(m_gslb.RequestCount(), 1u);
    EXPECT_EQ(m_agw.RequestCount(), 1u);
}

}  // namespace
