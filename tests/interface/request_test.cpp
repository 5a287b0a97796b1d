// Requests through the exports, answered by stub GSLB servers and a stub
// gateway on loopback: each kind of request, its callback, cancelling
// before and after the result was posted, and list requests.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/interface_support.h"
#include "stub_server/stub_server.h"
#include "tarvik.h"

namespace {

using morv_stub::GslbAddr;
using morv_stub::GslbTable;
using morv_test::CallbackRecord;
using morv_test::Recorder;

// A several-host answer lists every host asked for; the protocol and port
// of an address matter in version-2 and several-host answers only.
const GslbTable kTable = {
    {"www.example.test", {GslbAddr{"127.0.0.10", "any", 0}}},
    {"api.example.test", {GslbAddr{"127.0.0.11", "https", 8443}}},
    // Known to GSLB without addresses: the resolver has to answer.
    {morv_test::kResolverOnlyHost, {}},
    // The gateway: version-2 lookups want its "http" address.
    {"gw.example.test", {GslbAddr{"127.0.0.20", "http", 8090}}},
};

class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_gslb.Started());
        const TAG_TARVIK_INIT_PARAM param = morv_test::MakeInitParam("req-chan", m_dir);
        ASSERT_EQ(tarvik_init(&param), 0);
    }
    void TearDown() override { EXPECT_EQ(tarvik_uninit(), 0); }

    CallbackRecord Resolve(const std::string& host) {
        Recorder rec;
        uint64_t id = 0;
        EXPECT_EQ(tarvik_getaddrinfo(host.c_str(), &rec, &id, Recorder::OnAddr), 0);
        EXPECT_TRUE(rec.WaitFor(1));
        const auto records = rec.Records();
        EXPECT_EQ(records.size(), 1u);
        EXPECT_EQ(records.empty() ? 0 : records[0].task_id, id);
        return records.empty() ? CallbackRecord() : records[0];
    }

    morv_test::GslbStubs m_gslb{kTable};
    const morv_test::TempDir m_tmp;
    const std::string m_dir = m_tmp.Path();
};

TEST_F(RequestTest, ResolvesThroughGslbThenFromTheCache) {
    const CallbackRecord first = Resolve("www.example.test");
    EXPECT_EQ(first.host, "www.example.test");
    EXPECT_TRUE(first.has_ip);
    EXPECT_EQ(first.ip, "127.0.0.10");
    EXPECT_EQ(first.errcode, 0);
    const size_t asked = m_gslb.RequestCount();
    EXPECT_GE(asked, 1u);
    morv_stub::GslbQuery query;
    ASSERT_TRUE(morv_stub::DecodeGslbQuery(m_gslb.Requests().back(), &query));
    EXPECT_EQ(query.channel, "req-chan");
    EXPECT_EQ(query.hosts, std::vector<std::string>{"www.example.test"});

    const CallbackRecord again = Resolve("www.example.test");
    EXPECT_EQ(again.ip, "127.0.0.10");
    EXPECT_EQ(m_gslb.RequestCount(), asked) << "the second answer comes from the cache";
}

TEST_F(RequestTest, FallsBackToTheResolverAndLiterals) {
    const CallbackRecord fallback = Resolve(morv_test::kResolverOnlyHost);
    EXPECT_EQ(fallback.ip, morv_test::kResolverOnlyIp);
    EXPECT_EQ(fallback.errcode, 0);

    const CallbackRecord literal = Resolve("192.168.1.10");
    EXPECT_EQ(literal.ip, "192.168.1.10");

    const CallbackRecord unknown = Resolve("nowhere.example.test");
    EXPECT_FALSE(unknown.has_ip);
    EXPECT_NE(unknown.errcode, 0);
}

TEST_F(RequestTest, ProtocolRequests) {
    struct Case {
        const char* host;
        int protocol;
        bool has_ip;
        const char* ip;
        int port;
        int result_protocol;
        int errcode;
    };
    const Case cases[] = {
        {"api.example.test", 2, true, "127.0.0.11", 8443, 2, 0},
        {"10.1.2.3", 1, true, "10.1.2.3", 0, 1, 0},
        // The export lets "any" pass; the resolution task refuses it.
        {"api.example.test", 16, false, "", 0, 0, TARVIK_ERR_TASK_INIT_FAILED},
        // Known to GSLB only for another protocol; no resolver fallback.
        {"api.example.test", 1, false, "", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " protocol " + std::to_string(c.protocol));
        Recorder rec;
        uint64_t id = 0;
        ASSERT_EQ(
            tarvik_getaddrinfo_protocol(c.host, c.protocol, &rec, &id, Recorder::OnProtocolAddr),
            0);
        ASSERT_TRUE(rec.WaitFor(1));
        const CallbackRecord r = rec.Records()[0];
        EXPECT_EQ(r.task_id, id);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.has_ip, c.has_ip);
        EXPECT_EQ(r.ip, c.ip);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.protocol, c.result_protocol);
        if (c.errcode == -1) {
            EXPECT_NE(r.errcode, 0);
        } else {
            EXPECT_EQ(r.errcode, c.errcode);
        }
    }
}

// One task for the distinct hosts; one callback per distinct host, in the
// order of the list, each with its own address or the task's code.
TEST_F(RequestTest, ListRequest) {
    const char* hosts[] = {"www.example.test", morv_test::kResolverOnlyHost, "10.9.8.7",
                           "www.example.test", "api.example.test"};
    Recorder rec;
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo_list(hosts, 5, &rec, &id, Recorder::OnAddr), 0);
    ASSERT_TRUE(rec.WaitFor(4));
    morv_test::FlushWorker();
    const auto records = rec.Records();
    ASSERT_EQ(records.size(), 4u);
    const char* order[] = {"www.example.test", morv_test::kResolverOnlyHost, "10.9.8.7",
                           "api.example.test"};
    const char* ips[] = {"127.0.0.10", morv_test::kResolverOnlyIp, "10.9.8.7", nullptr};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(records[i].host, order[i]);
        EXPECT_EQ(records[i].task_id, id);
        if (ips[i] != nullptr) {
            EXPECT_TRUE(records[i].has_ip);
            EXPECT_EQ(records[i].ip, ips[i]);
            EXPECT_EQ(records[i].errcode, 0);
        } else {
            // GSLB knows it only with "https", the resolver not at all.
            EXPECT_FALSE(records[i].has_ip);
            EXPECT_NE(records[i].errcode, 0);
        }
    }
    // The GSLB step asked for the names the cache did not have in one POST.
    bool saw_post = false;
    for (const std::string& raw : m_gslb.Requests()) {
        morv_stub::GslbQuery q;
        if (morv_stub::DecodeGslbQuery(raw, &q) && q.is_post) {
            saw_post = true;
            EXPECT_EQ(q.hosts.size(), 3u);
        }
    }
    EXPECT_TRUE(saw_post);
}

TEST_F(RequestTest, ListOfLiteralsOnly) {
    const char* hosts[] = {"10.0.0.2", "10.0.0.1", "10.0.0.2"};
    Recorder rec;
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo_list(hosts, 3, &rec, &id, Recorder::OnAddr), 0);
    ASSERT_TRUE(rec.WaitFor(2));
    morv_test::FlushWorker();
    const auto records = rec.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].ip, "10.0.0.2");
    EXPECT_EQ(records[1].ip, "10.0.0.1");
}

// The host may reuse every buffer as soon as the export returns.
TEST_F(RequestTest, CommunicationTaskCopiesItsInput) {
    morv_stub::StubServer gateway;
    gateway.SetHandler(morv_stub::GatewayEchoHandler());
    ASSERT_TRUE(gateway.Start("127.0.0.20", 8090));

    std::string host = "gw.example.test";
    TAG_TARVIK_COMMUNICATION_PARAM param = morv_test::MakeCommParam("svc", "echo", "v2", 2);
    std::vector<char> payload = {'h', 'e', 'l', 'l', 'o', '\0', 'x'};
    Recorder rec;
    uint64_t id = 0;
    ASSERT_EQ(tarvik_start_communication_task(host.c_str(), &param, payload.data(),
                                              static_cast<int64_t>(payload.size()), &rec, &id,
                                              Recorder::OnData),
              0);
    host.assign(host.size(), 'z');
    std::memset(&param, 'z', sizeof(param));
    std::fill(payload.begin(), payload.end(), 'z');

    ASSERT_TRUE(rec.WaitFor(1));
    const CallbackRecord r = rec.Records()[0];
    EXPECT_EQ(r.task_id, id);
    EXPECT_EQ(r.errcode, 0);
    EXPECT_TRUE(r.has_data);
    EXPECT_EQ(r.data, std::string("hello\0x", 7));
    ASSERT_EQ(gateway.RequestCount(), 1u);
    morv_stub::ParsedRequest req;
    ASSERT_TRUE(morv_stub::ParseRequest(gateway.Requests()[0], &req));
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/svc/v2/echo");
    EXPECT_EQ(morv_stub::HeaderValue(req, "Host"), "gw.example.test");
    EXPECT_EQ(morv_stub::HeaderValue(req, "Channel"), "http-json");
}

TEST_F(RequestTest, CommunicationFailureHasNoData) {
    // GSLB knows no such gateway: the server's own refusal ends the task.
    const TAG_TARVIK_COMMUNICATION_PARAM param = morv_test::MakeCommParam("svc", "n", "1", 1);
    Recorder rec;
    uint64_t id = 0;
    const std::string host(300, 'g');
    ASSERT_EQ(
        tarvik_start_communication_task(host.c_str(), &param, "x", 1, &rec, &id, Recorder::OnData),
        0);
    ASSERT_TRUE(rec.WaitFor(1));
    const CallbackRecord r = rec.Records()[0];
    EXPECT_EQ(r.errcode, TARVIK_ERR_GSLB_DATA_NOT_FOUND);
    EXPECT_FALSE(r.has_data);
    EXPECT_EQ(r.data_len, 0);
    // The gateway name was cut to its first 255 characters.
    bool asked = false;
    for (const std::string& raw : m_gslb.Requests()) {
        morv_stub::GslbQuery q;
        if (morv_stub::DecodeGslbQuery(raw, &q) && q.version == 2) {
            asked = true;
            EXPECT_EQ(q.hosts, std::vector<std::string>{std::string(255, 'g')});
        }
    }
    EXPECT_TRUE(asked);
}

// A callback the test holds keeps the callback thread busy, so that a later
// result is posted to it but has not run yet.
struct BlockingCallback {
    runtime_test::Gate entered;
    runtime_test::Gate release;
    static void On(const char*, const char*, void* ud, uint64_t, int) {
        auto* self = static_cast<BlockingCallback*>(ud);
        self->entered.Open();
        self->release.Wait();
    }
};

TEST_F(RequestTest, CancelAfterTheResultWasPostedStillDelivers) {
    BlockingCallback blocker;
    uint64_t blocker_id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &blocker, &blocker_id, BlockingCallback::On), 0);
    ASSERT_TRUE(blocker.entered.Wait());

    Recorder rec;
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.2", &rec, &id, Recorder::OnAddr), 0);
    morv_test::FlushWorker();  // the result is now queued on the callback thread
    EXPECT_EQ(tarvik_cancel_getaddrinfo(id), 0);
    EXPECT_EQ(tarvik_stop_communication_task(id), 0);
    morv_test::FlushWorker();
    blocker.release.Open();
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Records()[0].ip, "10.0.0.2");
}

TEST_F(RequestTest, CancelBeforeTheResultNeverDelivers) {
    // The GSLB answer comes well after the cancel has run.
    const int delay_ms = 300;
    m_gslb.SetDelay(delay_ms);
    Recorder rec;
    uint64_t id = 0;
    const size_t before = m_gslb.RequestCount();
    ASSERT_EQ(tarvik_getaddrinfo("www.example.test", &rec, &id, Recorder::OnAddr), 0);
    ASSERT_TRUE(m_gslb.WaitForRequests(before + 1));
    EXPECT_EQ(tarvik_cancel_getaddrinfo(id), 0);
    // A second cancel, and one for an id no task has, change nothing.
    EXPECT_EQ(tarvik_cancel_getaddrinfo(id), 0);
    EXPECT_EQ(tarvik_cancel_getaddrinfo(id + 1000), 0);

    // Callbacks run in order: once a later request has called back, an
    // earlier result would have too.
    Recorder later;
    uint64_t later_id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.3", &later, &later_id, Recorder::OnAddr), 0);
    ASSERT_TRUE(later.WaitFor(1));
    // Past the moment the answer was sent: without the cancel it would have
    // been delivered by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * delay_ms));
    morv_test::FlushWorker();
    EXPECT_EQ(rec.Count(), 0u);
}

}  // namespace
