// The GSLB HTTP query against a stub GSLB server on port 80 of 127.0.0.81,
// the address the finder takes from the cache (where each test puts it).
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/gslb_test_support.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/http_query.h"
#include "stub_server/stub_server.h"
#include "tarvik_errcode.h"

namespace {

using morv_test::OnWorker;
using morv_test::WaitOnWorker;
using tarvik::g_gslb_host;
using tarvik::g_worker_thread;
using tarvik::GSLBAddr;
using tarvik::GSLBParser;
using tarvik::HostIPCache;
using tarvik::HttpQuery;

// The stub binds this address and SetUp() puts it into the cache as kServer. The two must agree in
// address and port, since a query dials whatever the cache hands it for the GSLB host.
const char kServerIp[] = "127.0.0.81";
const GSLBAddr kServer(kServerIp, GSLBAddr::E_IP_PROTOCOL_HTTP, 80);
const int kAny = GSLBAddr::E_IP_PROTOCOL_ANY;
const int kHttp = GSLBAddr::E_IP_PROTOCOL_HTTP;

// One GSLB query, made, started, cancelled and released on the worker
// thread.
class QueryRun : public morv_test::QueryDriver<HttpQuery> {
  public:
    // The list comes from the map's keys, so the hosts go out in sorted order.
    // RequestBytesAndAnswer builds its expected names from the same map and depends on that order.
    int Start(uint32_t version, const std::map<std::string, int32_t>& hosts) {
        std::vector<std::string> list;
        for (const auto& entry : hosts) {
            list.push_back(entry.first);
        }
        return StartList(version, list, hosts);
    }

    int StartList(uint32_t version, const std::vector<std::string>& list,
                  const std::map<std::string, int32_t>& protocols) {
        // The version goes in through a callback on the query object, because StartQuery() itself
        // takes just the hosts and their protocols.
        return StartQuery(list, protocols, [version](HttpQuery* q) { q->SetVersion(version); });
    }

    // The query object stays alive after this, so StartAgain() may still be called on it. After
    // Destroy() it may not, since m_query is then null.
    void Cancel() {
        OnWorker([this] { m_query->Cancel(); });
    }
    // Drops the query without cancelling it first.
    void Destroy() {
        OnWorker([this] { m_query.reset(); });
    }
    // The lambda writes to a local by reference. That works because OnWorker() has run it by the
    // time it returns, and it keeps the query's state from being read on the test thread.
    std::vector<int64_t> Timeouts() {
        std::vector<int64_t> timeouts;
        OnWorker([&] { timeouts = m_query->AttemptTimeoutsForTest(); });
        return timeouts;
    }
    int Calls() {
        int calls = 0;
        OnWorker([&] { calls = m_calls; });
        return calls;
    }
    // Calls Start() on the HttpQuery that is already there, not through StartQuery(), so that one
    // object sees a second start.
    int StartAgain() {
        int ret = 0;
        OnWorker([&] { ret = m_query->Start({"a.morv.test"}, {{"a.morv.test", kAny}}, nullptr); });
        return ret;
    }
};

// Reads the success and failure record kept for kServer. The address must still be in the cache.
// If it is not, the check inside fails the test and a default property is returned.
HostIPCache::AddrProperty ServerHistory() {
    HostIPCache::AddrProperty property;
    OnWorker([&] { EXPECT_TRUE(HostIPCache::GetAddrProperty(kServer, &property)); });
    return property;
}

// An address is found only under its own protocol and source, so callers pass the protocol they
// expect the cache to have stored, which may differ from the one the query asked for.
GSLBAddr Cached(const std::string& host, int protocol, int mask) {
    GSLBAddr addr;
    OnWorker([&] { addr = HostIPCache::GetAddr(host, protocol, mask); });
    return addr;
}

class HttpQueryTest : public ::testing::Test {
  protected:
    // The parameterised suites inherit this, so it runs once for each suite and not once per
    // process. That is why s_dir is assigned here and deleted in TearDownTestSuite(), giving the
    // next suite a fresh directory.
    static void SetUpTestSuite() {
        s_dir = new morv_test::TempDataDir;
        // The process's first finder start resolves the GSLB host; let it
        // end so that no lookup runs beside the queries.
        std::unique_ptr<GSLBParser> first;
        OnWorker([&] {
            first.reset(new GSLBParser(&g_worker_thread));
            first->Start();
        });
        // The finder counts as done once it has left the waiting set. Destroying it earlier would
        // cut the lookup short.
        ASSERT_TRUE(WaitOnWorker([] { return tarvik::g_waiting_parsers.empty(); }));
        // The finder was made on the worker thread and has to go there too. Left alone, the
        // unique_ptr would destroy it on the test thread at the end of this function.
        OnWorker([&] { first.reset(); });
    }
    static void TearDownTestSuite() { delete s_dir; }

    void SetUp() override {
        // A step of 0 brings back the normal step of 3333, as the expected timeouts 9999, 6666 and
        // 3333 show. It undoes the step of 30 that the connect timeout test leaves behind.
        HttpQuery::SetConnectTimeoutStepForTest(0);
        OnWorker([] {
            // Clearing comes first because it also drops the history of the server address. The
            // tests compare absolute counts, so kServer has to start at zero successes and
            // failures.
            HostIPCache::Clear();
            HostIPCache::Update(g_gslb_host, {kServer}, HostIPCache::E_IP_SOURCE_DNS);
        });
    }

    // Not part of SetUp(), because some tests need port 80 closed or held by another listener.
    void StartStub() { ASSERT_TRUE(m_stub.Start(kServerIp, 80)); }

    static morv_test::TempDataDir* s_dir;
    // gtest builds a new fixture for each test, so the request and connection counts start at zero
    // and no scripted action is left over from an earlier test.
    morv_stub::StubServer m_stub;
};

morv_test::TempDataDir* HttpQueryTest::s_dir = nullptr;

// ---- What goes on the wire ---------------------------------------------------

std::string ExpectedHead(const std::string& request_line, const std::string& body_lines) {
    // The request is compared byte for byte, so the order of the headers matters. `body_lines`
    // holds whole header lines with their line ends and goes between Host and Connection. A GET
    // passes it empty.
    return request_line + "\r\nHost: " + MORV_GSLB_HOST + "\r\n" + body_lines +
           "Connection: close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n";
}

// The sequence number comes from a counter shared by the whole process, so the caller passes in
// the one it decoded from the request. One more line end follows the blank line that closes the
// head, so the text ends in three of them.
std::string ExpectedGet(uint32_t version, uint32_t seq, const std::string& host) {
    return ExpectedHead("GET /nubra/hostquery?version=" + std::to_string(version) +
                            "&seq=" + std::to_string(seq) +
                            "&client_version=1.17.0101.1&channel=android_brenmo&host=" + host +
                            " HTTP/1.1",
                        "") +
           "\r\n";
}

// The request is a JSON document inside another: the inner one lists the hosts and is carried as
// base64 in "data". Spaces and line breaks count in both, since a change of one blank in the inner
// text changes the base64 and the length.
std::string ExpectedPost(uint32_t seq, const std::vector<std::string>& hosts) {
    std::string list;
    for (const std::string& host : hosts) {
        // The first host gets just an opening quote and later ones a comma and a blank before it,
        // so two hosts give "a.morv.test", "b.morv.test" with no trailing comma.
        list += (list.empty() ? "\"" : ", \"") + host + "\"";
    }
    std::string inner = "{\n   \"command_id\" : 1,\n   \"hosts\" : [ " + list + " ]\n}\n";
    std::string body = "{\n   \"data\" : \"" + morv_stub::Base64Encode(inner) +
                       "\",\n   \"header\" : {\n      \"channel\" : \"android_brenmo\",\n"
                       "      \"client_version\" : \"1.17.0101.1\",\n      \"sequence\" : " +
                       std::to_string(seq) + ",\n      \"version\" : 2\n   }\n}\n";
    // Content-Length counts the JSON body alone. The line end sent after it is not included.
    return ExpectedHead("POST / HTTP/1.1", "Content-Length: " + std::to_string(body.size()) +
                                               "\r\nContent-Type: application/octet-stream\r\n") +
           body + "\r\n";
}

struct WireCase {
    const char* name;
    uint32_t version;
    // The number of hosts picks the request form: one host is sent as a GET, more than one as a
    // POST with a pack.
    std::map<std::string, int32_t> hosts;
    std::map<std::string, GSLBAddr> result;
    int source;  // under which the answers enter the cache
};

class HttpQueryWire : public HttpQueryTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(HttpQueryWire, RequestBytesAndAnswer) {
    const WireCase& c = GetParam();
    StartStub();
    // All cases share this table. What comes back depends on the request: asked with version 1,
    // the entry for a.morv.test loses its "http" and 8080 and arrives as a bare address.
    m_stub.SetHandler(morv_stub::GslbTableHandler({
        {"a.morv.test", {{"127.0.3.1", "http", 8080}}},
        {"b.morv.test", {{"127.0.3.2", "grpc", 9090}}},
    }));
    QueryRun run;
    ASSERT_EQ(0, run.Start(c.version, c.hosts));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(0, run.m_code);
    EXPECT_EQ(c.result, run.m_map);
    // The result map alone would not show where the addresses are kept. Each one is looked up
    // again under the case's source, and the cache is then asked which source it holds for that
    // address.
    for (const auto& entry : c.result) {
        EXPECT_EQ(entry.second, Cached(entry.first, entry.second.protocol, c.source));
        OnWorker([&] { EXPECT_EQ(c.source, HostIPCache::GetAddrSourceType(entry.second)); });
    }

    // Has to stop the test on failure, since front() on an empty list is undefined.
    ASSERT_EQ(1u, m_stub.RequestCount());
    std::string raw = m_stub.Requests().front();
    morv_stub::GslbQuery decoded;
    ASSERT_TRUE(morv_stub::DecodeGslbQuery(raw, &decoded)) << raw;
    std::vector<std::string> names;
    for (const auto& entry : c.hosts) {
        names.push_back(entry.first);
    }
    // Only the sequence number is taken from the decoded request. The version, the hosts and the
    // rest of the text come from the case, so the comparison still checks them.
    std::string expected = names.size() == 1
                               ? ExpectedGet(c.version, decoded.sequence, names.front())
                               : ExpectedPost(decoded.sequence, names);
    EXPECT_EQ(expected, raw);
    // A completed exchange counts as a success of the server address.
    HostIPCache::AddrProperty history = ServerHistory();
    EXPECT_EQ(1u, history.success_count);
    EXPECT_EQ(0u, history.fail_count);
}

// The last argument turns the case name into the test name, so names must be unique in the suite
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpQueryWire,
    ::testing::Values(
        // A version-1 answer lists plain texts: protocol "any", port 0.
        WireCase{"OneHostVersion1",
                 1,
                 {{"a.morv.test", kAny}},
                 {{"a.morv.test", GSLBAddr("127.0.3.1", kAny, 0)}},
                 HostIPCache::E_IP_SOURCE_GSLB_STATIC},
        WireCase{"OneHostVersion2",
                 2,
                 {{"a.morv.test", kHttp}},
                 {{"a.morv.test", GSLBAddr("127.0.3.1", kHttp, 8080)}},
                 HostIPCache::E_IP_SOURCE_GSLB_AGW},
        // The pack always says version 2; the source follows the query's.
        WireCase{"TwoHostsPost",
                 1,
                 {{"a.morv.test", kHttp}, {"b.morv.test", GSLBAddr::E_IP_PROTOCOL_GRPC}},
                 {{"a.morv.test", GSLBAddr("127.0.3.1", kHttp, 8080)},
                  {"b.morv.test", GSLBAddr("127.0.3.2", GSLBAddr::E_IP_PROTOCOL_GRPC, 9090)}},
                 HostIPCache::E_IP_SOURCE_GSLB_STATIC}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

// ---- Attempts and the server's history -------------------------------------

struct AttemptCase {
    const char* name;
    // Played by the stub in this order, one for each request it receives.
    std::vector<morv_stub::Action> actions;
    int code;
    bool answered;
    // One entry per attempt, in milliseconds. Its size is also the number of requests the stub
    // must have seen.
    std::vector<int64_t> timeouts;
    // Counts exchanges with the server, not usable answers: an early close or an error result
    // still adds one.
    uint64_t successes;
};

class HttpQueryAttempts : public HttpQueryTest,
                          public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(HttpQueryAttempts, CodeAttemptsAndFeedback) {
    const AttemptCase& c = GetParam();
    StartStub();
    for (const morv_stub::Action& action : c.actions) {
        m_stub.Push(action);
    }
    // Taken before the query starts and in whole seconds, like last_success_time. The clock may
    // move on during the query, hence "not earlier than" below and not equality.
    int64_t before = static_cast<int64_t>(time(nullptr));
    QueryRun run;
    ASSERT_EQ(0, run.Start(1, {{"a.morv.test", kAny}}));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(c.code, run.m_code);
    // The callback names the hosts that were asked for even when the query failed.
    EXPECT_EQ(std::vector<std::string>{"a.morv.test"}, run.m_hosts);
    EXPECT_EQ(c.answered ? 1u : 0u, run.m_map.size());
    EXPECT_EQ(c.timeouts, run.Timeouts());
    EXPECT_EQ(c.timeouts.size(), m_stub.RequestCount());
    HostIPCache::AddrProperty history = ServerHistory();
    EXPECT_EQ(c.successes, history.success_count);
    // Holds for the failing cases too. In each of them the connection was made, and a bad answer
    // is not held against the address.
    EXPECT_EQ(0u, history.fail_count);
    if (c.successes > 0) {
        EXPECT_GE(history.last_success_time, before);
    } else {
        EXPECT_EQ(0, history.last_success_time);
    }
    // Leaves time for a second, unwanted callback to arrive before the calls are counted.
    morv_test::Settle(100);
    EXPECT_EQ(1, run.Calls());
}

std::string Answer() {
    return morv_stub::GslbReplyV1("a.morv.test", {"127.0.3.1"});
}

// Of these endings only an early close leads to another attempt. In the first case the close uses
// up the attempt of 9999, the next one gets 6666 and is answered, which makes two timeouts and two
// successes. Three closes use up the last attempt as well, and the query ends with the error of
// the close. An error result, a bad status or unreadable text ends it after one attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpQueryAttempts,
    ::testing::Values(
        AttemptCase{"EarlyCloseThenAnswer",
                    {morv_stub::MakeClose(), morv_stub::MakeReply(Answer())},
                    0,
                    true,
                    {9999, 6666},
                    2},
        AttemptCase{"EarlyCloseThreeTimes",
                    {morv_stub::MakeClose(), morv_stub::MakeClose(), morv_stub::MakeClose()},
                    TARVIK_ERR_TCP_RECV_NO_DATA,
                    false,
                    {9999, 6666, 3333},
                    3},
        AttemptCase{"Overload",
                    {morv_stub::MakeReply(morv_stub::GslbReplyResult(-4))},
                    TARVIK_ERR_GSLB_OVERLOAD,
                    false,
                    {9999},
                    1},
        AttemptCase{"DataNotFound",
                    {morv_stub::MakeReply(morv_stub::GslbReplyResult(-2))},
                    TARVIK_ERR_GSLB_DATA_NOT_FOUND,
                    false,
                    {9999},
                    1},
        AttemptCase{"NotJson",
                    {morv_stub::MakeReply(morv_stub::GslbReplyGarbage())},
                    TARVIK_ERR_JSON_PARSE,
                    false,
                    {9999},
                    1},
        AttemptCase{"NoAddresses",
                    {morv_stub::MakeReply(morv_stub::GslbReplyV1("a.morv.test", {}))},
                    TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY,
                    false,
                    {9999},
                    1},
        AttemptCase{"NotFoundStatus",
                    {morv_stub::MakeReply(morv_stub::HttpResponse(404, ""))},
                    TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED,
                    false,
                    {9999},
                    1},
        // The re-issued request never reached a server: no feedback.
        AttemptCase{"RedirectToHostName",
                    {morv_stub::MakeReply(morv_stub::HttpRedirect(302, "http://agw.morv.test/x"))},
                    UV_EINVAL,
                    false,
                    {9999},
                    0}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return info.param.name; });

TEST_F(HttpQueryTest, ThreeConnectTimeoutsCountThreeFailures) {
    // Takes the stub's place on the same address and port, so StartStub() must not be called here.
    // Connects to it hang until the query's own timer ends them.
    morv_stub::BlackholeListener blackhole;
    ASSERT_TRUE(blackhole.Start(kServerIp, 80));
    // Must be set before the query starts. The attempts get three, two and one times the step,
    // here 90, 60 and 30 ms, so the test waits about 180 ms in place of the normal 20 seconds.
    HttpQuery::SetConnectTimeoutStepForTest(30);
    QueryRun run;
    ASSERT_EQ(0, run.Start(1, {{"a.morv.test", kAny}}));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(TARVIK_ERR_TIMER_TIMEOUT, run.m_code);
    EXPECT_TRUE(run.m_map.empty());
    EXPECT_EQ((std::vector<int64_t>{90, 60, 30}), run.Timeouts());
    HostIPCache::AddrProperty history = ServerHistory();
    EXPECT_EQ(0u, history.success_count);
    EXPECT_EQ(3u, history.fail_count);
    // Three failures keep the address; a fourth would drop it.
    EXPECT_EQ(kServer, Cached(g_gslb_host, kHttp, HostIPCache::E_IP_SOURCE_DNS));
}

// Nothing listens on port 80 here, so the system refuses the connect. Unlike a timeout this is not
// tried again: one attempt, one failure, and the system's error code is passed on.
TEST_F(HttpQueryTest, RefusedConnectEndsAtOnceWithOneFailure) {
    QueryRun run;
    ASSERT_EQ(0, run.Start(1, {{"a.morv.test", kAny}}));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(UV_ECONNREFUSED, run.m_code);
    EXPECT_EQ(1u, run.Timeouts().size());
    EXPECT_EQ(1u, ServerHistory().fail_count);
}

// ---- Reading the answer ---------------------------------------------------

TEST_F(HttpQueryTest, AnswersEnterTheCacheAndTheResultIsReadBack) {
    StartStub();
    // The cache ranks an address with history above the new answer's.
    GSLBAddr known("127.0.3.9", kAny, 0);
    // The address is stored under the source that a version 1 query uses, so it competes with the
    // new answer in the same lookup. One recorded success is enough to put it first.
    OnWorker([&] {
        HostIPCache::Update("a.morv.test", {known}, HostIPCache::E_IP_SOURCE_GSLB_STATIC);
        HostIPCache::UpdateAddrProperty(known, 1, HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
    });
    m_stub.Push(morv_stub::MakeReply(Answer()));
    QueryRun run;
    ASSERT_EQ(0, run.Start(1, {{"a.morv.test", kAny}}));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(0, run.m_code);
    EXPECT_EQ(known, run.m_map["a.morv.test"]);
    std::vector<GSLBAddr> held;
    OnWorker([&] { held = HostIPCache::GetHostAddrs("a.morv.test"); });
    EXPECT_EQ((std::vector<GSLBAddr>{known, GSLBAddr("127.0.3.1", kAny, 0)}), held);
}

struct AnswerCase {
    const char* name;
    std::map<std::string, int32_t> hosts;
    std::string reply;
    int code;
    // May be empty although the answer was stored, because the result is read back under the
    // protocol that was asked for.
    std::map<std::string, GSLBAddr> result;
    // An address that the answer put into the cache, with the protocol and
    // source it is found under.
    std::string cached_host;
    GSLBAddr cached;
};

class HttpQueryAnswer : public HttpQueryTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpQueryAnswer, CodeMapAndCache) {
    const AnswerCase& c = GetParam();
    StartStub();
    m_stub.Push(morv_stub::MakeReply(c.reply));
    QueryRun run;
    ASSERT_EQ(0, run.Start(1, c.hosts));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(c.code, run.m_code);
    EXPECT_EQ(c.result, run.m_map);
    // Always looked up under the static source, since every case here queries with version 1, also
    // those that send a pack.
    EXPECT_EQ(c.cached,
              Cached(c.cached_host, c.cached.protocol, HostIPCache::E_IP_SOURCE_GSLB_STATIC));
}

// The two-host cases differ in how the second host is missing. With no entry for b.morv.test the
// list counts as incomplete; with an entry that has no addresses the query is partly answered. In
// both, the address of a.morv.test is still delivered along with the error code.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpQueryAnswer,
    ::testing::Values(
        // "http" addresses do not answer a host asked for "any".
        AnswerCase{"HttpAddressesForAnyHost",
                   {{"a.morv.test", kAny}},
                   morv_stub::GslbReplyV2("a.morv.test", {{"127.0.3.1", "http", 80}}),
                   TARVIK_ERR_QUERY_NONE,
                   {},
                   "a.morv.test",
                   GSLBAddr("127.0.3.1", kHttp, 80)},
        AnswerCase{"AnswerNamesAnotherHost",
                   {{"a.morv.test", kAny}},
                   morv_stub::GslbReplyV1("b.morv.test", {"127.0.3.2"}),
                   TARVIK_ERR_QUERY_NONE,
                   {},
                   "b.morv.test",
                   GSLBAddr("127.0.3.2", kAny, 0)},
        AnswerCase{"TwoHostsOneCovered",
                   {{"a.morv.test", kHttp}, {"b.morv.test", kHttp}},
                   morv_stub::GslbReplyMulti({{"a.morv.test", {{"127.0.3.1", "http", 8080}}}}),
                   TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE,
                   {{"a.morv.test", GSLBAddr("127.0.3.1", kHttp, 8080)}},
                   "a.morv.test",
                   GSLBAddr("127.0.3.1", kHttp, 8080)},
        AnswerCase{"TwoHostsOneWithoutAddress",
                   {{"a.morv.test", kHttp}, {"b.morv.test", kHttp}},
                   morv_stub::GslbReplyMulti({{"a.morv.test", {{"127.0.3.1", "http", 8080}}},
                                              {"b.morv.test", {}}}),
                   TARVIK_ERR_QUERY_PARTIAL,
                   {{"a.morv.test", GSLBAddr("127.0.3.1", kHttp, 8080)}},
                   "a.morv.test",
                   GSLBAddr("127.0.3.1", kHttp, 8080)}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// The answer seen from a hostile server: a line break inside the address
// text. It never becomes an address, in the cache or in the result.
TEST_F(HttpQueryTest, AddressTextsThatAreNoAddressNeverReachTheCache) {
    // Copied into a request header, this text would end the line and begin another header.
    const std::string evil = "evil.example\r\nX-Injected: 1";
    StartStub();
    struct Case {
        const char* name;
        std::map<std::string, int32_t> hosts;
        std::string reply;
        int code;
        std::map<std::string, GSLBAddr> result;
    };
    // With one host the dropped text was the only one, so the address list is empty and nothing is
    // delivered. With two hosts a.morv.test loses its only address while b.morv.test keeps its
    // own, which gives the partial code and a map of one entry.
    const std::vector<Case> cases = {
        {"one host",
         {{"a.morv.test", kAny}},
         morv_stub::GslbReplyV1("a.morv.test", {evil}),
         TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY,
         {}},
        {"two hosts",
         {{"a.morv.test", kHttp}, {"b.morv.test", kHttp}},
         morv_stub::GslbReplyMulti(
             {{"a.morv.test", {{evil, "http", 80}}}, {"b.morv.test", {{"127.0.3.2", "http", 80}}}}),
         TARVIK_ERR_QUERY_PARTIAL,
         {{"b.morv.test", GSLBAddr("127.0.3.2", kHttp, 80)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing also removes the server address, so it has to be put back before the next query
        // can start.
        OnWorker([] { HostIPCache::Clear(); });
        OnWorker([] { HostIPCache::Update(g_gslb_host, {kServer}, HostIPCache::E_IP_SOURCE_DNS); });
        m_stub.Push(morv_stub::MakeReply(c.reply));
        QueryRun run;
        ASSERT_EQ(0, run.Start(1, c.hosts));
        ASSERT_TRUE(run.WaitResult());
        EXPECT_EQ(c.code, run.m_code);
        EXPECT_EQ(c.result, run.m_map);
        OnWorker([] { EXPECT_TRUE(HostIPCache::GetHostAddrs("a.morv.test").empty()); });
    }
}

// An answer body of the query's bound is read; one byte more is refused by
// the client before any of it is kept, in both request forms.
TEST_F(HttpQueryTest, AnswerBodyBound) {
    StartStub();
    struct Case {
        const char* name;
        std::map<std::string, int32_t> hosts;
        std::string inner;
        size_t size;
        int code;
    };
    const std::string one = morv_stub::GslbInnerV1("a.morv.test", {"127.0.3.1"});
    const std::string two =
        morv_stub::GslbInnerMulti({{"a.morv.test", {{"127.0.3.1", "http", 80}}},
                                   {"b.morv.test", {{"127.0.3.2", "http", 80}}}});
    // Taken from the class, so the cases stay on the two sides of the bound when it changes.
    const size_t bound = static_cast<size_t>(HttpQuery::kMaxAnswerBytes);
    const std::map<std::string, int32_t> one_host = {{"a.morv.test", kAny}};
    const std::map<std::string, int32_t> two_hosts = {{"a.morv.test", kHttp},
                                                      {"b.morv.test", kHttp}};
    const std::vector<Case> cases = {
        {"one host at the bound", one_host, one, bound, 0},
        {"one host past the bound", one_host, one, bound + 1,
         TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID},
        {"two hosts at the bound", two_hosts, two, bound, 0},
        {"two hosts past the bound", two_hosts, two, bound + 1,
         TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnWorker([] { HostIPCache::Clear(); });
        OnWorker([] { HostIPCache::Update(g_gslb_host, {kServer}, HostIPCache::E_IP_SOURCE_DNS); });
        morv_stub::GslbHeader header;
        // The version in the answer's header has to fit its inner document: the plain list for one
        // host is version 1, the form for several hosts version 2.
        header.version = c.hosts.size() == 1 ? 1 : 2;
        const std::string body =
            morv_stub::GslbPadBody(morv_stub::GslbAnswerBody(header, c.inner), c.size);
        // Makes sure that the padding hit the exact size. One byte off would move a case to the
        // other side of the bound.
        ASSERT_EQ(c.size, body.size());
        m_stub.Push(morv_stub::MakeReply(morv_stub::HttpResponse(200, body)));
        QueryRun run;
        ASSERT_EQ(0, run.Start(1, c.hosts));
        ASSERT_TRUE(run.WaitResult());
        EXPECT_EQ(c.code, run.m_code);
        // An accepted answer fills one entry per host, 1 or 2 here; a refused one leaves the map
        // empty.
        EXPECT_EQ(c.code == 0 ? c.hosts.size() : 0u, run.m_map.size());
        // The refused answer still came from a server that works.
        EXPECT_EQ(1u, ServerHistory().success_count);
    }
}

// ---- Starting, cancelling --------------------------------------------------

TEST_F(HttpQueryTest, CancelOrDestroyMidAttemptNeverCallsBack) {
    StartStub();
    // Applies to requests for which no action was pushed. The stub keeps the connection open
    // without answering, so the attempt is still running when it is cancelled or destroyed.
    m_stub.SetDefault(morv_stub::MakeHold());
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "cancel");
        // Both rounds use the same stub, whose count goes on: the first round waits for request 1,
        // the second for request 2. Waiting for a fixed 1 would let the second round go on before
        // its request was sent.
        size_t seen = m_stub.RequestCount();
        QueryRun run;
        ASSERT_EQ(0, run.Start(1, {{"a.morv.test", kAny}}));
        ASSERT_TRUE(m_stub.WaitForRequests(seen + 1, 10000));
        if (destroy) {
            run.Destroy();
        } else {
            run.Cancel();
            // Cancelling does not make the query usable again.
            EXPECT_EQ(TARVIK_ERR_QUERY_START_TWICE, run.StartAgain());
        }
        morv_test::Settle();
        EXPECT_EQ(0, run.m_calls);
    }
}

TEST_F(HttpQueryTest, StartTwiceIsRefused) {
    StartStub();
    m_stub.Push(morv_stub::MakeReply(Answer()));
    QueryRun run;
    ASSERT_EQ(0, run.Start(1, {{"a.morv.test", kAny}}));
    // This start may meet the first one still running or already answered; the code is the same.
    // The one after WaitResult() checks the finished state for certain.
    EXPECT_EQ(TARVIK_ERR_QUERY_START_TWICE, run.StartAgain());
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(TARVIK_ERR_QUERY_START_TWICE, run.StartAgain());
    morv_test::Settle(100);
    // The refused starts bring no callback of their own.
    EXPECT_EQ(1, run.Calls());
}

TEST_F(HttpQueryTest, EmptyServerAddressFailsTheStart) {
    // No server address in the cache and an unusable built-in list.
    OnWorker([] {
        // Takes out the address that SetUp() stored, so that the finder has to fall back on the
        // built-in list, which is then replaced by an empty object.
        HostIPCache::Clear();
        GSLBParser::SetFixedListForTest("{}");
    });
    QueryRun run;
    // The error is the return value of the start itself, and no callback follows it. A failure
    // here does not stop the test, so the built-in list is still restored at the end.
    EXPECT_EQ(UV_EINVAL, run.Start(1, {{"a.morv.test", kAny}}));
    morv_test::Settle();
    EXPECT_EQ(0, run.Calls());
    // The owner's cancel takes the finder out of the waiting set.
    run.Cancel();
    OnWorker([] {
        EXPECT_TRUE(tarvik::g_waiting_parsers.empty());
        // The replaced list is shared by the whole process. Left in place it would reach the tests
        // that run later.
        GSLBParser::RestoreFixedListForTest();
    });
}

TEST_F(HttpQueryTest, RefusedStartsSendNothing) {
    StartStub();
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        int code;
    };
    const std::vector<Case> cases = {
        {"host too long for the query path", {std::string(1100, 'a')}, TARVIK_ERR_PARAM_RANGE},
        {"no host", {}, TARVIK_ERR_PARAM_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, int32_t> protocols;
        for (const std::string& host : c.hosts) {
            protocols[host] = kAny;
        }
        QueryRun run;
        // Passes the list and the protocols on as they are, so the empty case hands the query both
        // an empty list and an empty map.
        EXPECT_EQ(c.code, run.StartList(1, c.hosts, protocols));
        morv_test::Settle(100);
        EXPECT_EQ(0, run.Calls());
    }
    // Counts connections and not requests: a refused start must not even connect. The stub is
    // running so that a connection would be noticed, and the pause in each round gives one time to
    // arrive.
    EXPECT_EQ(0u, m_stub.ConnectionCount());
}

}  // namespace
