// Several host threads as users, and the last user's stop while work is
// still under way.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "interface/interface_support.h"
#include "stub_server/stub_server.h"
#include "tarvik.h"

namespace {

using morv_stub::GslbAddr;
using morv_test::MakeInitParam;
using morv_test::Recorder;
using tarvik::ThreadHelper;

const morv_stub::GslbTable kTable = {
    {"slow.example.test", {GslbAddr{"127.0.0.30", "any", 0}}},
};

bool WorkerRuns() {
    return tarvik::g_worker_thread.GetState() == ThreadHelper::E_THREAD_STATE_RUNNING;
}

// Runs steps on its own host thread, one at a time, when the test asks.
class HostThread {
  public:
    HostThread() : m_thread([this] { Loop(); }) {}
    ~HostThread() {
        Run([this] { m_quit = true; });
        m_thread.join();
    }
    // Runs `step` on the host thread and waits for it.
    void Run(std::function<void()> step) {
        runtime_test::Gate done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_step = [&] {
                step();
                done.Open();
            };
            m_cond.notify_all();
        }
        ASSERT_TRUE(done.Wait());
    }

  private:
    void Loop() {
        while (!m_quit) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [this] { return static_cast<bool>(m_step); });
                step = std::move(m_step);
                m_step = nullptr;
            }
            step();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::function<void()> m_step;
    bool m_quit = false;
    std::thread m_thread;
};

class UsersTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_gslb.Started()); }
    morv_test::GslbStubs m_gslb{kTable, 200};
    const morv_test::TempDir m_tmp;
    const std::string m_dir = m_tmp.Path();
};

// The first of two users leaves while the other's request is under way: the
// request completes and calls back, and only the second user's leave stops
// the library. A later initialisation starts it again with its own record.
TEST_F(UsersTest, OneUserLeavesWhileTheOthersRequestCompletes) {
    HostThread other;
    const TAG_TARVIK_INIT_PARAM first = MakeInitParam("first-user", m_dir);
    const TAG_TARVIK_INIT_PARAM second = MakeInitParam("second-user", m_dir);
    ASSERT_EQ(tarvik_init(&first), 0);
    other.Run([&] { ASSERT_EQ(tarvik_init(&second), 0); });
    EXPECT_EQ(morv_test::SettingsSnapshot().m_channel, "first-user")
        << "a later user's record is not read";

    Recorder rec;
    uint64_t id = 0;
    const size_t before = m_gslb.RequestCount();
    other.Run([&] {
        ASSERT_EQ(tarvik_getaddrinfo("slow.example.test", &rec, &id, Recorder::OnAddr), 0);
    });
    ASSERT_TRUE(m_gslb.WaitForRequests(before + 1));

    EXPECT_EQ(tarvik_uninit(), 0);
    EXPECT_TRUE(WorkerRuns());
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Records()[0].task_id, id);
    EXPECT_EQ(rec.Records()[0].ip, "127.0.0.30");

    // The remaining user still works, and its leave stops everything.
    uint64_t literal_id = 0;
    other.Run(
        [&] { ASSERT_EQ(tarvik_getaddrinfo("10.0.0.7", &rec, &literal_id, Recorder::OnAddr), 0); });
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Records()[1].ip, "10.0.0.7");
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.8", &rec, &id, Recorder::OnAddr),
              TARVIK_ERR_SDK_NOT_INITIAL);
    other.Run([&] { EXPECT_EQ(tarvik_uninit(), 0); });
    EXPECT_FALSE(WorkerRuns());

    const TAG_TARVIK_INIT_PARAM third = MakeInitParam("third-cycle", m_dir);
    ASSERT_EQ(tarvik_init(&third), 0);
    EXPECT_EQ(morv_test::SettingsSnapshot().m_channel, "third-cycle");
    EXPECT_EQ(tarvik_uninit(), 0);
}

// Both users ask at the same time from their threads; each gets its own
// callbacks, and the ids are distinct.
TEST_F(UsersTest, ConcurrentRequestsFromTwoThreads) {
    const int kPerThread = 50;
    Recorder recs[2];
    auto work = [&](int which) {
        const TAG_TARVIK_INIT_PARAM p = MakeInitParam("both", m_dir);
        ASSERT_EQ(tarvik_init(&p), 0);
        for (int i = 0; i < kPerThread; ++i) {
            uint64_t id = 0;
            const std::string host = "10.0." + std::to_string(which) + "." + std::to_string(i);
            ASSERT_EQ(tarvik_getaddrinfo(host.c_str(), &recs[which], &id, Recorder::OnAddr), 0);
        }
        ASSERT_TRUE(recs[which].WaitFor(kPerThread));
        EXPECT_EQ(tarvik_uninit(), 0);
    };
    std::thread a(work, 0);
    std::thread b(work, 1);
    a.join();
    b.join();
    EXPECT_FALSE(WorkerRuns());
    std::set<uint64_t> ids;
    for (Recorder& rec : recs) {
        for (const auto& r : rec.Records()) {
            EXPECT_EQ(r.errcode, 0);
            ids.insert(r.task_id);
        }
    }
    EXPECT_EQ(ids.size(), 2u * kPerThread);
}

// The last user's stop while tasks run: they end without callbacks, while
// callbacks already queued on the callback thread still run before the
// stop returns, and nothing calls back after it.
TEST_F(UsersTest, LastUninitWhileTasksRun) {
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("last", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);

    struct Blocker {
        runtime_test::Gate entered;
        runtime_test::Gate release;
    } blocker;
    auto block = [](const char*, const char*, void* ud, uint64_t, int) {
        auto* b = static_cast<Blocker*>(ud);
        b->entered.Open();
        b->release.Wait();
    };
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &blocker, &id, block), 0);
    ASSERT_TRUE(blocker.entered.Wait());

    // Queued behind the blocked callback.
    Recorder queued;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.2", &queued, &id, Recorder::OnAddr), 0);
    morv_test::FlushWorker();
    // Still running when the stop comes: a resolution and a communication
    // task, both waiting for a GSLB server that holds their requests.
    Recorder running;
    m_gslb.HoldAll();
    const size_t before = m_gslb.RequestCount();
    ASSERT_EQ(tarvik_getaddrinfo("slow.example.test", &running, &id, Recorder::OnAddr), 0);
    const TAG_TARVIK_COMMUNICATION_PARAM comm = morv_test::MakeCommParam("svc", "n", "1", 1);
    ASSERT_EQ(tarvik_start_communication_task("held.example.test", &comm, "x", 1, &running, &id,
                                              Recorder::OnData),
              0);
    ASSERT_TRUE(m_gslb.WaitForRequests(before + 2));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocker.release.Open();
    });
    EXPECT_EQ(tarvik_uninit(), 0);
    releaser.join();
    EXPECT_EQ(queued.Count(), 1u) << "a callback queued before the stop still runs";
    EXPECT_FALSE(WorkerRuns());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(running.Count(), 0u);
    EXPECT_EQ(queued.Count(), 1u);
}

}  // namespace
