// Initialisation and uninitialisation through the exports: the cycles of one
// process, the settings each cycle copies, a start that fails, and what a
// host callback may call. One program: the settings record is never reset,
// so the cycles build on each other in the order written.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"
#include "http_dns_task/host_ip_cache.h"
#include "interface/interface_support.h"
#include "tarvik.h"
#include "task_manager/task_manager.h"

namespace {

using morv_test::MakeInitParam;
using morv_test::Recorder;
using morv_test::SetText;
using tarvik::ThreadHelper;

bool WorkerRuns() {
    return tarvik::g_worker_thread.GetState() == ThreadHelper::E_THREAD_STATE_RUNNING;
}

class LifecycleTest : public ::testing::Test {
  protected:
    const morv_test::TempDir m_tmp;
    const std::string m_dir = m_tmp.Path();
};

TEST_F(LifecycleTest, InitAndUninitStates) {
    EXPECT_EQ(tarvik_init(nullptr), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_FALSE(WorkerRuns());
    EXPECT_EQ(tarvik_uninit(), TARVIK_ERR_SDK_NOT_INITIAL);

    TAG_TARVIK_INIT_PARAM first = MakeInitParam("states-1", m_dir);
    ASSERT_EQ(tarvik_init(&first), 0);
    EXPECT_TRUE(WorkerRuns());
    // Already initialised: 0 at once without reading the record; a null
    // record is still refused first, as arguments come before state.
    TAG_TARVIK_INIT_PARAM second = MakeInitParam("states-2", m_dir);
    EXPECT_EQ(tarvik_init(&second), 0);
    EXPECT_EQ(tarvik_init(nullptr), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(morv_test::SettingsSnapshot().m_channel, "states-1");

    EXPECT_EQ(tarvik_uninit(), 0);
    EXPECT_FALSE(WorkerRuns());
    EXPECT_EQ(tarvik_uninit(), TARVIK_ERR_SDK_NOT_INITIAL);
    uint64_t id = 0;
    Recorder rec;
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, Recorder::OnAddr),
              TARVIK_ERR_SDK_NOT_INITIAL);

    // Uninitialised threads may initialise again: the machinery restarts
    // and the new record is copied.
    ASSERT_EQ(tarvik_init(&second), 0);
    EXPECT_EQ(morv_test::SettingsSnapshot().m_channel, "states-2");
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, Recorder::OnAddr), 0);
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Records()[0].ip, "10.0.0.1");
    EXPECT_EQ(tarvik_uninit(), 0);
}

// Each cycle's first initialisation copies its record by the copy rules; the
// settings are never reset in between.
TEST_F(LifecycleTest, SettingsCopyRulesAcrossCycles) {
    struct Cycle {
        const char* name;
        std::function<void(TAG_TARVIK_INIT_PARAM*)> fill;
        std::function<void(const tarvik::GlobalInfo&)> check;
    };
    const std::string dir1 = m_dir + "/one";
    const std::string dir2 = m_dir + "/two";
    const Cycle cycles[] = {
        {"everything set",
         [&](TAG_TARVIK_INIT_PARAM* p) {
             SetText(p->channel, sizeof(p->channel), "chan-1");
             p->extra_int = 7;
             SetText(p->extra_text1, sizeof(p->extra_text1), "t1");
             SetText(p->extra_text2, sizeof(p->extra_text2), "t2");
             SetText(p->app_key, sizeof(p->app_key), "key-1");
             SetText(p->app_name, sizeof(p->app_name), "name-1");
             SetText(p->app_extra, sizeof(p->app_extra), "extra-1");
             SetText(p->extra_path, sizeof(p->extra_path), "/path-1");
             SetText(p->data_dir, sizeof(p->data_dir), dir1);
         },
         [&](const tarvik::GlobalInfo& g) {
             EXPECT_EQ(g.m_channel, "chan-1");
             EXPECT_EQ(g.m_init_int, 7);
             EXPECT_EQ(g.m_init_text_1, "t1");
             EXPECT_EQ(g.m_init_text_2, "t2");
             EXPECT_EQ(g.m_init_text_3, "key-1");
             EXPECT_EQ(g.m_init_text_4, "name-1");
             EXPECT_EQ(g.m_init_text_5, "extra-1");
             EXPECT_EQ(g.m_init_dir, "/path-1");
             EXPECT_EQ(g.m_init_dir_copy, "/path-1");
             EXPECT_EQ(g.m_data_dir, dir1);
             EXPECT_EQ(g.m_data_dir_copy, dir1);
         }},
        {"empty texts keep the earlier values; app texts only all three",
         [&](TAG_TARVIK_INIT_PARAM* p) {
             SetText(p->app_key, sizeof(p->app_key), "key-2");
             SetText(p->app_name, sizeof(p->app_name), "name-2");
         },
         [&](const tarvik::GlobalInfo& g) {
             EXPECT_EQ(g.m_channel, "chan-1");
             EXPECT_EQ(g.m_init_int, 0);  // always copied
             EXPECT_EQ(g.m_init_text_1, "t1");
             EXPECT_EQ(g.m_init_text_3, "key-1");
             EXPECT_EQ(g.m_init_text_4, "name-1");
             EXPECT_EQ(g.m_init_text_5, "extra-1");
             EXPECT_EQ(g.m_init_dir, "/path-1");
             EXPECT_EQ(g.m_data_dir, dir1);
         }},
        {"a new channel, data directory and all three app texts",
         [&](TAG_TARVIK_INIT_PARAM* p) {
             SetText(p->channel, sizeof(p->channel), "chan-3");
             SetText(p->app_key, sizeof(p->app_key), "key-3");
             SetText(p->app_name, sizeof(p->app_name), "name-3");
             SetText(p->app_extra, sizeof(p->app_extra), "extra-3");
             SetText(p->data_dir, sizeof(p->data_dir), dir2);
         },
         [&](const tarvik::GlobalInfo& g) {
             EXPECT_EQ(g.m_channel, "chan-3");
             EXPECT_EQ(g.m_init_text_3, "key-3");
             EXPECT_EQ(g.m_init_text_4, "name-3");
             EXPECT_EQ(g.m_init_text_5, "extra-3");
             EXPECT_EQ(g.m_data_dir, dir2);
         }},
        {"fields without a terminating zero are read to their size less one",
         [&](TAG_TARVIK_INIT_PARAM* p) {
             std::memset(p->channel, 'c', sizeof(p->channel));
             std::memset(p->extra_path, 'p', sizeof(p->extra_path));
         },
         [&](const tarvik::GlobalInfo& g) {
             EXPECT_EQ(g.m_channel, std::string(255, 'c'));
             EXPECT_EQ(g.m_init_dir, std::string(1023, 'p'));
             // extra_int follows channel in the record and was not read as text.
             EXPECT_EQ(g.m_init_text_1, "t1");
         }},
    };
    for (const Cycle& cycle : cycles) {
        SCOPED_TRACE(cycle.name);
        TAG_TARVIK_INIT_PARAM param;
        std::memset(&param, 0, sizeof(param));
        cycle.fill(&param);
        ASSERT_EQ(tarvik_init(&param), 0);
        cycle.check(morv_test::SettingsSnapshot());
        ASSERT_EQ(tarvik_uninit(), 0);
    }
}

// A start whose callback thread fails leaves the thread uninitialised and
// the worker stopped, so that the host can simply try again.
TEST_F(LifecycleTest, FailedStartCanBeRetried) {
    tarvik::TaskManager::SetCallbackStartFailureForTest(TARVIK_ERR_THREAD_CREATE);
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("retry", m_dir);
    EXPECT_EQ(tarvik_init(&param), TARVIK_ERR_THREAD_CREATE);
    EXPECT_FALSE(WorkerRuns());
    Recorder rec;
    uint64_t id = 0;
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, Recorder::OnAddr),
              TARVIK_ERR_SDK_NOT_INITIAL);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(tarvik_uninit(), TARVIK_ERR_SDK_NOT_INITIAL);

    tarvik::TaskManager::SetCallbackStartFailureForTest(0);
    ASSERT_EQ(tarvik_init(&param), 0);
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, Recorder::OnAddr), 0);
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Records()[0].errcode, 0);
    EXPECT_EQ(tarvik_uninit(), 0);
}

// What a host callback gets from the exports: requests see an uninitialised
// thread (after their argument tests), and init/uninit refuse at once
// instead of waiting for the stop that waits for this callback.
struct FromCallback {
    const TAG_TARVIK_INIT_PARAM* param = nullptr;
    int request = -1;
    int bad_request = -1;
    int cancel_zero = -1;
    int cancel = -1;
    int init = -1;
    int uninit = -1;
    int notify = -1;
    runtime_test::Gate done;
};

void CallExports(const char*, const char*, void* user_data, uint64_t, int) {
    auto* out = static_cast<FromCallback*>(user_data);
    uint64_t id = 0;
    out->request = tarvik_getaddrinfo("10.0.0.2", out, &id, CallExports);
    out->bad_request = tarvik_getaddrinfo("", out, &id, CallExports);
    out->cancel_zero = tarvik_cancel_getaddrinfo(0);
    out->cancel = tarvik_cancel_getaddrinfo(1);
    out->notify = tarvik_notify_network_type(3);
    out->init = tarvik_init(out->param);
    out->uninit = tarvik_uninit();
    out->done.Open();
}

TEST_F(LifecycleTest, HostCallbackCallingExports) {
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("callback", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);
    FromCallback out;
    out.param = &param;
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &out, &id, CallExports), 0);
    ASSERT_TRUE(out.done.Wait());
    EXPECT_EQ(out.request, TARVIK_ERR_SDK_NOT_INITIAL);
    EXPECT_EQ(out.bad_request, TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(out.cancel_zero, TARVIK_ERR_TASK_ID_INVALID);
    EXPECT_EQ(out.cancel, TARVIK_ERR_SDK_NOT_INITIAL);
    EXPECT_EQ(out.notify, TARVIK_ERR_SDK_NOT_INITIAL);
    EXPECT_EQ(out.init, TARVIK_ERR_THREAD_SAME_THREAD);
    EXPECT_EQ(out.uninit, TARVIK_ERR_SDK_NOT_INITIAL);
    EXPECT_EQ(tarvik_uninit(), 0);
}

// The last user's stop waits for the callbacks queued before it; one of them
// calling tarvik_init must neither deadlock nor register the callback thread.
TEST_F(LifecycleTest, InitFromACallbackDuringTheLastStop) {
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("stop", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);
    struct Blocked {
        runtime_test::Gate entered;
        runtime_test::Gate release;
        const TAG_TARVIK_INIT_PARAM* param = nullptr;
        int init = -1;
    } blocked;
    blocked.param = &param;
    auto cb = [](const char*, const char*, void* ud, uint64_t, int) {
        auto* b = static_cast<Blocked*>(ud);
        b->entered.Open();
        b->release.Wait();
        b->init = tarvik_init(b->param);
    };
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &blocked, &id, cb), 0);
    ASSERT_TRUE(blocked.entered.Wait());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocked.release.Open();
    });
    EXPECT_EQ(tarvik_uninit(), 0);
    releaser.join();
    EXPECT_EQ(blocked.init, TARVIK_ERR_THREAD_SAME_THREAD);
    EXPECT_FALSE(WorkerRuns());
}

// Both notifications reach the settings record; the values are not checked.
TEST_F(LifecycleTest, NotificationsReachTheSettings) {
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("notify", m_dir);
    ASSERT_EQ(tarvik_init(&param), 0);
    EXPECT_EQ(tarvik_notify_network_type(-3), 0);
    EXPECT_EQ(tarvik_notify_network_carrier(46001), 0);
    std::string bssid = "aa:bb:cc:dd:ee:ff";
    EXPECT_EQ(tarvik_notify_wifi_bssid(bssid.c_str()), 0);
    bssid.assign("overwritten by the host right away");
    const tarvik::GlobalInfo g = morv_test::SettingsSnapshot();
    EXPECT_EQ(g.m_network_type, -3);
    EXPECT_EQ(g.m_network_carrier, 46001);
    EXPECT_EQ(g.m_wifi_bssid, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(tarvik_uninit(), 0);
}

// The signals blocked on the calling thread.
std::vector<int> BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    std::vector<int> blocked;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&set, sig) == 1) {
            blocked.push_back(sig);
        }
    }
    return blocked;
}

// Host callbacks run with the signal mask of the host thread that started
// the library, also once the worker has written to a server: what a
// callback starts (a thread, a child process) inherits that mask.
TEST_F(LifecycleTest, CallbacksRunWithTheMaskOfTheInitThread) {
    morv_test::GslbStubs gslb(
        {{"mask.example.test", {morv_stub::GslbAddr{"127.0.0.12", "any", 0}}}});
    ASSERT_TRUE(gslb.Started());
    const TAG_TARVIK_INIT_PARAM param = MakeInitParam("mask", m_dir);
    struct Seen {
        runtime_test::Gate called;
        std::vector<int> blocked;
        std::string ip;
    } seen;
    std::vector<int> host_blocked;
    std::thread host([&] {
        // A mask of the host's own: SIGUSR2 blocked, SIGPIPE not.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &set, nullptr));
        host_blocked = BlockedSignals();
        ASSERT_EQ(tarvik_init(&param), 0);
        uint64_t id = 0;
        auto cb = [](const char*, const char* ip, void* ud, uint64_t, int) {
            auto* s = static_cast<Seen*>(ud);
            s->blocked = BlockedSignals();
            s->ip = ip != nullptr ? ip : "";
            s->called.Open();
        };
        EXPECT_EQ(tarvik_getaddrinfo("mask.example.test", &seen, &id, cb), 0);
        EXPECT_TRUE(seen.called.Wait());
        EXPECT_EQ(tarvik_uninit(), 0);
    });
    host.join();
    EXPECT_EQ(seen.ip, "127.0.0.12") << "the answer came from the GSLB server";
    EXPECT_EQ(host_blocked, std::vector<int>{SIGUSR2});
    EXPECT_EQ(seen.blocked, host_blocked);
}

}  // namespace
