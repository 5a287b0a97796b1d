// Running out of memory at every allocation of a query, a resolution task
// and the GSLB finder in turn: each started query and task still delivers
// exactly one result (its own or 3400), none after Cancel, and the finder
// never stays busy or waiting. The allocator of this program fails on the
// worker thread only, so the stubs and the test thread are never hit.
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_guard.h"
#include "http_dns_task/armed_task_run.h"
#include "http_dns_task/cache_query.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/http_dns_task.h"
#include "http_dns_task/http_dns_task_test_support.h"
#include "support/failing_new.h"
#include "tarvik_errcode.h"

namespace {

using morv_test::FlushWorker;
using morv_test::OnWorker;
using tarvik::CacheQuery;
using tarvik::CatchAllocFailure;
using tarvik::g_worker_thread;
using tarvik::GSLBAddr;
using tarvik::GSLBParser;
using tarvik::HostIPCache;
using tarvik::HttpDNSTask;
using tarvik::Task;

using Hosts = std::vector<std::string>;
using AddrMap = std::map<std::string, GSLBAddr>;
using ProtocolMap = std::map<std::string, int32_t>;

const ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new morv_test::WorkerEnvironment);

constexpr int32_t kAny = GSLBAddr::E_IP_PROTOCOL_ANY;
constexpr int32_t kHttp = GSLBAddr::E_IP_PROTOCOL_HTTP;
// Far more allocations than one run makes; reaching it means the sweep
// never got past the run.
constexpr int64_t kSweepEnd = 5000;
constexpr int kWaitMs = 10000;

const char* ModeName(morv_test::FailMode mode) {
    return mode == morv_test::E_FAIL_ONCE ? "once" : "from then on";
}

// What the worker saw of one run; written there, read after the run.
struct Seen {
    morv_test::Outcome<int> first;  // the code of the first result
    int calls = 0;
    Hosts hosts;
    AddrMap addrs;
};

// A result code that does not contradict its map: 0 exactly when every
// host has an entry.
void ExpectConsistent(const Hosts& asked, const Seen& seen, int code) {
    EXPECT_EQ(seen.hosts, asked);
    size_t answered = 0;
    for (const std::string& host : asked) {
        answered += seen.addrs.count(host);
    }
    EXPECT_EQ(code == TARVIK_ERR_NO_ERRNO, answered == asked.size()) << "code " << code;
}

class OutOfMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        OnWorker([] {
            HostIPCache::Clear();
            HostIPCache::Update("a.morv.test", {GSLBAddr("10.1.1.1", kAny, 0)},
                                HostIPCache::E_IP_SOURCE_GSLB_STATIC);
            HostIPCache::Update("b.morv.test", {GSLBAddr("10.2.2.2", kAny, 0)},
                                HostIPCache::E_IP_SOURCE_GSLB_STATIC);
            HostIPCache::Update("w1.morv.test", {GSLBAddr("10.3.3.3", kHttp, 8080)},
                                HostIPCache::E_IP_SOURCE_GSLB_AGW);
        });
    }
    void TearDown() override {
        morv_test::Disarm();
        OnWorker([] {
            HostIPCache::Clear();
            GSLBParser::SetFixedListForTest(morv_test::TestGslbList());
        });
    }
    // No GSLB server address at all: the GSLB stage fails as it starts,
    // so a task that needs it ends without touching the network.
    static void NoGslbServer() {
        OnWorker([] { GSLBParser::SetFixedListForTest("{}"); });
    }
};

// A cache query: the reserved result is its only way out, also when the
// callback releases the query, and Cancel right after Start withdraws it.
TEST_F(OutOfMemoryTest, CacheQueryDeliversOneResultWhereverMemoryRunsOut) {
    struct Case {
        const char* name;
        Hosts hosts;
        bool cancel_after_start;
    } cases[] = {
        {"all cached", {"a.morv.test", "b.morv.test"}, false},
        {"one of two cached", {"a.morv.test", "c.morv.test"}, false},
        {"cancelled after the start", {"a.morv.test"}, true},
    };
    for (const Case& c : cases) {
        for (morv_test::FailMode mode : {morv_test::E_FAIL_ONCE, morv_test::E_FAIL_FROM_ON}) {
            int64_t n = 1;
            for (; n < kSweepEnd; ++n) {
                SCOPED_TRACE(std::string(c.name) + ", " + ModeName(mode) + ", allocation " +
                             std::to_string(n));
                ProtocolMap protocols;
                for (const std::string& host : c.hosts) {
                    protocols[host] = kAny;
                }
                Seen seen;
                std::shared_ptr<CacheQuery> query;
                int start = -1;
                OnWorker([&] {
                    query = std::make_shared<CacheQuery>(&g_worker_thread);
                    morv_test::FailNthAllocation(n, mode, true);
                    const int alloc = CatchAllocFailure([&] {
                        start = query->Start(c.hosts, protocols,
                                             [&](const Hosts& h, const AddrMap& m, int code) {
                                                 morv_test::Disarm();
                                                 ++seen.calls;
                                                 seen.hosts = h;
                                                 seen.addrs = m;
                                                 query.reset();
                                                 seen.first.Set(code);
                                             });
                    });
                    if (alloc != TARVIK_ERR_NO_ERRNO) {
                        start = alloc;
                    }
                    if (start != TARVIK_ERR_NO_ERRNO || c.cancel_after_start) {
                        morv_test::Disarm();
                        query->Cancel();
                        query.reset();
                    }
                });
                const bool expect_result = start == TARVIK_ERR_NO_ERRNO && !c.cancel_after_start;
                if (expect_result) {
                    EXPECT_TRUE(seen.first.Wait(kWaitMs)) << "no result";
                }
                morv_test::Disarm();
                const int64_t failures = morv_test::Failures();
                FlushWorker();
                OnWorker([&] { query.reset(); });
                EXPECT_EQ(seen.calls, expect_result ? 1 : 0);
                if (expect_result && seen.calls == 1) {
                    ExpectConsistent(c.hosts, seen, seen.first.Get());
                }
                if (failures == 0 || ::testing::Test::HasFailure()) {
                    break;
                }
            }
            EXPECT_LT(n, kSweepEnd);
        }
    }
}

// One resolution task as the registry drives it, answered from the cache
// (and, for literals, by the task itself): the registry deletes the task
// from inside its result, and cancels and deletes one that failed to start.
TEST_F(OutOfMemoryTest, HttpDNSTaskDeliversOneResultWhereverMemoryRunsOut) {
    struct Case {
        const char* name;
        int type;
        ProtocolMap hosts;
        bool cancel_after_start;
    } cases[] = {
        {"one cached name", Task::E_TASK_HTTP_DNS_GET, {{"a.morv.test", kAny}}, false},
        {"cached names and a literal",
         Task::E_TASK_HTTP_DNS_POST,
         {{"a.morv.test", kAny}, {"b.morv.test", kAny}, {"10.0.0.1", kAny}},
         false},
        {"literals only",
         Task::E_TASK_HTTP_DNS_POST,
         {{"10.0.0.1", kAny}, {"192.168.1.10", kAny}},
         false},
        // The cache result starts the GSLB stage, which cannot start: the
        // step that runs out of memory is the one that ends the task.
        {"one name cached, one left for the GSLB stage",
         Task::E_TASK_AGW_HTTP_DNS_POST,
         {{"w1.morv.test", kHttp}, {"w2.morv.test", kHttp}},
         false},
        {"cancelled after the start", Task::E_TASK_HTTP_DNS_GET, {{"a.morv.test", kAny}}, true},
    };
    NoGslbServer();
    for (const Case& c : cases) {
        Hosts asked;
        for (const auto& entry : c.hosts) {
            asked.push_back(entry.first);
        }
        for (morv_test::FailMode mode : {morv_test::E_FAIL_ONCE, morv_test::E_FAIL_FROM_ON}) {
            int64_t n = 1;
            for (; n < kSweepEnd; ++n) {
                SCOPED_TRACE(std::string(c.name) + ", " + ModeName(mode) + ", allocation " +
                             std::to_string(n));
                Seen seen;
                morv_test::ArmedTaskRun<HttpDNSTask> run;
                OnWorker([&] {
                    run.Start(
                        n, mode, c.cancel_after_start,
                        [&] {
                            tarvik::TaskParam param;
                            param.task_type = c.type;
                            std::strncpy(param.host, tarvik::g_gslb_host.c_str(),
                                         sizeof(param.host) - 1);
                            return new HttpDNSTask(&param, 1, c.hosts, nullptr, nullptr);
                        },
                        [&](HttpDNSTask* task) {
                            task->m_result_callback = [&](uint64_t, const Hosts& h,
                                                          const AddrMap& m, int code) {
                                morv_test::Disarm();
                                ++seen.calls;
                                seen.hosts = h;
                                seen.addrs = m;
                                run.End();
                                seen.first.Set(code);
                            };
                        });
                });
                const int64_t failures = run.Conclude(seen, kWaitMs);
                if (run.ResultDue() && seen.calls == 1) {
                    ExpectConsistent(asked, seen, seen.first.Get());
                }
                if (failures == 0 || ::testing::Test::HasFailure()) {
                    break;
                }
            }
            EXPECT_LT(n, kSweepEnd);
        }
    }
}

// One GSLB finder on the worker, polled there without allocating.
class FinderRun {
  public:
    FinderRun() {
        OnWorker([this] { m_parser.reset(new GSLBParser(&g_worker_thread)); });
    }
    ~FinderRun() {
        OnWorker([this] { m_parser.reset(); });
    }
    GSLBParser* get() const { return m_parser.get(); }
    // Neither a lookup nor a retry pending, and out of the waiting set.
    bool WaitQuiet() const {
        return runtime_test::WaitFor(
            [this] {
                bool quiet = false;
                OnWorker([&] {
                    quiet = !m_parser->LookupPendingForTest() && !m_parser->RetryPendingForTest() &&
                            tarvik::g_waiting_parsers.count(m_parser.get()) == 0;
                });
                return quiet;
            },
            std::chrono::milliseconds(kWaitMs));
    }

  private:
    std::unique_ptr<GSLBParser> m_parser;
};

class FinderOutOfMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        OnWorker([] {
            HostIPCache::Clear();
            GSLBParser::SetRetryIntervalForTest(20);
        });
    }
    void TearDown() override {
        morv_test::Disarm();
        OnWorker([] {
            GSLBParser::SetAnswerFilterForTest(nullptr);
            GSLBParser::SetRetryIntervalForTest(GSLBParser::kDnsRetryIntervalMs);
            HostIPCache::Clear();
        });
    }
};

// Starting a finder runs out of memory at one allocation (a half-made
// lookup among them): whatever got under way completes, so the finder does
// not stay busy or waiting for a lookup that never answers.
TEST_F(FinderOutOfMemoryTest, StartThatRunsOutNeverLeavesTheFinderBusy) {
    int64_t n = 1;
    for (; n < kSweepEnd; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        OnWorker([] { HostIPCache::Clear(); });
        FinderRun finder;
        int64_t failures = 0;
        OnWorker([&] {
            morv_test::FailNthAllocation(n, morv_test::E_FAIL_ONCE, true);
            CatchAllocFailure([&] {
                finder.get()->Start();
                finder.get()->GetGSLBAddr();
            });
            morv_test::Disarm();
            failures = morv_test::Failures();
        });
        EXPECT_TRUE(finder.WaitQuiet());
        if (failures == 0 || ::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_LT(n, kSweepEnd);
}

// The resolver's answer reaches the finder and memory runs out while it is
// taken in (and stays out): the waiting ends rather than staying open with
// no lookup and no retry left to end it.
TEST_F(FinderOutOfMemoryTest, AnswerThatCannotBeTakenInEndsTheWaiting) {
    for (morv_test::FailMode mode : {morv_test::E_FAIL_ONCE, morv_test::E_FAIL_FROM_ON}) {
        int64_t n = 1;
        for (; n < kSweepEnd; ++n) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", allocation " + std::to_string(n));
            OnWorker([&] {
                HostIPCache::Clear();
                bool armed = false;
                // Only the first answer: a retry is answered with memory back.
                GSLBParser::SetAnswerFilterForTest([n, mode, armed](std::vector<std::string>*,
                                                                    std::vector<std::string>*,
                                                                    int*) mutable {
                    if (!armed) {
                        armed = true;
                        morv_test::FailNthAllocation(n, mode, true);
                    }
                });
            });
            FinderRun finder;
            OnWorker([&] {
                finder.get()->Start();
                finder.get()->GetGSLBAddr();
            });
            const bool quiet = finder.WaitQuiet();
            morv_test::Disarm();
            const int64_t failures = morv_test::Failures();
            EXPECT_TRUE(quiet);
            OnWorker([] { GSLBParser::SetAnswerFilterForTest(nullptr); });
            if (failures == 0 || ::testing::Test::HasFailure()) {
                break;
            }
        }
        EXPECT_LT(n, kSweepEnd);
    }
}

}  // namespace
