// More of the library's life through the exports: many host threads that
// initialise and uninitialise at once, the last uninitialisation while
// tasks, timers, finders and HTTP clients are all in flight (and a restart
// after it), the two repeating timers firing while tasks run, a cancel
// before the result for every kind of request, and a large gateway answer
// already queued for the host when its task is cancelled.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "http_dns_task/gslb_parser.h"
#include "interface/interface_support.h"
#include "stub_server/stub_server.h"
#include "tarvik.h"
#include "task_manager/task_manager.h"

namespace {

using morv_stub::GslbAddr;
using morv_test::MakeInitParam;
using morv_test::Recorder;
using tarvik::ThreadHelper;

const char kGatewayIp[] = "127.0.0.20";
const uint16_t kGatewayPort = 8090;

const morv_stub::GslbTable kTable = {
    {"ok.example.test", {GslbAddr{"127.0.0.10", "any", 0}}},
    {"held.example.test", {GslbAddr{"127.0.0.11", "any", 0}}},
    {"gw.example.test", {GslbAddr{kGatewayIp, "http", kGatewayPort}}},
};

bool WorkerRuns() {
    return tarvik::g_worker_thread.GetState() == ThreadHelper::E_THREAD_STATE_RUNNING;
}

// Ends the run (instead of hanging it) when the scope it guards has not
// left within its bound. Exports that wait must run on the calling host
// thread, so the guard watches from another one.
class Watchdog {
  public:
    Watchdog(const char* what, std::chrono::seconds bound)
        : m_thread([this, what, bound] {
              if (!m_done.Wait(bound)) {
                  std::fprintf(stderr, "%s did not return within %lld s\n", what,
                               static_cast<long long>(bound.count()));
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        m_done.Open();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    runtime_test::Gate m_done;
    std::thread m_thread;
};

// Callbacks of many requests, by task id and host (a list request calls
// back once per distinct host); several threads add at once.
class IdTally {
  public:
    static void OnAddr(const char* host, const char*, void* ud, uint64_t id, int) {
        static_cast<IdTally*>(ud)->Add(id, host);
    }
    static void OnProtocol(const char* host, const char*, int, int, void* ud, uint64_t id, int) {
        static_cast<IdTally*>(ud)->Add(id, host);
    }
    static void OnData(const char*, int, uint64_t id, void* ud, int) {
        static_cast<IdTally*>(ud)->Add(id, "");
    }
    void Add(uint64_t id, const char* host) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls[{id, host != nullptr ? host : ""}];
        ++m_total;
    }
    // Callbacks of the task, over all its hosts.
    int CallsOf(uint64_t id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (auto it = m_calls.lower_bound({id, ""}); it != m_calls.end() && it->first.first == id;
             ++it) {
            n += it->second;
        }
        return n;
    }
    size_t Total() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
    }
    std::map<std::pair<uint64_t, std::string>, int> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

  private:
    std::mutex m_mutex;
    std::map<std::pair<uint64_t, std::string>, int> m_calls;
    size_t m_total = 0;
};

// Stub GSLB servers on both addresses a finder may pick; a handler decides
// per request (the default answers from the table).
class Gslb {
  public:
    Gslb() {
        SetHandler([](const std::string& raw) { return morv_stub::GslbAnswer(kTable, raw); });
        m_started = m_a.Start(morv_test::kBuiltInGslbIp, 80) &&
                    m_b.Start(morv_test::kResolvedGslbIp, 80);
    }
    void SetHandler(std::function<morv_stub::Action(const std::string&)> h) {
        m_a.SetHandler(h);
        m_b.SetHandler(h);
    }
    bool Started() const { return m_started; }
    size_t RequestCount() const { return m_a.RequestCount() + m_b.RequestCount(); }
    bool WaitForRequests(size_t n) const {
        return runtime_test::WaitFor([&] { return RequestCount() >= n; },
                                     std::chrono::seconds(20));
    }

  private:
    morv_stub::StubServer m_a;
    morv_stub::StubServer m_b;
    bool m_started = false;
};

class LifecycleMoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_gslb.Started()); }
    void TearDown() override { EXPECT_FALSE(WorkerRuns()); }

    Gslb m_gslb;
    const morv_test::TempDir m_tmp;
    const std::string m_dir = m_tmp.Path();
};

// Eight threads initialise at the same moment, then uninitialise at the same
// moment, for several rounds: every call returns 0, exactly one record of a
// round is copied, and the library stops after each round.
TEST_F(LifecycleMoreTest, ManyThreadsInitAndUninitAtOnce) {
    const int kThreads = 8;
    const int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> ready{0};
        std::atomic<int> inited{0};
        std::atomic<bool> go{false};
        std::atomic<bool> leave{false};
        std::vector<int> init_results(kThreads, -1);
        std::vector<int> uninit_results(kThreads, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const TAG_TARVIK_INIT_PARAM p =
                    MakeInitParam("r" + std::to_string(round) + "-t" + std::to_string(t), m_dir);
                ++ready;
                while (!go) {
                    std::this_thread::yield();
                }
                init_results[t] = tarvik_init(&p);
                ++inited;
                while (!leave) {
                    std::this_thread::yield();
                }
                uninit_results[t] = tarvik_uninit();
            });
        }
        while (ready < kThreads) {
            std::this_thread::yield();
        }
        go = true;
        ASSERT_TRUE(runtime_test::WaitFor([&] { return inited == kThreads; },
                                          std::chrono::seconds(30)));
        const std::string channel = morv_test::SettingsSnapshot().m_channel;
        EXPECT_EQ(channel.rfind("r" + std::to_string(round) + "-t", 0), 0u) << channel;
        leave = true;
        for (std::thread& th : threads) {
            th.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(init_results[t], 0) << t;
            EXPECT_EQ(uninit_results[t], 0) << t;
        }
        EXPECT_FALSE(WorkerRuns());
    }
}

// Host threads cycle init, requests, uninit on their own timing. A thread
// that waits for its callbacks before it leaves gets exactly one for each
// request; no request ever gets two, and nothing calls back once the last
// thread has left.
TEST_F(LifecycleMoreTest, CyclesWithRequestsFromManyThreads) {
    const int kThreads = 6;
    const int kCycles = 20;
    IdTally tally;
    std::mutex waited_mutex;
    std::vector<uint64_t> waited_ids;
    auto work = [&](int t) {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const TAG_TARVIK_INIT_PARAM p = MakeInitParam("cycles", m_dir);
            ASSERT_EQ(tarvik_init(&p), 0);
            std::vector<uint64_t> ids;
            uint64_t id = 0;
            const std::string literal = "10.1." + std::to_string(t) + "." + std::to_string(cycle);
            ASSERT_EQ(tarvik_getaddrinfo(literal.c_str(), &tally, &id, IdTally::OnAddr), 0);
            ids.push_back(id);
            ASSERT_EQ(tarvik_getaddrinfo("ok.example.test", &tally, &id, IdTally::OnAddr), 0);
            ids.push_back(id);
            ASSERT_EQ(tarvik_getaddrinfo_protocol("ok.example.test", TARVIK_PROTOCOL_HTTPS, &tally,
                                                  &id, IdTally::OnProtocol),
                      0);
            ids.push_back(id);
            const char* hosts[] = {"ok.example.test", literal.c_str()};
            ASSERT_EQ(tarvik_getaddrinfo_list(hosts, 2, &tally, &id, IdTally::OnAddr), 0);
            ids.push_back(id);
            const bool wait = (t + cycle) % 2 == 0;
            if (wait) {
                const bool all = runtime_test::WaitFor(
                    [&] {
                        for (size_t i = 0; i < ids.size(); ++i) {
                            if (tally.CallsOf(ids[i]) < (i == 3 ? 2 : 1)) {
                                return false;
                            }
                        }
                        return true;
                    },
                    std::chrono::seconds(30));
                EXPECT_TRUE(all) << "thread " << t << " cycle " << cycle;
                std::lock_guard<std::mutex> lock(waited_mutex);
                waited_ids.insert(waited_ids.end(), ids.begin(), ids.end());
            }
            ASSERT_EQ(tarvik_uninit(), 0);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(work, t);
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_FALSE(WorkerRuns());
    const size_t total = tally.Total();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tally.Total(), total) << "a callback after the last uninitialisation";
    for (const auto& entry : tally.Calls()) {
        EXPECT_EQ(entry.second, 1) << "task " << entry.first.first << " " << entry.first.second;
    }
    // The list request (every fourth id) has two distinct hosts.
    for (size_t i = 0; i < waited_ids.size(); ++i) {
        EXPECT_EQ(tally.CallsOf(waited_ids[i]), i % 4 == 3 ? 2 : 1) << "task " << waited_ids[i];
    }
}

// The last uninitialisation while everything is under way: a resolution held
// by a GSLB server, a POST held by the gateway, finders whose lookups of the
// GSLB host fail and wait for their retry timers, and both registry timers.
// It returns promptly, nothing calls back, and the next cycle works.
TEST_F(LifecycleMoreTest, LastUninitWithEverythingInFlightThenRestart) {
    morv_stub::StubServer gateway;
    gateway.SetHandler([](const std::string&) { return morv_stub::MakeHold(); });
    ASSERT_TRUE(gateway.Start(kGatewayIp, kGatewayPort));
    m_gslb.SetHandler([](const std::string& raw) {
        morv_stub::GslbQuery q;
        if (morv_stub::DecodeGslbQuery(raw, &q) && q.hosts.size() == 1 &&
            q.hosts[0] == "held.example.test") {
            return morv_stub::MakeHold();
        }
        return morv_stub::GslbAnswer(kTable, raw);
    });

    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("in-flight", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);
    // From now on every lookup of the GSLB host fails: each finder waits
    // for its retry timer.
    morv_test::OnWorker([] {
        tarvik::GSLBParser::SetAnswerFilterForTest(
            [](std::vector<std::string>* v4, std::vector<std::string>* v6, int* code) {
                v4->clear();
                v6->clear();
                *code = TARVIK_ERR_DNS_IP_LIST_EMPTY;
            });
    });
    IdTally tally;
    uint64_t id = 0;
    const size_t asked = m_gslb.RequestCount();
    ASSERT_EQ(tarvik_getaddrinfo("held.example.test", &tally, &id, IdTally::OnAddr), 0);
    const TAG_TARVIK_COMMUNICATION_PARAM comm = morv_test::MakeCommParam("svc", "n", "1", 1);
    ASSERT_EQ(tarvik_start_communication_task("gw.example.test", &comm, "payload", 7, &tally, &id,
                                              IdTally::OnData),
              0);
    ASSERT_TRUE(m_gslb.WaitForRequests(asked + 2));
    ASSERT_TRUE(gateway.WaitForRequests(1, 20000));

    {
        const Watchdog guard("the last tarvik_uninit", std::chrono::seconds(20));
        EXPECT_EQ(tarvik_uninit(), 0);
    }
    EXPECT_FALSE(WorkerRuns());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tally.Total(), 0u);

    // The next cycle starts clean and works end to end.
    tarvik::GSLBParser::SetAnswerFilterForTest(nullptr);
    gateway.SetHandler(morv_stub::GatewayEchoHandler());
    ASSERT_EQ(tarvik_init(&param), 0);
    Recorder rec;
    ASSERT_EQ(tarvik_getaddrinfo("ok.example.test", &rec, &id, Recorder::OnAddr), 0);
    ASSERT_EQ(tarvik_start_communication_task("gw.example.test", &comm, "payload", 7, &rec, &id,
                                              Recorder::OnData),
              0);
    ASSERT_TRUE(rec.WaitFor(2));
    for (const auto& r : rec.Records()) {
        EXPECT_EQ(r.errcode, 0) << r.task_id;
    }
    EXPECT_EQ(tarvik_uninit(), 0);
}

// Both repeating timers shortened to milliseconds: the hourly refresh
// empties the cache and replaces the finder many times while requests run.
// Every request still calls back exactly once with its answer, and the
// last uninitialisation with the timers running stops cleanly.
TEST_F(LifecycleMoreTest, TimersFiringWhileTasksRun) {
    morv_stub::StubServer gateway;
    gateway.SetHandler(morv_stub::GatewayEchoHandler());
    ASSERT_TRUE(gateway.Start(kGatewayIp, kGatewayPort));
    m_gslb.SetHandler([](const std::string& raw) {
        morv_stub::Action a = morv_stub::GslbAnswer(kTable, raw);
        a.delay_ms = 20;
        return a;
    });
    tarvik::TaskManager::SetTimerIntervalsForTest(2, 7);
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("timers", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);
    const int kRequests = 30;
    Recorder rec;
    std::set<uint64_t> ids;
    for (int i = 0; i < kRequests; ++i) {
        uint64_t id = 0;
        if (i % 5 == 4) {
            const TAG_TARVIK_COMMUNICATION_PARAM comm = morv_test::MakeCommParam("s", "n", "1", 1);
            ASSERT_EQ(tarvik_start_communication_task("gw.example.test", &comm, "abc", 3, &rec,
                                                      &id, Recorder::OnData),
                      0);
        } else {
            ASSERT_EQ(tarvik_getaddrinfo("ok.example.test", &rec, &id, Recorder::OnAddr), 0);
        }
        ids.insert(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(rec.WaitFor(kRequests, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto records = rec.Records();
    EXPECT_EQ(records.size(), static_cast<size_t>(kRequests));
    std::set<uint64_t> seen;
    for (const auto& r : records) {
        EXPECT_TRUE(seen.insert(r.task_id).second) << "two callbacks for " << r.task_id;
        EXPECT_EQ(r.errcode, 0) << r.task_id;
        if (r.has_data) {
            EXPECT_EQ(r.data, "abc");
        } else {
            EXPECT_EQ(r.ip, "127.0.0.10");
        }
    }
    EXPECT_EQ(seen, ids);
    {
        const Watchdog guard("the last tarvik_uninit", std::chrono::seconds(20));
        EXPECT_EQ(tarvik_uninit(), 0);
    }
    tarvik::TaskManager::SetTimerIntervalsForTest(120000, 3600000);
}

// A cancel that runs before the result for each kind of request: none of
// them ever calls back, while a later request does.
TEST_F(LifecycleMoreTest, CancelBeforeTheResultForEveryKind) {
    const int delay_ms = 300;
    m_gslb.SetHandler([delay_ms](const std::string& raw) {
        morv_stub::Action a = morv_stub::GslbAnswer(kTable, raw);
        a.delay_ms = delay_ms;
        return a;
    });
    morv_stub::StubServer gateway;
    gateway.SetHandler(morv_stub::GatewayEchoHandler());
    ASSERT_TRUE(gateway.Start(kGatewayIp, kGatewayPort));
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("cancel", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);

    IdTally tally;
    std::vector<uint64_t> ids(4, 0);
    const size_t before = m_gslb.RequestCount();
    ASSERT_EQ(tarvik_getaddrinfo("ok.example.test", &tally, &ids[0], IdTally::OnAddr), 0);
    ASSERT_EQ(tarvik_getaddrinfo_protocol("held.example.test", TARVIK_PROTOCOL_HTTPS, &tally,
                                          &ids[1], IdTally::OnProtocol),
              0);
    const char* hosts[] = {"ok.example.test", "held.example.test", "10.0.0.9"};
    ASSERT_EQ(tarvik_getaddrinfo_list(hosts, 3, &tally, &ids[2], IdTally::OnAddr), 0);
    const TAG_TARVIK_COMMUNICATION_PARAM comm = morv_test::MakeCommParam("s", "n", "1", 1);
    ASSERT_EQ(tarvik_start_communication_task("gw.example.test", &comm, "x", 1, &tally, &ids[3],
                                              IdTally::OnData),
              0);
    ASSERT_TRUE(m_gslb.WaitForRequests(before + 4));
    EXPECT_EQ(tarvik_cancel_getaddrinfo(ids[0]), 0);
    EXPECT_EQ(tarvik_cancel_getaddrinfo(ids[1]), 0);
    EXPECT_EQ(tarvik_cancel_getaddrinfo(ids[2]), 0);
    EXPECT_EQ(tarvik_stop_communication_task(ids[3]), 0);

    Recorder later;
    uint64_t later_id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.3", &later, &later_id, Recorder::OnAddr), 0);
    ASSERT_TRUE(later.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * delay_ms));
    morv_test::FlushWorker();
    EXPECT_EQ(tally.Total(), 0u);
    EXPECT_EQ(gateway.RequestCount(), 0u);
    EXPECT_EQ(tarvik_uninit(), 0);
}

// A gateway answer of many read chunks, queued on the callback thread when
// its task is removed: the host still gets every byte, from memory that no
// task owns any more.
TEST_F(LifecycleMoreTest, AnswerQueuedBeforeTheCancelArrivesWhole) {
    std::string answer((3u << 20) + 7, '\0');
    for (size_t i = 0; i < answer.size(); ++i) {
        answer[i] = static_cast<char>(i * 31 % 251);
    }
    morv_stub::StubServer gateway;
    gateway.SetHandler(morv_stub::GatewayFixedHandler(answer));
    ASSERT_TRUE(gateway.Start(kGatewayIp, kGatewayPort));
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("queued", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);

    // Holds the callback thread, so that the answer waits in its queue.
    struct Blocker {
        runtime_test::Gate entered;
        runtime_test::Gate release;
        static void On(const char*, const char*, void* ud, uint64_t, int) {
            auto* self = static_cast<Blocker*>(ud);
            self->entered.Open();
            self->release.Wait();
        }
    } blocker;
    uint64_t blocker_id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &blocker, &blocker_id, Blocker::On), 0);
    ASSERT_TRUE(blocker.entered.Wait());

    const TAG_TARVIK_COMMUNICATION_PARAM comm = morv_test::MakeCommParam("s", "big", "1", 1);
    Recorder rec;
    uint64_t id = 0;
    // No early return while the blocker holds the callback thread.
    EXPECT_EQ(tarvik_start_communication_task("gw.example.test", &comm, "q", 1, &rec, &id,
                                              Recorder::OnData),
              0);
    // The registry lets a task go as it posts the task's result.
    EXPECT_TRUE(runtime_test::WaitFor(
        [] {
            size_t tasks = 1;
            morv_test::OnWorker([&tasks] { tasks = tarvik::g_task_manager.TaskCountForTest(); });
            return tasks == 0;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(tarvik_stop_communication_task(id), 0);
    morv_test::FlushWorker();
    blocker.release.Open();

    ASSERT_TRUE(rec.WaitFor(1));
    const morv_test::CallbackRecord r = rec.Records()[0];
    EXPECT_EQ(r.task_id, id);
    EXPECT_EQ(r.errcode, 0);
    EXPECT_EQ(r.data_len, static_cast<int>(answer.size()));
    EXPECT_TRUE(r.data == answer);
    EXPECT_EQ(tarvik_uninit(), 0);
}

}  // namespace
