// The task registry below the exports: its user count, the host callbacks
// it makes of results (also of results no task produces), the validity
// rules of connection reports and the hourly refresh.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_guard.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"
#include "interface/interface_support.h"
#include "stub_server/stub_server.h"
#include "task_manager/task.h"
#include "task_manager/task_manager.h"

namespace {

using morv_test::OnWorker;
using morv_test::Recorder;
using tarvik::g_task_manager;
using tarvik::GSLBAddr;
using tarvik::HostIPCache;
using tarvik::TaskManager;

// Runs the worker thread around each test and prepares the init parameters. Registering users with
// g_task_manager is left to the tests, as some of them need a registry without any.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tarvik::g_worker_thread.Init(), 0);
        m_param = morv_test::MakeInitParam("registry", m_tmp.Path());
    }
    // Expects a running worker, so a test that stops it has to start it again before it ends.
    void TearDown() override { EXPECT_EQ(tarvik::g_worker_thread.Uninit(), 0); }

    // The result is captured by reference and read right after the call, so this relies on
    // OnWorker returning only when the lambda has run. If the lambda never ran, the -1 would show
    // it.
    int Uninit(std::thread::id id) {
        int result = -1;
        OnWorker([&] { result = g_task_manager.Uninit(id); });
        return result;
    }
    int RefCount() {
        int count = -1;
        OnWorker([&] { count = g_task_manager.RefCountForTest(); });
        return count;
    }

    const morv_test::TempDir m_tmp;
    TAG_TARVIK_INIT_PARAM m_param;
};

// The count always equals the number of registered thread ids.
TEST_F(RegistryTest, UsersCountOncePerThreadId) {
    const std::thread::id a = std::this_thread::get_id();
    std::thread::id b;
    // Only the id is needed: the thread has already ended when b is registered. The test thread is
    // still running, so b cannot equal a.
    std::thread([&b] { b = std::this_thread::get_id(); }).join();

    EXPECT_EQ(Uninit(a), TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND);
    ASSERT_EQ(g_task_manager.Init(&m_param, a), 0);
    // A repeated Init with the same id succeeds but adds no second user, so a single Uninit is
    // enough to remove it.
    ASSERT_EQ(g_task_manager.Init(&m_param, a), 0);
    EXPECT_EQ(RefCount(), 1);
    ASSERT_EQ(g_task_manager.Init(&m_param, b), 0);
    EXPECT_EQ(RefCount(), 2);

    // The REFERENCED code does not mean that the call was refused: a is removed, as the next two
    // checks show, and the code only tells that b still uses the registry. The last user to leave
    // gets 0.
    EXPECT_EQ(Uninit(a), TARVIK_ERR_TASK_MANAGER_REFERENCED);
    EXPECT_EQ(Uninit(a), TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND);
    EXPECT_EQ(RefCount(), 1);
    EXPECT_EQ(Uninit(b), 0);
    EXPECT_EQ(RefCount(), 0);
    EXPECT_EQ(Uninit(b), TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND);
}

// The first user's start needs the worker; without it nothing is counted.
TEST_F(RegistryTest, InitWithoutWorker) {
    // Stops the worker that SetUp started; it is started again at the end so that TearDown's
    // Uninit still returns 0.
    ASSERT_EQ(tarvik::g_worker_thread.Uninit(), 0);
    EXPECT_EQ(g_task_manager.Init(&m_param, std::this_thread::get_id()),
              TARVIK_ERR_THREAD_NOT_INITIAL);
    // Asked directly and not through RefCount(), which needs the worker that is stopped here.
    EXPECT_FALSE(g_task_manager.HasUsers());
    ASSERT_EQ(tarvik::g_worker_thread.Init(), 0);
}

// Results as they reach the host. Bodies of the callback thread's messages,
// called here directly: some of these results no task produces.
TEST_F(RegistryTest, ResolutionResultsAsTheHostSeesThem) {
    // The arguments are ip, protocol, port: the type-2 success below reports protocol 1 and port
    // 443.
    const std::map<std::string, GSLBAddr> with_addr = {{"h.test", GSLBAddr("10.0.0.9", 1, 443)}};
    const std::map<std::string, GSLBAddr> empty;
    struct Case {
        const char* name;
        const std::map<std::string, GSLBAddr>* map;
        int errcode;
        int32_t task_type;
        bool has_ip;
        int expected_code;
    };
    const Case cases[] = {
        {"type 1 success", &with_addr, 0, 1, true, 0},
        {"type 2 success", &with_addr, 0, 2, true, 0},
        {"an error hides a partial map", &with_addr, 4201, 1, false, 4201},
        {"type 2 error", &with_addr, 3503, 2, false, 3503},
        {"code 0 without the host is an error", &empty, 0, 1, false, TARVIK_ERR_QUERY_NONE},
        {"the same for type 2", &empty, 0, 2, false, TARVIK_ERR_QUERY_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        // The callback travels as an untyped pointer, and the task type alone tells which
        // signature it has. The two must match, since calling a function through the wrong type is
        // undefined.
        void* callback = c.task_type == 1 ? reinterpret_cast<void*>(&Recorder::OnAddr)
                                          : reinterpret_cast<void*>(&Recorder::OnProtocolAddr);
        // Runs on the test thread, so the record is there on return and the count is checked
        // without waiting.
        TaskManager::DeliverHttpDNSResult({"h.test"}, *c.map, c.errcode, callback, &rec, 77,
                                          c.task_type);
        ASSERT_EQ(rec.Count(), 1u);
        const auto r = rec.Records()[0];
        EXPECT_EQ(r.host, "h.test");
        EXPECT_EQ(r.task_id, 77u);
        EXPECT_EQ(r.has_ip, c.has_ip);
        EXPECT_EQ(r.errcode, c.expected_code);
        // Port and protocol are checked for type 2 alone, whose callback is OnProtocolAddr.
        // Without an address both have to be 0, even when the map holds 443 and 1.
        if (c.task_type == 2) {
            EXPECT_EQ(r.port, c.has_ip ? 443 : 0);
            EXPECT_EQ(r.protocol, c.has_ip ? 1 : 0);
        }
    }
    // Types without a host callback deliver nothing.
    Recorder rec;
    // The map holds an address and the callback is a real one, so it is the type, 4, that keeps
    // the result from being delivered.
    TaskManager::DeliverHttpDNSResult({"h.test"}, with_addr, 0,
                                      reinterpret_cast<void*>(&Recorder::OnAddr), &rec, 1, 4);
    EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(RegistryTest, ListResultsOnePerHostInListOrder) {
    // Three states of a host: b.test has an address, c.test is present with an empty one, and
    // a.test is missing. The last two have to be treated alike.
    const std::map<std::string, GSLBAddr> partial = {{"b.test", GSLBAddr("10.0.0.2", 16, 0)},
                                                     {"c.test", GSLBAddr("", 16, 0)}};
    struct Case {
        int errcode;
        std::vector<int> codes;  // per host c, b, a
    };
    // Unlike the single-host delivery, an error code does not hide the addresses that were found:
    // with 4201, b.test still reports 0 and its address, and only c.test and a.test carry the
    // 4201.
    const Case cases[] = {
        {4201, {4201, 0, 4201}},
        // A code-0 result lacking hosts: those get an error, not a success.
        {0, {TARVIK_ERR_QUERY_NONE, 0, TARVIK_ERR_QUERY_NONE}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        TaskManager::DeliverHttpDNSListResult({"c.test", "b.test", "a.test"}, partial, c.errcode,
                                              &Recorder::OnAddr, &rec, 5);
        const auto records = rec.Records();
        ASSERT_EQ(records.size(), 3u);
        // The map iterates b.test before c.test, so this order can only come from the host list.
        const char* order[] = {"c.test", "b.test", "a.test"};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(records[i].host, order[i]);
            EXPECT_EQ(records[i].errcode, c.codes[i]) << order[i];
            EXPECT_EQ(records[i].has_ip, c.codes[i] == 0) << order[i];
        }
        EXPECT_EQ(records[1].ip, "10.0.0.2");
    }
}

// Which connection reports reach the address cache. Each case reports on a
// fresh cache and looks at the address's record.
TEST_F(RegistryTest, ConnectionReportValidity) {
    struct Case {
        const char* ip;
        int32_t port;
        int32_t protocol;
        bool success;
        bool reaches_cache;
    };
    // Port and protocol have to fit each other: protocol 16 passes with port 0 but not with 80,
    // and protocol 1 passes with 80 but not with 0. Protocols 3, 0, 32 and -16 are refused, as are
    // an empty ip and port -1. Port 65536 passes, so the report check sets no limit at 65535.
    const Case cases[] = {
        {"10.0.0.1", 0, 16, true, true},    {"10.0.0.1", 0, 16, false, true},
        {"10.0.0.1", 80, 1, true, true},    {"10.0.0.1", 65536, 8, false, true},
        {"", 0, 16, true, false},           {"10.0.0.1", 80, 16, true, false},
        {"10.0.0.1", 0, 1, true, false},    {"10.0.0.1", -1, 2, false, false},
        {"10.0.0.1", 80, 3, true, false},   {"10.0.0.1", 80, 0, true, false},
        {"10.0.0.1", 80, 32, false, false}, {"10.0.0.1", 0, -16, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " port " + std::to_string(c.port) + " protocol " +
                     std::to_string(c.protocol) + (c.success ? " success" : " failure"));
        HostIPCache::AddrProperty property;
        bool found = false;
        // Clearing, reporting and looking up share one worker call, so no other work of that
        // thread comes between them. No user is registered: reports are taken without an Init.
        OnWorker([&] {
            HostIPCache::Clear();
            g_task_manager.ReportConnectStatus(c.ip, c.port, c.protocol, c.success, 1234);
            found = HostIPCache::GetAddrProperty(GSLBAddr(c.ip, c.protocol, c.port), &property);
        });
        EXPECT_EQ(found, c.reaches_cache);
        if (found) {
            // A report raises exactly one of the two counters. The time passed in, 1234, is stored
            // for a success only; after a failure on a fresh cache it stays 0.
            EXPECT_EQ(property.success_count, c.success ? 1u : 0u);
            EXPECT_EQ(property.fail_count, c.success ? 0u : 1u);
            EXPECT_EQ(property.last_success_time, c.success ? 1234 : 0);
        }
    }
    // The cache is reached through static calls and does not belong to the fixture, so the last
    // case's entry could otherwise be seen by a later test.
    OnWorker([] { HostIPCache::Clear(); });
}

// A success report re-ranks every host that holds the address; the host's
// time is stored as it came.
TEST_F(RegistryTest, ReportsRerankTheCache) {
    GSLBAddr best;
    OnWorker([&] {
        // The reported address is the second of the two, so getting it back cannot come from list
        // order alone.
        HostIPCache::Update("h.test", {GSLBAddr("10.0.0.1", 16, 0), GSLBAddr("10.0.0.2", 16, 0)},
                            HostIPCache::E_IP_SOURCE_DNS);
        g_task_manager.ReportConnectStatus("10.0.0.2", 0, 16, true, 42);
        best = HostIPCache::GetAddr("h.test", 16, HostIPCache::E_IP_SOURCE_DNS);
        HostIPCache::Clear();
    });
    EXPECT_EQ(best.ip, "10.0.0.2");
}

// The hourly refresh (shortened here) forgets the cache and starts a new
// finder, which looks the GSLB host up afresh.
TEST_F(RegistryTest, RefreshTimerClearsTheCacheAndRestartsTheFinder) {
    // Set before Init, so that the first user's start already finds the short interval. Only the
    // second value changes, from 3600000 ms (one hour) to 100 ms; the first is the same as in the
    // restoring call at the end.
    TaskManager::SetTimerIntervalsForTest(120000, 100);
    const std::thread::id self = std::this_thread::get_id();
    ASSERT_EQ(g_task_manager.Init(&m_param, self), 0);
    int64_t lookups = 0;
    OnWorker([&] {
        // A baseline is needed because the start made by Init may already have raised the counter;
        // the later wait looks for growth, not for a fixed number.
        lookups = tarvik::GSLBParser::LookupsStartedForTest();
        HostIPCache::Update("h.test", {GSLBAddr("10.0.0.1", 16, 0)}, HostIPCache::E_IP_SOURCE_DNS);
    });
    // Each poll asks on the worker, where the entry was also planted. The explicit 20 seconds
    // replace the default bound of 10.
    const bool cleared = runtime_test::WaitFor(
        [&] {
            bool empty = false;
            OnWorker([&] { empty = HostIPCache::GetHostAddrs("h.test").empty(); });
            return empty;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(cleared);
    // Waited for separately, as an empty cache does not yet prove that the new finder has begun
    // its lookup.
    const bool looked_up = runtime_test::WaitFor(
        [&] {
            int64_t now = 0;
            OnWorker([&] { now = tarvik::GSLBParser::LookupsStartedForTest(); });
            return now > lookups;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(looked_up);
    EXPECT_EQ(Uninit(self), 0);
    // The intervals are set through a static call and outlive this test, so the hour is put back
    // for the tests that follow.
    TaskManager::SetTimerIntervalsForTest(120000, 3600000);
}

// Tasks that refuse to start report through the host callback with a null
// address; a refused type-2 request reports port 0 and protocol 0.
TEST_F(RegistryTest, RefusedTasksCallBackWithTheirCode) {
    const std::thread::id self = std::this_thread::get_id();
    ASSERT_EQ(g_task_manager.Init(&m_param, self), 0);
    Recorder rec;
    // Protocols 16 and 1 both occur in accepted connection reports, yet each is refused here with
    // the task type it is paired with; -3 is refused too.
    OnWorker([&] {
        g_task_manager.GetAddrInfo("h.test", 16, &rec, 1,
                                   reinterpret_cast<void*>(&Recorder::OnProtocolAddr),
                                   tarvik::Task::E_TASK_AGW_HTTP_DNS_GET);
        g_task_manager.GetAddrInfo("h.test", 1, &rec, 2, reinterpret_cast<void*>(&Recorder::OnAddr),
                                   tarvik::Task::E_TASK_HTTP_DNS_GET);
        g_task_manager.GetAddrInfo("h.test", -3, &rec, 3,
                                   reinterpret_cast<void*>(&Recorder::OnProtocolAddr),
                                   tarvik::Task::E_TASK_AGW_HTTP_DNS_GET);
    });
    ASSERT_TRUE(rec.WaitFor(3));
    for (const auto& r : rec.Records()) {
        EXPECT_EQ(r.errcode, TARVIK_ERR_TASK_INIT_FAILED) << r.task_id;
        EXPECT_FALSE(r.has_ip);
        EXPECT_EQ(r.host, "h.test");
    }
    // Record 0 is taken to be the first request, a type-2 one, which relies on the callbacks
    // keeping the request order.
    EXPECT_EQ(rec.Records()[0].port, 0);
    EXPECT_EQ(rec.Records()[0].protocol, 0);
    int tasks = -1;
    // A refused task must not stay behind in the registry. The -1 set before would show a lambda
    // that never ran.
    OnWorker([&] { tasks = static_cast<int>(g_task_manager.TaskCountForTest()); });
    EXPECT_EQ(tasks, 0);
    EXPECT_EQ(Uninit(self), 0);
}

// Running out of memory where a task starts or takes its next step ends that
// task with 3400 through its usual result: one callback, the task out of the
// registry, and the worker goes on serving the requests that follow.
TEST_F(RegistryTest, AllocationFailureEndsOnlyThatTask) {
    const char* const kGatewayHost = "agw.alloc.test";
    morv_stub::StubServer gateway;
    // Port 0 leaves the choice to the stub, so the gateway's address can only be built after
    // Start, from Port().
    ASSERT_TRUE(gateway.Start("127.0.0.90", 0));
    gateway.SetHandler(morv_stub::GatewayFixedHandler("pong"));
    const GSLBAddr gateway_addr("127.0.0.90", GSLBAddr::E_IP_PROTOCOL_HTTP, gateway.Port());
    TAG_TARVIK_COMMUNICATION_PARAM comm;
    // Fields not set below stay zero, and the copied strings are far from filling a random
    // remainder with stale bytes.
    std::memset(&comm, 0, sizeof(comm));
    std::strcpy(comm.service, "svc");
    std::strcpy(comm.interface_name, "name");
    std::strcpy(comm.interface_version, "1");
    comm.channel_type = 1;
    const auto payload = std::make_shared<const std::vector<char>>(5, 'p');

    const std::thread::id self = std::this_thread::get_id();
    ASSERT_EQ(g_task_manager.Init(&m_param, self), 0);
    // Raised before each use, so the first request gets 101 and no two share an id; a record can
    // thus be tied to its request.
    uint64_t next_id = 100;
    auto resolve = [&](const std::string& host, Recorder* rec) {
        const uint64_t id = ++next_id;
        OnWorker([&] {
            g_task_manager.GetAddrInfo(host, GSLBAddr::E_IP_PROTOCOL_ANY, rec, id,
                                       reinterpret_cast<void*>(&Recorder::OnAddr),
                                       tarvik::Task::E_TASK_HTTP_DNS_GET);
        });
        return id;
    };
    auto communicate = [&](Recorder* rec) {
        const uint64_t id = ++next_id;
        OnWorker([&] {
            g_task_manager.StartCommunicationTask(kGatewayHost, comm, payload, rec, id,
                                                  &Recorder::OnData);
        });
        return id;
    };

    struct Case {
        const char* name;
        tarvik::AllocFaultPoint point;
        int count;  // the HTTP client's failures come back once per POST attempt
        bool communication;
        const char* host;  // resolution only
    };
    // The last case is armed three times because a failed write is met again by each POST attempt;
    // a count that ran out early would let a later attempt go through and the task succeed.
    const Case cases[] = {
        {"resolution task start", tarvik::E_ALLOC_FAULT_HTTP_DNS_START, 1, false, "10.0.0.1"},
        {"resolution stage result", tarvik::E_ALLOC_FAULT_HTTP_DNS_RESULT, 1, false,
         "name.alloc.test"},
        {"communication task start", tarvik::E_ALLOC_FAULT_COMMUNICATION_START, 1, true, ""},
        {"POST built after the lookup", tarvik::E_ALLOC_FAULT_COMMUNICATE, 1, true, ""},
        {"request written", tarvik::E_ALLOC_FAULT_HTTP_SEND, 3, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnWorker([&] {
            // Planted anew in each round, so that the communication finds the gateway in the cache
            // whatever the round before did to the entry.
            HostIPCache::Update(kGatewayHost, {gateway_addr}, HostIPCache::E_IP_SOURCE_GSLB_AGW);
        });
        tarvik::FailAllocationsForTest(c.point, c.count);
        Recorder failed;
        const uint64_t id = c.communication ? communicate(&failed) : resolve(c.host, &failed);
        ASSERT_TRUE(failed.WaitFor(1));
        // Long enough for a second callback (or a retry) to show up.
        EXPECT_FALSE(failed.WaitFor(2, std::chrono::milliseconds(300)));
        // Takes back whatever is left of the armed count; the requests below pass the same points
        // and have to succeed.
        tarvik::FailAllocationsForTest(c.point, 0);
        const auto r = failed.Records()[0];
        EXPECT_EQ(r.task_id, id);
        EXPECT_EQ(r.errcode, TARVIK_ERR_OUT_OF_MEMORY);
        EXPECT_FALSE(r.has_ip);
        EXPECT_FALSE(r.has_data);
        int tasks = -1;
        OnWorker([&] { tasks = static_cast<int>(g_task_manager.TaskCountForTest()); });
        EXPECT_EQ(tasks, 0);

        // One request of each kind, whichever kind failed, shows that the worker still serves
        // both. A literal address resolves to itself, so this needs no name lookup.
        Recorder served;
        resolve("10.0.0.1", &served);
        communicate(&served);
        ASSERT_TRUE(served.WaitFor(2));
        for (const auto& s : served.Records()) {
            EXPECT_EQ(s.errcode, 0);
        }
        // Relies on the resolution, requested first, also calling back first.
        EXPECT_EQ(served.Records()[0].ip, "10.0.0.1");
        EXPECT_EQ(served.Records()[1].data, "pong");
    }
    EXPECT_EQ(Uninit(self), 0);
}

// A list that names a host twice still calls back once per distinct host
// when its start runs out of memory, in list order.
TEST_F(RegistryTest, ListStartFailureCallsBackOncePerDistinctHost) {
    const std::thread::id self = std::this_thread::get_id();
    ASSERT_EQ(g_task_manager.Init(&m_param, self), 0);
    // Three entries but two distinct hosts, so two callbacks are expected, a.alloc.test before
    // b.alloc.test.
    const std::vector<std::string> hosts = {"a.alloc.test", "b.alloc.test", "a.alloc.test"};
    // A single failure is armed, yet both hosts must report it: the list starts as a whole, and
    // both records carry the id 77.
    tarvik::FailAllocationsForTest(tarvik::E_ALLOC_FAULT_HTTP_DNS_START, 1);
    Recorder rec;
    OnWorker([&] { g_task_manager.GetAddrInfoList(hosts, &rec, 77, &Recorder::OnAddr); });
    ASSERT_TRUE(rec.WaitFor(2));
    // Here running into the timeout is the good outcome: a third record would mean that the
    // repeated host was called back twice.
    EXPECT_FALSE(rec.WaitFor(3, std::chrono::milliseconds(300)));
    tarvik::FailAllocationsForTest(tarvik::E_ALLOC_FAULT_HTTP_DNS_START, 0);
    const auto records = rec.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].host, "a.alloc.test");
    EXPECT_EQ(records[1].host, "b.alloc.test");
    for (const auto& r : records) {
        EXPECT_EQ(r.errcode, TARVIK_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(r.task_id, 77u);
        EXPECT_FALSE(r.has_ip);
    }
    EXPECT_EQ(Uninit(self), 0);
}

}  // namespace
