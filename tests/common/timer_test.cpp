#include "common/timer.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "common/thread_helper.h"
#include "support/failing_new.h"
#include "support/runtime_support.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

using runtime_test::WaitFor;

// Handles on the loop apart from the ThreadHelper's own wake-up handle,
// closing ones included: a handle leaves the list only in its close callback.
int OtherHandles(uv_loop_t* loop) {
    int count = 0;
    uv_walk(
        loop,
        [](uv_handle_t* handle, void* arg) {
            if (handle->type != UV_ASYNC) {
                ++*static_cast<int*>(arg);
            }
        },
        &count);
    return count;
}

// A bare libuv timer that runs `fn` inside libuv's timer phase, next to a
// Timer's own handle: it sees the state between a firing and its message.
struct RawTimer {
    static void Start(uv_loop_t* loop, uint64_t delay_ms, std::function<void()> fn) {
        auto* raw = new RawTimer{std::move(fn), {}};
        uv_timer_init(loop, &raw->handle);
        raw->handle.data = raw;
        uv_timer_start(
            &raw->handle,
            [](uv_timer_t* h) {
                auto* self = static_cast<RawTimer*>(h->data);
                self->fn();
                uv_close(reinterpret_cast<uv_handle_t*>(h),
                         [](uv_handle_t* c) { delete static_cast<RawTimer*>(c->data); });
            },
            delay_ms, 0);
    }
    std::function<void()> fn;
    uv_timer_t handle;
};

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(m_thread.Init(), TARVIK_ERR_NO_ERRNO); }
    void TearDown() override {
        // A handle left open would also keep this Uninit from returning.
        int left = -1;
        m_thread.Send([&] { left = OtherHandles(m_thread.GetLoop()); }, __FILE__, __LINE__);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(m_thread.Uninit(), TARVIK_ERR_NO_ERRNO);
    }

    void OnLoop(std::function<void()> fn) {
        ASSERT_GT(m_thread.Send(std::move(fn), __FILE__, __LINE__), 0);
    }
    // Two more passes of the loop: a firing posted before this has run.
    void Settle() {
        OnLoop([] {});
        OnLoop([] {});
    }
    // Counts firings; checks each one's code and thread.
    TimerCallback Counter() {
        return [this](int code) {
            EXPECT_EQ(code, TARVIK_ERR_TIMER_TIMEOUT);
            EXPECT_TRUE(m_thread.IsLoopThread());
            ++m_fired;
        };
    }

    ThreadHelper m_thread;
    std::atomic<int> m_fired{0};
};

TEST_F(TimerTest, OneShotFiresOnceThenCannotStartAgain) {
    Timer* timer = nullptr;
    OnLoop([&] {
        timer = new Timer(&m_thread);
        EXPECT_GT(timer->GetTimerId(), 0);
        EXPECT_EQ(timer->Start(5, 0, Counter()), TARVIK_ERR_NO_ERRNO);
        EXPECT_EQ(timer->GetState(), Timer::E_TIMER_STARTED);
    });
    ASSERT_TRUE(WaitFor([&] { return m_fired == 1; }));
    Settle();
    OnLoop([&] {
        EXPECT_EQ(timer->GetState(), Timer::E_TIMER_CLOSED);
        EXPECT_EQ(timer->Stop(), TARVIK_ERR_NO_ERRNO);
        EXPECT_EQ(timer->Start(5, 0, Counter()), TARVIK_ERR_TIMER_START_TWICE);
        EXPECT_EQ(timer->GetState(), Timer::E_TIMER_CLOSED);
        delete timer;
    });
    EXPECT_EQ(m_fired, 1);
}

TEST_F(TimerTest, RepeatingFiresUntilStopped) {
    Timer* timer = nullptr;
    OnLoop([&] {
        timer = new Timer(&m_thread);
        EXPECT_EQ(timer->Start(5, 5, Counter()), TARVIK_ERR_NO_ERRNO);
    });
    ASSERT_TRUE(WaitFor([&] { return m_fired >= 3; }));
    int at_stop = -1;
    OnLoop([&] {
        EXPECT_EQ(timer->Stop(), TARVIK_ERR_NO_ERRNO);
        at_stop = m_fired;
        delete timer;
        // Due well after several more intervals of the stopped timer.
        RawTimer::Start(m_thread.GetLoop(), 30, [] {});
    });
    ASSERT_TRUE(WaitFor([&] {
        int left = -1;
        m_thread.Send([&] { left = OtherHandles(m_thread.GetLoop()); }, __FILE__, __LINE__);
        return left == 0;
    }));
    EXPECT_EQ(m_fired, at_stop);
}

TEST_F(TimerTest, StateCodesThroughTheLifecycle) {
    OnLoop([&] {
        Timer timer(&m_thread);
        EXPECT_EQ(timer.GetState(), Timer::E_TIMER_IDLE);
        EXPECT_EQ(timer.Stop(), TARVIK_ERR_TIMER_NOT_STARTED);
        EXPECT_EQ(timer.Start(1000, 0, Counter()), TARVIK_ERR_NO_ERRNO);
        EXPECT_EQ(timer.Start(1000, 0, Counter()), TARVIK_ERR_TIMER_BUSY);
        EXPECT_EQ(timer.Stop(), TARVIK_ERR_NO_ERRNO);
        EXPECT_EQ(timer.GetState(), Timer::E_TIMER_CLOSING);
        EXPECT_EQ(timer.Stop(), TARVIK_ERR_TIMER_NOT_STARTED);
        EXPECT_EQ(timer.Start(1000, 0, Counter()), TARVIK_ERR_TIMER_BUSY);
        EXPECT_EQ(timer.GetState(), Timer::E_TIMER_CLOSING);
    });
    Settle();
    EXPECT_EQ(m_fired, 0);
}

TEST(TimerLoopTest, StartOffTheLoopThreadIsRefused) {
    ThreadHelper never_started;
    Timer idle(&never_started);
    EXPECT_EQ(idle.Start(0, 0, [](int) {}), TARVIK_ERR_NO_UV_LOOP);
    EXPECT_EQ(idle.GetState(), Timer::E_TIMER_IDLE);

    ThreadHelper running;
    ASSERT_EQ(running.Init(), TARVIK_ERR_NO_ERRNO);
    Timer other_thread(&running);
    EXPECT_EQ(other_thread.Start(0, 0, [](int) {}), TARVIK_ERR_NO_UV_LOOP);
    EXPECT_EQ(other_thread.Stop(), TARVIK_ERR_TIMER_NOT_STARTED);
    EXPECT_EQ(running.Uninit(), TARVIK_ERR_NO_ERRNO);
}

// Stop before libuv fired, and Stop after libuv fired but before the
// posted firing ran (from a libuv callback in the same timer phase): the
// callback never runs.
TEST_F(TimerTest, StopWithdrawsFiringsNotYetRun) {
    struct Case {
        const char* name;
        int64_t repeat_ms;
        bool stop_inside_libuv;
    };
    const Case cases[] = {
        {"one-shot, before firing", 0, false},
        {"repeating, before firing", 10, false},
        {"one-shot, firing posted", 0, true},
        {"repeating, firing posted", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fired = 0;
        int stop_rc = -1;
        bool sentinel = false;
        Timer* timer = nullptr;
        OnLoop([&] {
            timer = new Timer(&m_thread);
            ASSERT_EQ(timer->Start(0, c.repeat_ms, Counter()), TARVIK_ERR_NO_ERRNO);
            if (c.stop_inside_libuv) {
                // Due at the same time, started later: libuv runs it next.
                RawTimer::Start(m_thread.GetLoop(), 0, [&] { stop_rc = timer->Stop(); });
            } else {
                stop_rc = timer->Stop();
            }
            RawTimer::Start(m_thread.GetLoop(), 5, [&] { sentinel = true; });
        });
        ASSERT_TRUE(WaitFor([&] {
            bool done = false;
            m_thread.Send([&] { done = sentinel; }, __FILE__, __LINE__);
            return done;
        }));
        Settle();
        EXPECT_EQ(stop_rc, TARVIK_ERR_NO_ERRNO);
        EXPECT_EQ(m_fired, 0);
        OnLoop([&] { delete timer; });
    }
}

// A short repeating timer can fire twice in one turn of libuv before the
// first firing ran; Stop must withdraw both.
TEST_F(TimerTest, StopWithdrawsEveryPendingFiringOfAShortRepeat) {
    Timer* timer = nullptr;
    int at_stop = -1;
    OnLoop([&] {
        timer = new Timer(&m_thread);
        ASSERT_EQ(timer->Start(0, 1, Counter()), TARVIK_ERR_NO_ERRNO);
        // Holds libuv's timer phase for 3 ms, so the 1 ms repeat is due
        // again before the loop gets back to the queued firing.
        RawTimer::Start(m_thread.GetLoop(), 0,
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
        RawTimer::Start(m_thread.GetLoop(), 2, [&] {
            EXPECT_EQ(timer->Stop(), TARVIK_ERR_NO_ERRNO);
            at_stop = m_fired;
        });
    });
    ASSERT_TRUE(WaitFor([&] {
        int left = -1;
        m_thread.Send([&] { left = OtherHandles(m_thread.GetLoop()); }, __FILE__, __LINE__);
        return left == 0;
    }));
    Settle();
    EXPECT_EQ(m_fired, at_stop);
    OnLoop([&] { delete timer; });
}

// Every point at which an owner may delete its Timer: no handle stays open,
// no freed memory is touched (the sanitizers check), no callback runs late.
TEST_F(TimerTest, DeletionAtEveryPointLeavesNoHandleOpen) {
    enum When {
        E_RIGHT_AFTER_STOP,       // before libuv's close callback
        E_AFTER_CLOSE_CALLBACK,   // a later pass
        E_IN_OWN_CALLBACK,        // Stop and delete from the firing
        E_ONE_SHOT_BEFORE_CLOSE,  // libuv fired and is closing, firing queued
        E_STARTED_WITHOUT_STOP,   // an owner that forgot Stop
    };
    struct Case {
        const char* name;
        When when;
        int expected_firings;
    };
    const Case cases[] = {
        {"right after Stop", E_RIGHT_AFTER_STOP, 0},
        {"after the close callback", E_AFTER_CLOSE_CALLBACK, 0},
        {"in its own callback", E_IN_OWN_CALLBACK, 1},
        {"one-shot fired, before its close callback", E_ONE_SHOT_BEFORE_CLOSE, 0},
        {"started, never stopped", E_STARTED_WITHOUT_STOP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fired = 0;
        Timer* timer = nullptr;
        OnLoop([&] {
            timer = new Timer(&m_thread);
            switch (c.when) {
                case E_RIGHT_AFTER_STOP:
                    ASSERT_EQ(timer->Start(1000, 1000, Counter()), 0);
                    ASSERT_EQ(timer->Stop(), 0);
                    delete timer;
                    break;
                case E_AFTER_CLOSE_CALLBACK:
                    ASSERT_EQ(timer->Start(1000, 0, Counter()), 0);
                    ASSERT_EQ(timer->Stop(), 0);
                    break;
                case E_IN_OWN_CALLBACK:
                    ASSERT_EQ(timer->Start(0, 0,
                                           [&](int code) {
                                               Counter()(code);
                                               EXPECT_EQ(timer->Stop(), 0);
                                               delete timer;
                                           }),
                              0);
                    break;
                case E_ONE_SHOT_BEFORE_CLOSE:
                    ASSERT_EQ(timer->Start(0, 0, Counter()), 0);
                    RawTimer::Start(m_thread.GetLoop(), 0, [&] {
                        EXPECT_EQ(timer->GetState(), Timer::E_TIMER_CLOSED);
                        delete timer;
                    });
                    break;
                case E_STARTED_WITHOUT_STOP:
                    ASSERT_EQ(timer->Start(0, 1, Counter()), 0);
                    delete timer;
                    break;
            }
        });
        if (c.when == E_AFTER_CLOSE_CALLBACK) {
            Settle();
            OnLoop([&] {
                EXPECT_EQ(OtherHandles(m_thread.GetLoop()), 0);
                delete timer;
            });
        }
        ASSERT_TRUE(WaitFor([&] {
            int left = -1;
            m_thread.Send([&] { left = OtherHandles(m_thread.GetLoop()); }, __FILE__, __LINE__);
            return left == 0;
        }));
        Settle();
        EXPECT_EQ(m_fired, c.expected_firings);
    }
}

// The n-th allocation after Start fails, for every n a firing has: a timer
// either refuses to start (std::bad_alloc) and never fires, or fires as it
// should (a one-shot timer exactly once); none fires after Stop.
TEST_F(TimerTest, NoFiringLostWhateverAllocationFails) {
    struct Case {
        const char* name;
        int64_t repeat_ms;
        int firings;
    };
    const Case cases[] = {{"one-shot", 0, 1}, {"repeating", 2, 3}};
    // The test thread's own work is not under test.
    morv_test::ExemptScope exempt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (long n = 1;; ++n) {
            ASSERT_LE(n, 200) << "the sweep did not end";
            SCOPED_TRACE(n);
            m_fired = 0;
            Timer* timer = nullptr;
            bool threw = false;
            OnLoop([&] {
                timer = new Timer(&m_thread);
                morv_test::FailNthAllocation(n);
                try {
                    EXPECT_EQ(timer->Start(1, c.repeat_ms, Counter()), TARVIK_ERR_NO_ERRNO);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
            });
            const bool fired = threw || WaitFor([&] { return m_fired >= c.firings; });
            Settle();
            morv_test::Disarm();
            const bool failed = morv_test::AllocationFailed();
            int at_stop = -1;
            OnLoop([&] {
                timer->Stop();
                at_stop = m_fired;
                delete timer;
            });
            ASSERT_TRUE(fired);
            if (threw) {
                EXPECT_EQ(at_stop, 0);
            } else if (c.repeat_ms == 0) {
                EXPECT_EQ(at_stop, 1);
            }
            ASSERT_TRUE(WaitFor([&] {
                int left = -1;
                m_thread.Send([&] { left = OtherHandles(m_thread.GetLoop()); }, __FILE__, __LINE__);
                return left == 0;
            }));
            EXPECT_EQ(m_fired, at_stop);
            if (!failed) {
                EXPECT_GT(n, 1);
                break;
            }
        }
    }
}

}  // namespace
}  // namespace tarvik
