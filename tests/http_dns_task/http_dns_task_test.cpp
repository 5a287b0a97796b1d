// The resolution task end to end: literal hosts, the cache, GSLB and
// resolver stages, refusals and cancellation, against a stub GSLB server.
#include "http_dns_task/http_dns_task.h"

#include <uv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_dns_task/http_dns_task_test_support.h"
#include "stub_server/stub_server.h"
#include "tarvik_errcode.h"

namespace {

using morv_test::FlushWorker;
using morv_test::kGslbIp;
using morv_test::OnWorker;
using tarvik::GSLBAddr;
using tarvik::HostIPCache;
using tarvik::HttpDNSTask;
using tarvik::Task;

// Drives HttpDNSTask from the test thread and checks its result code, addresses, state and the
// requests that reach the stub GSLB server. A TaskRun hops to the worker thread to construct, Init
// and Start the task; the result callback runs there and fills an outcome slot on which the test
// thread waits. The host cache outlives each task, so the fixture clears it around each test, and
// cases that seed it also clear it between rounds. Registration happens during static
// initialisation, so the worker thread is up before the first fixture needs it.
const ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new morv_test::WorkerEnvironment);

struct DnsResult {
    uint64_t task_id = 0;
    std::vector<std::string> hosts;
    std::map<std::string, GSLBAddr> addrs;
    // Starts at -1 so that a result slot which was never filled cannot pass for success, which is
    // 0.
    int code = -1;
};

// One HttpDNSTask, created, driven and deleted on the worker thread, as the
// registry does.
class TaskRun : public morv_test::TaskDriver<HttpDNSTask, DnsResult> {
  public:
    // Capturing the arguments and the local param by reference is sound because OnWorker returns
    // after the lambda has run, and the task reads the record during construction only.
    TaskRun(int type, const std::map<std::string, int32_t>& hosts) {
        OnWorker([&] {
            tarvik::TaskParam param;
            param.task_type = type;
            std::strncpy(param.host, tarvik::g_gslb_host.c_str(), sizeof(param.host) - 1);
            m_task = new HttpDNSTask(&param, m_id, hosts, &m_user_data, &m_host_callback);
        });
    }

    // `then` runs in the same worker message as the task's Start, so a result that Start has
    // posted is still waiting in the queue when `then` looks at the task or cancels it.
    int Start(const std::function<void(HttpDNSTask*)>& then = nullptr) {
        return StartTask(
            [this](uint64_t id, const std::vector<std::string>& hosts,
                   const std::map<std::string, GSLBAddr>& addrs, int code) {
                // Must come first: it compares this call with the flag held during Start, which is
                // how CalledInsideStart learns of a result delivered too early.
                NoteResult();
                // Deletion comes before outcome.Set, so a test woken by Wait already finds the
                // task gone. The arguments and the callable are still used afterwards, so whoever
                // calls back must keep them alive independently of the task.
                if (m_delete_in_callback) {
                    DeleteTask();
                }
                outcome.Set(DnsResult{id, hosts, addrs, code});
            },
            then);
    }
    // Init and Start, expecting both to succeed, then the one result.
    DnsResult Run() {
        // EXPECT is used because ASSERT macros need a function returning void. After a failed
        // Wait, Get still returns a default DnsResult with code -1, so the caller's own checks
        // fail too.
        EXPECT_TRUE(Init());
        EXPECT_EQ(Start(), 0);
        EXPECT_TRUE(outcome.Wait()) << "state " << State();
        return outcome.Get();
    }

    // Call it before Start or Run, since the callback reads the flag on the worker thread without
    // a lock.
    void DeleteInCallback() { m_delete_in_callback = true; }

  private:
    int m_host_callback = 0;
    bool m_delete_in_callback = false;
};

// libuv's only pool thread (UV_THREADPOOL_SIZE=1) held by a work item, so a
// resolver request queued behind it stays in flight until Release.
class PoolBlocker {
  public:
    // Covers a test that leaves early through a failed ASSERT. Without the release the pool thread
    // would go on waiting on a mutex and condition that no longer exist, and libuv would still
    // hold m_req.
    ~PoolBlocker() {
        if (m_running) {
            Release();
        }
    }
    // With more threads another one would pick up the resolver request and nothing would be held
    // back. An unset variable counts as unusable because libuv then starts four threads.
    static bool Usable() {
        const char* size = std::getenv("UV_THREADPOOL_SIZE");
        return size != nullptr && std::string(size) == "1";
    }
    // Returns once Work is running, so anything queued on the pool from then on waits behind it.
    // The queueing goes through OnWorker because uv_queue_work may be called on the loop's own
    // thread only.
    void Block() {
        OnWorker([this] {
            m_req.data = this;
            ASSERT_EQ(uv_queue_work(tarvik::g_worker_thread.GetLoop(), &m_req, &PoolBlocker::Work,
                                    &PoolBlocker::AfterWork),
                      0);
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_running; });
    }
    // Waits for AfterWork, which runs on the loop thread, so calling this from the worker thread
    // would deadlock. When it returns, libuv has finished with m_req and the object may be
    // destroyed. A repeated call, such as the destructor's after an explicit one, returns at once.
    void Release() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_release) {
            return;
        }
        m_release = true;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_done; });
    }

  private:
    // Runs on the pool thread and occupies it until m_release is set. One condition variable
    // serves three different waits, hence notify_all and a predicate on each wait.
    static void Work(uv_work_t* req) {
        auto* self = static_cast<PoolBlocker*>(req->data);
        std::unique_lock<std::mutex> lock(self->m_mutex);
        self->m_running = true;
        self->m_cond.notify_all();
        self->m_cond.wait(lock, [self] { return self->m_release; });
    }
    // Runs on the loop thread after Work has returned; setting m_done is what lets Release finish.
    static void AfterWork(uv_work_t* req, int /*status*/) {
        auto* self = static_cast<PoolBlocker*>(req->data);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_done = true;
        self->m_cond.notify_all();
    }

    uv_work_t m_req{};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_running = false;
    bool m_release = false;
    bool m_done = false;
};

class HttpDNSTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cache is reached through static functions and shared by the whole program, so an
        // entry from an earlier test could turn an expected GSLB query into a hit.
        OnWorker([] { HostIPCache::Clear(); });
        // Port 80 needs the right to bind a low port on many systems. A fatal failure here makes
        // gtest skip the test body, so no task runs without its stub.
        ASSERT_TRUE(m_gslb.Start(kGslbIp, 80));
        m_gslb.SetHandler(morv_stub::GslbTableHandler(m_table));
    }
    void TearDown() override {
        m_gslb.Stop();
        OnWorker([] { HostIPCache::Clear(); });
    }

    // Replaces the table handler: each later request gets this same reply, whatever host it asks
    // for.
    void AnswerGslbWith(const std::string& response) {
        m_gslb.SetHandler(
            [response](const std::string&) { return morv_stub::MakeReply(response); });
    }
    // `source` matters as much as the address, because the cache stage accepts an entry by where
    // it came from.
    static void Seed(const std::string& host, const GSLBAddr& addr, int32_t source) {
        OnWorker([&] { HostIPCache::Update(host, {addr}, source); });
    }
    // The copy is made on the worker thread, where the tasks run too, so it cannot interleave with
    // a cache update of theirs.
    static std::vector<GSLBAddr> CachedAddrs(const std::string& host) {
        std::vector<GSLBAddr> addrs;
        OnWorker([&] { addrs = HostIPCache::GetHostAddrs(host); });
        return addrs;
    }
    // Decodes the requests received since the stub started, not just those of the last task. Tests
    // with several rounds therefore look at back() or at a running index.
    std::vector<morv_stub::GslbQuery> GslbQueries() {
        std::vector<morv_stub::GslbQuery> out;
        for (const std::string& raw : m_gslb.Requests()) {
            morv_stub::GslbQuery q;
            EXPECT_TRUE(morv_stub::DecodeGslbQuery(raw, &q)) << raw;
            out.push_back(q);
        }
        return out;
    }

    // What the stub GSLB server knows: a v1 GET gets the plain texts ("any"),
    // a v2 GET the objects.
    morv_stub::GslbTable m_table{
        {"a.morv.test", {{"10.3.3.3", "any", 0}}},
        {"b.morv.test", {{"10.4.4.4", "any", 0}}},
        {"web.morv.test", {{"10.2.2.2", "http", 8080}}},
    };
    morv_stub::StubServer m_gslb;
};

// The task base: the connect host is the record's text up to its zero and
// never more than the field holds; the base Start starts nothing.
class BareTask : public Task {
  public:
    using Task::Task;
    bool Init() override { return true; }
    void Cancel() override {}
};

TEST(TaskBase, ConnectHostIsTheRecordsTextUpToItsZero) {
    struct Case {
        std::string field;  // bytes written into the 256-byte host field
        std::string host;
    } cases[] = {
        {std::string(255, 'h'), std::string(255, 'h')},
        {std::string("agw.morv.test\0garbage", 21), "agw.morv.test"},
        {"", ""},
        {std::string(256, 'x'), std::string(255, 'x')},  // no zero at all
    };
    for (const Case& c : cases) {
        tarvik::TaskParam param;
        param.task_type = Task::E_TASK_COMMUNICATION;
        // The second case copies 21 bytes: 13 of text, the zero and 7 of garbage, and just the
        // first 13 may come back. The last case fills all 256 bytes, leaves no terminator and must
        // be cut to 255.
        std::memcpy(param.host, c.field.data(), c.field.size());
        BareTask task(&param, 7);
        // The record is read during construction only.
        param.task_type = 0;
        std::memset(param.host, 'z', sizeof(param.host));
        EXPECT_EQ(task.GetConnectHost(), c.host);
        EXPECT_EQ(task.GetTaskType(), Task::E_TASK_COMMUNICATION);
        EXPECT_EQ(task.GetTaskId(), 7u);
        EXPECT_EQ(task.Task::Start(), 0);
    }
}

// The boundary is '9', 0x39: '-', '.' and '/' (0x2D to 0x2F) lie below it, ':' (0x3A) and 0x7F
// above. Bytes from 0x80 up must not count, which is what comparing signed chars gives (0x80 is
// -128); an unsigned comparison would break those cases.
TEST(HttpDNSTaskNames, ABytAboveNineMakesAName) {
    struct Case {
        std::string host;
        bool name;
    } cases[] = {
        {"10.0.0.1", false},
        {"1-2/3", false},
        {"0123456789", false},
        {" \t./-", false},
        {std::string("1.2\x80\xff.3"), false},
        {std::string("\xc3\xa9\xc3\xa8"), false},  // UTF-8 letters are bytes >= 0x80
        {"::1", true},                             // ':' is 0x3A
        {"localhost", true},
        {"1.2.3.a", true},
        {"a.1.2.3", true},
        {std::string("\x7f"), true},
        {std::string("1\0:", 3), true},  // looks at every byte of the host, not up to a zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpDNSTask::IsDomainName(c.host), c.name) << c.host;
    }
}

// A host without a byte above '9' is taken as an address without further checking, so even "1-2/3"
// comes back unchanged as the ip, with the requested protocol and port 0.
TEST_F(HttpDNSTaskTest, AddressLiteralsAreAnsweredWithoutAQuery) {
    struct Case {
        std::string host;
        int type;
        int32_t protocol;
    } cases[] = {
        {"10.0.0.1", Task::E_TASK_HTTP_DNS_GET, GSLBAddr::E_IP_PROTOCOL_ANY},
        {"192.168.1.10", Task::E_TASK_HTTP_DNS_GET, GSLBAddr::E_IP_PROTOCOL_ANY},
        {"192.168.1.10", Task::E_TASK_AGW_HTTP_DNS_GET, GSLBAddr::E_IP_PROTOCOL_HTTPS},
        {"1-2/3", Task::E_TASK_HTTP_DNS_GET, GSLBAddr::E_IP_PROTOCOL_ANY},
        {std::string("1.2\x80\xff.3"), Task::E_TASK_HTTP_DNS_POST, GSLBAddr::E_IP_PROTOCOL_ANY},
        {"10.0.0.1", Task::E_TASK_AGW_HTTP_DNS_POST, GSLBAddr::E_IP_PROTOCOL_GRPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " type " + std::to_string(c.type));
        TaskRun run(c.type, {{c.host, c.protocol}});
        DnsResult r = run.Run();
        // Even an answer known at once has to arrive in a later worker message, so the code that
        // called Start is not re-entered.
        EXPECT_FALSE(run.CalledInsideStart());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.task_id, run.Id());
        EXPECT_EQ(r.hosts, std::vector<std::string>{c.host});
        ASSERT_EQ(r.addrs.count(c.host), 1u);
        EXPECT_EQ(r.addrs[c.host], GSLBAddr(c.host, c.protocol, 0));
        EXPECT_EQ(run.State(), HttpDNSTask::E_HTTP_DNS_STATE_FINISH);
        // Gives a wrongly posted second result the chance to arrive before the calls are counted.
        FlushWorker();
        EXPECT_EQ(run.outcome.Calls(), 1);
    }
    EXPECT_EQ(m_gslb.ConnectionCount(), 0u);
}

// ::1 and localhost are names to the task: they go through the stages and,
// with the GSLB server overloaded (4104), reach the system resolver.
TEST_F(HttpDNSTaskTest, AnyFallsBackToTheResolverAfterTheGslbStage) {
    AnswerGslbWith(morv_stub::GslbReplyResult(-4));
    struct Case {
        std::string host;
        std::vector<std::string> ips;  // any of these
    } cases[] = {
        {"::1", {"::1"}},
        {"localhost", {"127.0.0.1", "::1"}},
        {"agw.morv.test", {"127.0.0.90"}},
    };
    // The stub's request list grows over the rounds, so the expected size goes 1, 2, 3. The last
    // case also needs a system resolver that maps agw.morv.test to 127.0.0.90.
    size_t gets = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TaskRun run(Task::E_TASK_HTTP_DNS_GET, {{c.host, GSLBAddr::E_IP_PROTOCOL_ANY}});
        DnsResult r = run.Run();
        EXPECT_EQ(r.code, 0);
        // Checked before the lookup below, because operator[] on a missing host would insert an
        // empty address.
        ASSERT_EQ(r.addrs.count(c.host), 1u);
        const GSLBAddr& a = r.addrs[c.host];
        EXPECT_NE(std::find(c.ips.begin(), c.ips.end(), a.ip), c.ips.end()) << a.ip;
        EXPECT_EQ(a.protocol, GSLBAddr::E_IP_PROTOCOL_ANY);
        EXPECT_EQ(a.port, 0);
        std::vector<morv_stub::GslbQuery> queries = GslbQueries();
        ASSERT_EQ(queries.size(), ++gets);
        EXPECT_FALSE(queries.back().is_post);
        EXPECT_EQ(queries.back().version, 1u);
        EXPECT_EQ(queries.back().hosts, std::vector<std::string>{c.host});
    }
}

TEST_F(HttpDNSTaskTest, AnyEndsWithTheResolverCodeWhenItFails) {
    AnswerGslbWith(morv_stub::GslbReplyResult(-4));
    TaskRun run(Task::E_TASK_HTTP_DNS_GET, {{"nowhere.morv.test", GSLBAddr::E_IP_PROTOCOL_ANY}});
    DnsResult r = run.Run();
    // The resolver's failure code depends on the system, so the test asks just for an error that
    // is not the GSLB stage's, which proves that the later stage replaced it.
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, TARVIK_ERR_GSLB_OVERLOAD);
    EXPECT_TRUE(r.addrs.empty());
    EXPECT_EQ(m_gslb.RequestCount(), 1u);
}

TEST_F(HttpDNSTaskTest, CacheStageFindsOnlyGslbAnswersOfTheTypesVersion) {
    struct Case {
        int type;
        int32_t protocol;
        GSLBAddr seeded;
        int32_t source;
        bool hit;
        GSLBAddr gslb_answer;  // what the GSLB stage gives on a miss
        uint32_t version;
    } cases[] = {
        {1, 16, {"10.1.1.1", 16, 0}, HostIPCache::E_IP_SOURCE_GSLB_STATIC, true, {}, 0},
        {3, 16, {"10.1.1.1", 16, 0}, HostIPCache::E_IP_SOURCE_GSLB_STATIC, true, {}, 0},
        {1, 16, {"10.1.1.1", 16, 0}, HostIPCache::E_IP_SOURCE_DNS, false, {"10.2.2.2", 16, 0}, 1},
        {1,
         16,
         {"10.1.1.1", 16, 0},
         HostIPCache::E_IP_SOURCE_GSLB_AGW,
         false,
         {"10.2.2.2", 16, 0},
         1},
        {2, 1, {"10.1.1.1", 1, 8080}, HostIPCache::E_IP_SOURCE_GSLB_AGW, true, {}, 0},
        {4, 1, {"10.1.1.1", 1, 8080}, HostIPCache::E_IP_SOURCE_GSLB_AGW, true, {}, 0},
        {2,
         1,
         {"10.1.1.1", 1, 8080},
         HostIPCache::E_IP_SOURCE_GSLB_STATIC,
         false,
         {"10.2.2.2", 1, 8080},
         2},
        {2,
         1,
         {"10.1.1.1", 1, 8080},
         HostIPCache::E_IP_SOURCE_DNS,
         false,
         {"10.2.2.2", 1, 8080},
         2},
    };
    const std::string host = "web.morv.test";
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " source " + std::to_string(c.source));
        // An entry left under the same host by the previous row could give this one a false hit.
        OnWorker([] { HostIPCache::Clear(); });
        Seed(host, c.seeded, c.source);
        TaskRun run(c.type, {{host, c.protocol}});
        DnsResult r = run.Run();
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.addrs[host], c.hit ? c.seeded : c.gslb_answer);
        if (c.hit) {
            EXPECT_EQ(m_gslb.RequestCount(), requests);
        } else {
            // The running total rises on a miss and stays put on a hit, so a hit that still asked
            // the server fails the comparison above.
            ASSERT_EQ(m_gslb.RequestCount(), ++requests);
            EXPECT_EQ(GslbQueries().back().version, c.version);
        }
    }
}

// Types 2 and 4 never ask the resolver; types 1 and 3 do after any GSLB error.
TEST_F(HttpDNSTaskTest, GslbErrorEndsAProtocolTaskButNotAnAnyTask) {
    struct Case {
        std::string reply;
        int code;
    } cases[] = {
        {morv_stub::GslbReplyResult(-1, 2), TARVIK_ERR_GSLB_SYSTEM_ERROR},
        {morv_stub::GslbReplyResult(-2, 2), TARVIK_ERR_GSLB_DATA_NOT_FOUND},
        {morv_stub::GslbReplyResult(-4, 2), TARVIK_ERR_GSLB_OVERLOAD},
        {morv_stub::GslbReplyGarbage(), TARVIK_ERR_JSON_PARSE},
        {morv_stub::HttpResponse(404, ""), TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED},
    };
    const std::string host = "agw.morv.test";  // the resolver knows it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        AnswerGslbWith(c.reply);
        {
            TaskRun run(Task::E_TASK_AGW_HTTP_DNS_GET, {{host, GSLBAddr::E_IP_PROTOCOL_HTTP}});
            DnsResult r = run.Run();
            EXPECT_EQ(r.code, c.code);
            EXPECT_TRUE(r.addrs.empty());
            // Indirect evidence: the resolver knows this host, so a lookup would have succeeded
            // and left an entry in the cache.
            EXPECT_TRUE(CachedAddrs(host).empty()) << "the resolver was asked";
        }
        {
            TaskRun run(Task::E_TASK_HTTP_DNS_GET, {{host, GSLBAddr::E_IP_PROTOCOL_ANY}});
            DnsResult r = run.Run();
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.addrs[host], GSLBAddr("127.0.0.90", 16, 0));
        }
        // The type 1 run has just put the resolver's answer into the cache; left there, it would
        // fail the emptiness check of the next round.
        OnWorker([] { HostIPCache::Clear(); });
    }
}

// A GSLB stage that cannot even start (the only GSLB server address known
// is no address) hands the hosts on at once: type 2 finishes with the
// start's code, type 1 goes on to the resolver.
TEST_F(HttpDNSTaskTest, GslbStageThatCannotStartHandsItsHostsOn) {
    const std::string host = "agw.morv.test";
    for (int type : {Task::E_TASK_AGW_HTTP_DNS_GET, Task::E_TASK_HTTP_DNS_GET}) {
        SCOPED_TRACE(type);
        OnWorker([] { HostIPCache::Clear(); });
        Seed(tarvik::g_gslb_host, GSLBAddr("not-an-ip", GSLBAddr::E_IP_PROTOCOL_HTTP, 80),
             HostIPCache::E_IP_SOURCE_DNS);
        const bool any = type == Task::E_TASK_HTTP_DNS_GET;
        TaskRun run(type,
                    {{host, any ? GSLBAddr::E_IP_PROTOCOL_ANY : GSLBAddr::E_IP_PROTOCOL_HTTP}});
        DnsResult r = run.Run();
        if (any) {
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.addrs[host], GSLBAddr("127.0.0.90", 16, 0));
        } else {
            // UV_EINVAL is what libuv's address conversion returns for text that is not an ip, so
            // the start's own error reaches the caller unchanged.
            EXPECT_EQ(r.code, UV_EINVAL);
            EXPECT_TRUE(r.addrs.empty());
        }
        EXPECT_FALSE(run.CalledInsideStart());
    }
    EXPECT_EQ(m_gslb.ConnectionCount(), 0u);
}

TEST_F(HttpDNSTaskTest, InitRefusesAProtocolThatDoesNotFitTheType) {
    // Types 1 and 3 accept 16 alone; types 2 and 4 accept the concrete range, tested at its edges:
    // 0 and 15 pass, -1 and 16 do not. Types 0 and 5 are refused even with a protocol that fits
    // another type.
    struct Case {
        int type;
        int32_t protocol;
        bool accepted;
    } cases[] = {
        {1, 16, true},  {3, 16, true},  {1, 1, false},  {1, 0, false},
        {3, 8, false},  {2, 16, false}, {4, 16, false}, {2, 0, true},
        {2, 15, true},  {4, 2, true},   {2, -1, false}, {2, 17, false},
        {1, 32, false}, {5, 16, false}, {5, 1, false},  {0, 16, false},
    };
    for (const Case& c : cases) {
        TaskRun run(c.type, {{"web.morv.test", c.protocol}});
        EXPECT_EQ(run.Init(), c.accepted) << "type " << c.type << " protocol " << c.protocol;
        // The state advances even when Init refuses, so a refused task is used up and cannot be
        // initialised again with better luck.
        EXPECT_EQ(run.State(), HttpDNSTask::E_HTTP_DNS_STATE_INITED);
        EXPECT_FALSE(run.Init()) << "a second Init";
    }
    // One host that does not fit refuses the whole task.
    TaskRun mixed(Task::E_TASK_AGW_HTTP_DNS_POST, {{"a.morv.test", 1}, {"b.morv.test", 16}});
    EXPECT_FALSE(mixed.Init());
    // An empty host would pass as a literal and come back as an empty address.
    TaskRun empty(Task::E_TASK_HTTP_DNS_GET, {{"", 16}});
    EXPECT_FALSE(empty.Init());
    EXPECT_EQ(m_gslb.ConnectionCount(), 0u);
}

// Protocol 0 passes Init for type 2, finds no address anywhere (protocols
// match exactly) and ends with the GSLB stage's code.
TEST_F(HttpDNSTaskTest, ProtocolZeroEndsWithTheGslbStagesCode) {
    // The stub does know this host, with an http address, so the failure comes from the protocol
    // comparison: 0 is no wildcard.
    TaskRun run(Task::E_TASK_AGW_HTTP_DNS_GET, {{"web.morv.test", 0}});
    DnsResult r = run.Run();
    EXPECT_EQ(r.code, TARVIK_ERR_QUERY_NONE);
    EXPECT_TRUE(r.addrs.empty());
    EXPECT_EQ(m_gslb.RequestCount(), 1u);
}

TEST_F(HttpDNSTaskTest, StartOnlyOnceAndOnlyAfterInit) {
    TaskRun early(Task::E_TASK_HTTP_DNS_GET, {{"10.0.0.1", 16}});
    EXPECT_EQ(early.Start(), TARVIK_ERR_TASK_NOT_INITIAL);
    // A refused Start leaves the state alone, so it does not count as the task's one start.
    EXPECT_EQ(early.State(), HttpDNSTask::E_HTTP_DNS_STATE_NONE);

    TaskRun run(Task::E_TASK_HTTP_DNS_GET, {{"10.0.0.1", 16}});
    ASSERT_TRUE(run.Init());
    EXPECT_EQ(run.Start(), 0);
    EXPECT_EQ(run.Start(), TARVIK_ERR_TASK_NOT_INITIAL);
    ASSERT_TRUE(run.outcome.Wait());
    FlushWorker();
    EXPECT_EQ(run.outcome.Calls(), 1);
    EXPECT_EQ(run.outcome.Get().code, 0);
    // StartTask had set the callback on this task too, so a count of zero shows that a refused
    // Start reports through its return value alone.
    EXPECT_EQ(early.outcome.Calls(), 0);
}

TEST_F(HttpDNSTaskTest, CancelledTaskNeverCallsBack) {
    // Never initialised, and cancelled twice: nothing happens.
    TaskRun fresh(Task::E_TASK_HTTP_DNS_GET, {{"web.morv.test", 16}});
    fresh.Do([](HttpDNSTask* t) {
        t->Cancel();
        t->Cancel();
    });
    // Cancelling before Init leaves the state at NONE; CANCELLED is reached from a running stage,
    // as checked further down.
    EXPECT_EQ(fresh.State(), HttpDNSTask::E_HTTP_DNS_STATE_NONE);
    // The result already posted (a literal answers inside Start).
    TaskRun posted(Task::E_TASK_HTTP_DNS_GET, {{"10.0.0.1", 16}});
    ASSERT_TRUE(posted.Init());
    // The literal's result is already queued when Cancel runs in the same message, so Cancel has
    // to stop a delivery that is on its way.
    ASSERT_EQ(posted.Start([](HttpDNSTask* t) { t->Cancel(); }), 0);
    // The cache stage's result pending.
    TaskRun cache(Task::E_TASK_HTTP_DNS_GET, {{"web.morv.test", 16}});
    ASSERT_TRUE(cache.Init());
    int32_t cache_state = -1;
    // The state is read inside the Start message, before the cache stage's result can be handled;
    // a separate State() call could come too late and see the next stage.
    ASSERT_EQ(cache.Start([&](HttpDNSTask* t) {
        cache_state = t->GetState();
        t->Cancel();
        t->Cancel();
    }),
              0);
    EXPECT_EQ(cache_state, HttpDNSTask::E_HTTP_DNS_STATE_CACHE_QUERY);
    FlushWorker();
    EXPECT_EQ(posted.outcome.Calls(), 0);
    EXPECT_EQ(cache.outcome.Calls(), 0);
    EXPECT_EQ(cache.State(), HttpDNSTask::E_HTTP_DNS_STATE_CANCELLED);
    EXPECT_EQ(m_gslb.ConnectionCount(), 0u) << "the GSLB stage started after the cancel";
}

TEST_F(HttpDNSTaskTest, CancelWhileTheGslbStageRuns) {
    // A held request gets no reply, which keeps the task in the HTTP stage for as long as the test
    // needs.
    m_gslb.SetHandler([](const std::string&) { return morv_stub::MakeHold(); });
    TaskRun run(Task::E_TASK_HTTP_DNS_GET, {{"web.morv.test", 16}});
    ASSERT_TRUE(run.Init());
    ASSERT_EQ(run.Start(), 0);
    // Waiting for the stub to receive the request comes first, because right after Start the task
    // may still be in the cache stage.
    ASSERT_TRUE(m_gslb.WaitForRequests(1, 10000));
    EXPECT_EQ(run.State(), HttpDNSTask::E_HTTP_DNS_STATE_HTTP_QUERY);
    run.Do([](HttpDNSTask* t) { t->Cancel(); });
    // A held connection closed by the cancel is the server's only news.
    m_gslb.SetHandler(morv_stub::GslbTableHandler(m_table));
    FlushWorker();
    EXPECT_EQ(run.outcome.Calls(), 0);
    EXPECT_EQ(run.State(), HttpDNSTask::E_HTTP_DNS_STATE_CANCELLED);
}

TEST_F(HttpDNSTaskTest, CancelWhileTheResolverStageRuns) {
    if (!PoolBlocker::Usable()) {
        GTEST_SKIP() << "needs UV_THREADPOOL_SIZE=1";
    }
    AnswerGslbWith(morv_stub::GslbReplyResult(-4));
    // Declared before the task so that it is destroyed after it: if an ASSERT ends the test early,
    // the task is cancelled and deleted first, and then the pool thread is let go.
    PoolBlocker pool;
    pool.Block();
    const std::string host = "agw.morv.test";
    auto run = std::make_unique<TaskRun>(Task::E_TASK_HTTP_DNS_GET,
                                         std::map<std::string, int32_t>{{host, 16}});
    ASSERT_TRUE(run->Init());
    ASSERT_EQ(run->Start(), 0);
    // The resolver request waits behind the blocked pool thread.
    int32_t state = -1;
    // Nothing signals the entry into the resolver stage, so the state is polled, at most 1000
    // times 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && state != HttpDNSTask::E_HTTP_DNS_STATE_DNS_QUERY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = run->State();
    }
    ASSERT_EQ(state, HttpDNSTask::E_HTTP_DNS_STATE_DNS_QUERY);
    run->Do([](HttpDNSTask* t) { t->Cancel(); });
    EXPECT_EQ(run->State(), HttpDNSTask::E_HTTP_DNS_STATE_CANCELLED);
    // The lookup gets its thread only now, after the cancel, so its completion meets a cancelled
    // task that still exists.
    pool.Release();
    // A second item on the one pool thread starts only after the lookup has
    // finished, and its completion runs after the lookup's.
    PoolBlocker drain;
    drain.Block();
    drain.Release();
    FlushWorker();
    EXPECT_EQ(run->outcome.Calls(), 0);
    // The resolver knows this host, so an empty cache means that the late answer was dropped and
    // not merely that the lookup failed.
    EXPECT_TRUE(CachedAddrs(host).empty()) << "a cancelled lookup's answer entered the cache";
    run.reset();
}

TEST_F(HttpDNSTaskTest, TheRegistryMayDeleteTheTaskInsideItsResult) {
    // One host for the GSLB stage and one literal, so the result that triggers the deletion
    // combines answers from two sources.
    TaskRun run(Task::E_TASK_HTTP_DNS_GET, {{"a.morv.test", 16}, {"10.0.0.1", 16}});
    run.DeleteInCallback();
    DnsResult r = run.Run();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.addrs.size(), 2u);
    // The driver reports -1 once its task pointer is null, and its destructor then has nothing
    // left to delete.
    EXPECT_EQ(run.State(), -1);
}

// The form of the GSLB request follows the hosts still to ask: one left
// after the cache gives a one-host GET, two give a POST.
TEST_F(HttpDNSTaskTest, GslbRequestFormFollowsTheHostsLeftToAsk) {
    Seed("a.morv.test", GSLBAddr("10.9.9.9", 16, 0), HostIPCache::E_IP_SOURCE_GSLB_STATIC);
    {
        TaskRun run(Task::E_TASK_HTTP_DNS_POST, {{"a.morv.test", 16}, {"b.morv.test", 16}});
        DnsResult r = run.Run();
        EXPECT_EQ(r.code, 0);
        // The result lists each requested host, the cached one included, although just b.morv.test
        // was sent to the server.
        EXPECT_EQ(r.hosts, (std::vector<std::string>{"a.morv.test", "b.morv.test"}));
        EXPECT_EQ(r.addrs["a.morv.test"], GSLBAddr("10.9.9.9", 16, 0));
        EXPECT_EQ(r.addrs["b.morv.test"], GSLBAddr("10.4.4.4", 16, 0));
        std::vector<morv_stub::GslbQuery> q = GslbQueries();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_FALSE(q[0].is_post);
        EXPECT_EQ(q[0].hosts, std::vector<std::string>{"b.morv.test"});
        EXPECT_EQ(q[0].host_header, tarvik::g_gslb_host);
    }
    // Without this a.morv.test would still be answered from its seed, and the second task would
    // not have two hosts to ask for.
    OnWorker([] { HostIPCache::Clear(); });
    {
        // Written in the order b, a, but the std::map sorts its keys, so the POST is expected to
        // list a.morv.test first.
        TaskRun run(Task::E_TASK_HTTP_DNS_POST, {{"b.morv.test", 16}, {"a.morv.test", 16}});
        DnsResult r = run.Run();
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.addrs["a.morv.test"], GSLBAddr("10.3.3.3", 16, 0));
        EXPECT_EQ(r.addrs["b.morv.test"], GSLBAddr("10.4.4.4", 16, 0));
        std::vector<morv_stub::GslbQuery> q = GslbQueries();
        // The first block's GET is still in the list, so this task's request is the second one,
        // q[1].
        ASSERT_EQ(q.size(), 2u);
        EXPECT_TRUE(q[1].is_post);
        EXPECT_EQ(q[1].hosts, (std::vector<std::string>{"a.morv.test", "b.morv.test"}));
    }
}

// A partial answer is posted with the hosts it has and the last stage's code.
TEST_F(HttpDNSTaskTest, PartialAnswerCarriesTheLastStagesCode) {
    TaskRun partial(Task::E_TASK_AGW_HTTP_DNS_POST,
                    {{"web.morv.test", 1}, {"nobody.morv.test", 1}});
    DnsResult r = partial.Run();
    EXPECT_EQ(r.code, TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE);
    ASSERT_EQ(r.addrs.size(), 1u);
    EXPECT_EQ(r.addrs["web.morv.test"], GSLBAddr("10.2.2.2", 1, 8080));
    // Both hosts are listed though just one has an address, so a caller finds the unresolved ones
    // by comparing hosts with addrs and must not read a nonzero code as an empty answer.
    EXPECT_EQ(r.hosts.size(), 2u);
}

}  // namespace
