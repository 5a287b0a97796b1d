#include "common/thread_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "common/thread_helper_support.h"
#include "support/runtime_support.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

using runtime_test::Gate;
using runtime_test::WaitFor;
using thread_helper_test::WaitForForeignId;

// A message that is already running when another thread calls Uninit may
// clear the queues; the stop request queued by that Uninit must survive the
// clear, or Uninit joins a loop that never ends.
TEST(ThreadHelperStopMoreTest, ClearMsgsWhileUninitWaitsStillStops) {
    struct Case {
        const char* name;
        bool on_loop_queue;  // the clearing message was posted on the loop thread
    };
    for (const Case& c : {Case{"cross-thread message", false}, Case{"loop-thread message", true}}) {
        SCOPED_TRACE(c.name);
        ThreadHelper thread;
        ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
        Gate running;
        Gate release;
        std::function<void()> hold = [&] {
            running.Open();
            release.Wait();
            thread.ClearMsgs();
        };
        if (c.on_loop_queue) {
            thread.Post([&] { thread.Post(hold, __FILE__, __LINE__); }, __FILE__, __LINE__);
        } else {
            thread.Post(hold, __FILE__, __LINE__);
        }
        ASSERT_TRUE(running.Wait());
        std::atomic<bool> cleared_ran{false};
        int64_t last = thread.Post([&] { cleared_ran = true; }, __FILE__, __LINE__);

        Gate stopped;
        int uninit_rc = -1;
        std::thread stopper([&] {
            uninit_rc = thread.Uninit();
            stopped.Open();
        });
        ASSERT_GT(WaitForForeignId(thread, last), 0) << "the stop message was not queued";
        release.Open();
        if (!stopped.Wait()) {
            // The stopper cannot be joined any more; end the process.
            std::fprintf(stderr, "[%s] Uninit still waits after ClearMsgs\n", c.name);
            std::fflush(nullptr);
            std::_Exit(1);
        }
        stopper.join();
        EXPECT_EQ(uninit_rc, TARVIK_ERR_NO_ERRNO);
        EXPECT_FALSE(cleared_ran);
        EXPECT_EQ(thread.GetState(), ThreadHelper::E_THREAD_STATE_STOPPED);
    }
}

}  // namespace
}  // namespace tarvik
