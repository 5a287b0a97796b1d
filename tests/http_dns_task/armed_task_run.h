// One task started on the worker with an allocation of the worker failing
// (tests/support/failing_new.h), for the out-of-memory sweeps of the
// resolution and the communication task.
#ifndef MORV_TESTS_HTTP_DNS_TASK_ARMED_TASK_RUN_H
#define MORV_TESTS_HTTP_DNS_TASK_ARMED_TASK_RUN_H

#include <cstdint>

#include <gtest/gtest.h>

#include "common/alloc_guard.h"
#include "http_dns_task/http_dns_task_test_support.h"
#include "support/failing_new.h"
#include "tarvik_errcode.h"

namespace morv_test {

// A start that fails, or one the case cancels at once, ends the task right
// there; otherwise the result callback ends it with End().
template <typename TaskT>
class ArmedTaskRun {
  public:
    // Worker thread. `make` returns the new task; `bind` sets its result
    // callback. The start runs with the worker's n-th allocation failing.
    template <typename Make, typename Bind>
    void Start(int64_t n, FailMode mode, bool cancel_after_start, Make make, Bind bind) {
        m_cancel = cancel_after_start;
        m_task = make();
        if (m_task == nullptr || !m_task->Init()) {
            End();
            return;
        }
        bind(m_task);
        FailNthAllocation(static_cast<long>(n), mode, true);
        const int alloc = tarvik::CatchAllocFailure([&] { m_start = m_task->Start(); });
        if (alloc != TARVIK_ERR_NO_ERRNO) {
            m_start = alloc;
        }
        if (m_start != TARVIK_ERR_NO_ERRNO || m_cancel) {
            Disarm();
            End();
        }
    }
    // Worker thread: cancels and deletes the task, when it is still there.
    void End() {
        if (m_task != nullptr) {
            m_task->Cancel();
            delete m_task;
            m_task = nullptr;
        }
    }
    // Test thread, after the wait for the result: disarms, lets the worker
    // run what it has queued, ends a task that never delivered, and returns
    // how many allocations failed.
    int64_t Finish() {
        Disarm();
        const int64_t failures = Failures();
        FlushWorker();
        OnWorker([this] { End(); });
        return failures;
    }

    // Test thread: waits for the result when one is due, then Finish(), and
    // checks that exactly a due result came and that a start refused
    // unbidden was refused for want of memory. `seen` has `first` (the
    // code, an Outcome<int>) and `calls`, which the result callback fills.
    template <typename Seen>
    int64_t Conclude(Seen& seen, int wait_ms) {
        if (ResultDue()) {
            EXPECT_TRUE(seen.first.Wait(wait_ms)) << "no result";
        }
        const int64_t failures = Finish();
        EXPECT_EQ(seen.calls, ResultDue() ? 1 : 0);
        if (!ResultDue() && !m_cancel) {
            EXPECT_EQ(m_start, TARVIK_ERR_OUT_OF_MEMORY) << "start";
        }
        return failures;
    }

    bool ResultDue() const { return m_start == TARVIK_ERR_NO_ERRNO && !m_cancel; }

  private:
    TaskT* m_task = nullptr;
    int m_start = -1;
    bool m_cancel = false;
};

}  // namespace morv_test

#endif  // MORV_TESTS_HTTP_DNS_TASK_ARMED_TASK_RUN_H
