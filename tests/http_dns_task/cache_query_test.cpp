// The cache query: codes, the answered-hosts map, deferred delivery and
// cancellation. Queries live on the worker thread, so every step of a test
// runs there through Send; the cache is cleared around each test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "http_dns_task/cache_query.h"
#include "http_dns_task/host_ip_cache.h"
#include "tarvik_errcode.h"

namespace {

using tarvik::CacheQuery;
using tarvik::g_worker_thread;
using tarvik::GSLBAddr;
using tarvik::HostIPCache;
using tarvik::Query;

using Hosts = std::vector<std::string>;
using AddrMap = std::map<std::string, GSLBAddr>;
using ProtocolMap = std::map<std::string, int32_t>;

const int32_t kAny = GSLBAddr::E_IP_PROTOCOL_ANY;
const int32_t kHttp = GSLBAddr::E_IP_PROTOCOL_HTTP;

// The callers' lambdas capture locals by reference and their results are read right afterwards, so
// this relies on Send returning only once f has run. A failed ASSERT in here, or inside f, leaves
// just that function; the test body goes on.
void OnWorker(const std::function<void()>& f) {
    ASSERT_GT(g_worker_thread.Send(f, __FILE__, __LINE__), 0);
}

// Every loop-thread message posted before this call has run when it returns:
// the marker is posted after them and they run in id order.
void DrainWorker() {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    OnWorker([&] {
        g_worker_thread.Post(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                // The flag is set under the lock and tested by the wait's predicate, so a marker
                // that runs before the wait begins is not missed.
                done = true;
                // Notifying with the lock still held keeps the waiter from returning, and
                // destroying cond, before this call is done.
                cond.notify_all();
            },
            __FILE__, __LINE__);
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The time limit only turns a stuck worker into a failure; normally the wait ends as soon as
    // the marker has run.
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
}

// What one callback received. The worker writes it and the test reads it after DrainWorker, whose
// mutex orders the two, so it needs no lock of its own. The code starts at -1 so that a result
// that never came cannot pass for success, and calls is a count so that a double delivery shows.
struct Delivery {
    int calls = 0;
    Hosts hosts;
    AddrMap map;
    int code = -1;
};

// Starts the shared worker once before the first test and stops it after the last; the fixture's
// SetUp already needs it running.
class WorkerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(g_worker_thread.Init(), 0); }
    void TearDown() override { g_worker_thread.Uninit(); }
};

// The variable exists only to make the registration happen during static initialisation, before
// the tests run. GoogleTest takes ownership of the environment and deletes it.
const ::testing::Environment* const kWorker =
    ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

// Seeds one host per source, known.test from the resolver (1), web.test from a version-1 answer
// (2) and agw.test from a version-2 answer (4), so a source mask can be judged by which hosts come
// back.
class CacheQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        OnWorker([] {
            HostIPCache::Clear();
            HostIPCache::Update("known.test", {GSLBAddr("192.0.2.1", kAny, 0)},
                                HostIPCache::E_IP_SOURCE_DNS);
            HostIPCache::Update("web.test", {GSLBAddr("192.0.2.2", kHttp, 80)},
                                HostIPCache::E_IP_SOURCE_GSLB_STATIC);
            HostIPCache::Update("agw.test", {GSLBAddr("192.0.2.3", kHttp, 8080)},
                                HostIPCache::E_IP_SOURCE_GSLB_AGW);
        });
    }
    void TearDown() override {
        // Callbacks point at locals of a test body that has already ended, possibly early through
        // a failed ASSERT. Cancelling first withdraws results still queued, and the queries are
        // then released on the thread they live on.
        OnWorker([this] {
            for (auto& query : m_queries) {
                query->Cancel();
            }
            m_queries.clear();
            HostIPCache::Clear();
        });
    }

    // Starts a query on the worker; the result lands in `*out` there.
    int Start(const Hosts& hosts, const ProtocolMap& protocols, Delivery* out,
              int32_t mask = HostIPCache::E_IP_SOURCE_ALL) {
        int rc = -1;
        OnWorker([&] {
            auto query = std::make_shared<CacheQuery>(&g_worker_thread);
            // With the default argument the setter is not called, so those tests use the mask a
            // new query starts with. A mask has to be set before Start, because Start is when the
            // cache is read.
            if (mask != HostIPCache::E_IP_SOURCE_ALL) {
                query->SetSourceType(mask);
            }
            // Keeps the query alive after this lambda ends, since its result is delivered by a
            // later message.
            m_queries.push_back(query);
            rc = query->Start(hosts, protocols, [out](const Hosts& h, const AddrMap& m, int code) {
                ++out->calls;
                out->hosts = h;
                out->map = m;
                out->code = code;
            });
        });
        return rc;
    }

    std::vector<std::shared_ptr<CacheQuery>> m_queries;
};

// The code is 0 when every asked host was answered, PARTIAL when some were and NONE when none was.
// Asking for unknown.test and known.test answers one of two, hence PARTIAL. The callback gets the
// full list of asked hosts in each case, while the map holds just the answered ones.
TEST_F(CacheQueryTest, CodeTellsHowManyHostsTheCacheAnswered) {
    struct Case {
        Hosts hosts;
        ProtocolMap protocols;
        int32_t mask;
        int code;
        Hosts answered;
    };
    const Case cases[] = {
        {{"known.test", "web.test"},
         {{"known.test", kAny}, {"web.test", kHttp}},
         7,
         0,
         {"known.test", "web.test"}},
        {{"unknown.test", "known.test"},
         {{"unknown.test", kAny}, {"known.test", kAny}},
         7,
         TARVIK_ERR_QUERY_PARTIAL,
         {"known.test"}},
        {{"unknown.test", "other.test"},
         {{"unknown.test", kAny}, {"other.test", kAny}},
         7,
         TARVIK_ERR_QUERY_NONE,
         {}},
        // "any" is not a wildcard in either direction.
        {{"known.test"}, {{"known.test", kHttp}}, 7, TARVIK_ERR_QUERY_NONE, {}},
        {{"web.test"}, {{"web.test", kAny}}, 7, TARVIK_ERR_QUERY_NONE, {}},
        // Mask 2 sees neither resolver (1) nor version-2 (4) answers.
        {{"known.test", "web.test", "agw.test"},
         {{"known.test", kAny}, {"web.test", kHttp}, {"agw.test", kHttp}},
         2,
         TARVIK_ERR_QUERY_PARTIAL,
         {"web.test"}},
        {{"agw.test"}, {{"agw.test", kHttp}}, 4, 0, {"agw.test"}},
        {{"agw.test"}, {{"agw.test", kHttp}}, 0, TARVIK_ERR_QUERY_NONE, {}},
        // A host without a protocol entry stays unanswered.
        {{"known.test", "web.test"},
         {{"known.test", kAny}},
         7,
         TARVIK_ERR_QUERY_PARTIAL,
         {"known.test"}},
    };
    for (const Case& c : cases) {
        Delivery d;
        ASSERT_EQ(Start(c.hosts, c.protocols, &d, c.mask), 0);
        // The callback writes through a pointer to d, so the queue must be drained before d goes
        // out of scope at the end of this pass.
        DrainWorker();
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.code, c.code) << c.hosts[0] << " mask " << c.mask;
        EXPECT_EQ(d.hosts, c.hosts);
        Hosts answered;
        // The map iterates in key order, so the expected lists must be alphabetical. An unanswered
        // host has to be absent, not present with an empty address.
        for (const auto& entry : d.map) {
            EXPECT_FALSE(entry.second.ip.empty());
            answered.push_back(entry.first);
        }
        EXPECT_EQ(answered, c.answered) << c.hosts[0] << " mask " << c.mask;
    }
}

TEST_F(CacheQueryTest, ResultComesLaterAndShowsTheCacheAtStart) {
    Delivery d;
    bool returned = false;
    bool delivered_before_return = false;
    OnWorker([&] {
        auto query = std::make_shared<CacheQuery>(&g_worker_thread);
        m_queries.push_back(query);
        ASSERT_EQ(query->Start({"known.test"}, {{"known.test", kAny}},
                               [&](const Hosts&, const AddrMap& m, int code) {
                                   // If Start called back directly, returned would still be false
                                   // here and the flag would become true.
                                   delivered_before_return = !returned;
                                   ++d.calls;
                                   d.map = m;
                                   d.code = code;
                               }),
                  0);
        returned = true;
        // This lambda still occupies the worker, so a posted result cannot have run yet.
        EXPECT_EQ(d.calls, 0);
        // A change after the start does not reach the posted result.
        HostIPCache::UpdateAddrProperty(GSLBAddr("192.0.2.1", kAny, 0), 4,
                                        HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
    });
    DrainWorker();
    EXPECT_EQ(d.calls, 1);
    EXPECT_FALSE(delivered_before_return);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.map.at("known.test").ip, "192.0.2.1");
}

// Cancelling a started query is final: the state stays cancelled and a new Start is refused with
// the same code as a second start. Both starts share one callback, so the zero count covers either
// of them.
TEST_F(CacheQueryTest, CancelWithdrawsTheResultAndForbidsAStart) {
    Delivery d;
    OnWorker([&] {
        auto query = std::make_shared<CacheQuery>(&g_worker_thread);
        m_queries.push_back(query);
        auto cb = [&](const Hosts&, const AddrMap&, int) { ++d.calls; };
        ASSERT_EQ(query->Start({"known.test"}, {{"known.test", kAny}}, cb), 0);
        // Runs in the same worker message as Start, so the result is certainly still queued.
        query->Cancel();
        EXPECT_EQ(query->GetState(), Query::E_QUERY_STATE_CANCELLED);
        EXPECT_EQ(query->Start({"known.test"}, {{"known.test", kAny}}, cb),
                  TARVIK_ERR_QUERY_START_TWICE);
        query->Cancel();  // a second cancel does nothing
    });
    DrainWorker();
    EXPECT_EQ(d.calls, 0);
}

// Unlike a cancel after Start, this one leaves the query idle, and the later Start delivers as
// usual.
TEST_F(CacheQueryTest, CancelBeforeStartDoesNothing) {
    Delivery d;
    OnWorker([&] {
        auto query = std::make_shared<CacheQuery>(&g_worker_thread);
        m_queries.push_back(query);
        query->Cancel();
        EXPECT_EQ(query->GetState(), Query::E_QUERY_STATE_IDLE);
        ASSERT_EQ(query->Start({"known.test"}, {{"known.test", kAny}},
                               [&](const Hosts&, const AddrMap&, int code) {
                                   ++d.calls;
                                   d.code = code;
                               }),
                  0);
    });
    DrainWorker();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.code, 0);
}

// Separate counters show which callback ran: the refused Start must neither replace the first
// callback nor add a second delivery.
TEST_F(CacheQueryTest, SecondStartIsRefusedAndItsCallbackNeverRuns) {
    Delivery first;
    Delivery second;
    OnWorker([&] {
        auto query = std::make_shared<CacheQuery>(&g_worker_thread);
        m_queries.push_back(query);
        ASSERT_EQ(query->Start({"known.test"}, {{"known.test", kAny}},
                               [&](const Hosts&, const AddrMap&, int) { ++first.calls; }),
                  0);
        EXPECT_EQ(query->Start({"known.test"}, {{"known.test", kAny}},
                               [&](const Hosts&, const AddrMap&, int) { ++second.calls; }),
                  TARVIK_ERR_QUERY_START_TWICE);
    });
    DrainWorker();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    // After delivery the query stays started; a cancel then finds no message.
    OnWorker([&] {
        // Delivery does not change the state, so STARTED does not tell whether a result is still
        // due.
        EXPECT_EQ(m_queries.back()->GetState(), Query::E_QUERY_STATE_STARTED);
        m_queries.back()->Cancel();
        EXPECT_EQ(m_queries.back()->GetState(), Query::E_QUERY_STATE_CANCELLED);
    });
}

TEST_F(CacheQueryTest, CallbackMayCancelAndReleaseItsQuery) {
    Delivery d;
    OnWorker([&] {
        auto query = std::make_shared<CacheQuery>(&g_worker_thread);
        // The callback holds the only reference and drops it while running.
        auto holder = std::make_shared<std::shared_ptr<CacheQuery>>(query);
        ASSERT_EQ(
            query->Start({"known.test", "web.test"}, {{"known.test", kAny}, {"web.test", kHttp}},
                         [&d, holder](const Hosts& h, const AddrMap& m, int code) {
                             (*holder)->Cancel();
                             // Destroys the query in the middle of its own callback, so the
                             // delivering code must not touch the query afterwards. The hosts and
                             // the map are read only after this point, to show that they do not
                             // depend on the query being alive.
                             holder->reset();
                             ++d.calls;
                             d.hosts = h;
                             d.map = m;
                             d.code = code;
                         }),
            0);
    });
    DrainWorker();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.hosts, (Hosts{"known.test", "web.test"}));
    EXPECT_EQ(d.map.size(), 2u);
}

// The nullptr becomes an empty std::function. It is refused before the state changes, so the same
// query can still be started properly.
TEST_F(CacheQueryTest, EmptyCallbackIsRefusedAndLeavesTheQueryIdle) {
    Delivery d;
    OnWorker([&] {
        auto query = std::make_shared<CacheQuery>(&g_worker_thread);
        m_queries.push_back(query);
        EXPECT_EQ(query->Start({"known.test"}, {{"known.test", kAny}}, nullptr),
                  TARVIK_ERR_PARAM_EMPTY);
        EXPECT_EQ(query->GetState(), Query::E_QUERY_STATE_IDLE);
        EXPECT_EQ(query->Start({"known.test"}, {{"known.test", kAny}},
                               [&](const Hosts&, const AddrMap&, int) { ++d.calls; }),
                  0);
    });
    DrainWorker();
    EXPECT_EQ(d.calls, 1);
}

TEST_F(CacheQueryTest, StoppedThreadTakesNoResultButTheStartSucceeds) {
    tarvik::ThreadHelper stopped;  // never started: every post is refused
    Delivery d;
    OnWorker([&] {
        CacheQuery query(&stopped);
        // A return of 0 therefore does not promise a callback: the refused post is not reported to
        // the caller.
        EXPECT_EQ(query.Start({"known.test"}, {{"known.test", kAny}},
                              [&](const Hosts&, const AddrMap&, int) { ++d.calls; }),
                  0);
        // Nothing was queued, so this covers a cancel of a started query that has no message to
        // withdraw.
        query.Cancel();
    });
    // Drains the shared worker, where a result would show up if the query had posted it there and
    // not to the thread it was given.
    DrainWorker();
    EXPECT_EQ(d.calls, 0);
}

}  // namespace
