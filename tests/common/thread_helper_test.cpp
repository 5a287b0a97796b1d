/*
 * Exercises ThreadHelper's message loop from both sides: closures handed over by other threads,
 * and closures that post, cancel or clear while they run on the loop. Several tests first hold the
 * loop at a Gate, change the queues while nothing else can run, then open the gate and compare the
 * recorded order of events. A returned Send, a finished Uninit or a join orders the loop's writes
 * before the test reads them, which is why many results are plain variables.
 */
#include "common/thread_helper.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_helper_support.h"
#include "support/runtime_support.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

using runtime_test::Gate;
using runtime_test::WaitFor;
using thread_helper_test::WaitForForeignId;

// What ran, in order, from whichever thread.
class Recorder {
  public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    // Returns a copy, so a caller can compare it while the loop goes on adding.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool Has(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& e : m_events) {
            if (e == event) {
                return true;
            }
        }
        return false;
    }

  private:
    // Guards m_events: closures add on the loop or another thread while the test thread may be
    // polling.
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The join means that the message is queued and its id known on return. Tests also call this on
// the loop thread to reach the cross-thread queue from there; that works because Post does not
// wait for the loop, whereas a Send in its place would leave the two threads waiting for each
// other.
int64_t PostFromOtherThread(ThreadHelper& thread, std::function<void()> func) {
    int64_t id = 0;
    std::thread poster([&] { id = thread.Post(std::move(func), __FILE__, __LINE__); });
    poster.join();
    return id;
}

// Lets the loop make two full passes, so that anything queued before the
// call has had its chance to run.
void Settle(ThreadHelper& thread) {
    // The first closure runs in a cross-thread step. A loop-thread message posted during that step
    // waits for the next pass, where it runs ahead of the second closure, so one Send would not be
    // enough.
    thread.Send([] {}, __FILE__, __LINE__);
    thread.Send([] {}, __FILE__, __LINE__);
}

// Posts a message that holds the loop until `release` opens (then runs
// `after` there); returns once the loop is held, false if it never was.
bool HoldLoop(ThreadHelper& thread, Gate& release, std::function<void()> after = nullptr) {
    // Shared with the closure, which may still be using the gate when this function returns.
    // `release` is captured by reference instead, so the caller's gate must outlive the message.
    auto running = std::make_shared<Gate>();
    thread.Post(
        [running, &release, after] {
            running->Open();
            release.Wait();
            if (after) {
                after();
            }
        },
        __FILE__, __LINE__);
    return running->Wait();
}

class ThreadHelperTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(m_thread.Init(), TARVIK_ERR_NO_ERRNO); }
    void TearDown() override {
        // A test may have stopped the thread itself, and a second Uninit would return an error.
        if (m_thread.GetState() == ThreadHelper::E_THREAD_STATE_RUNNING) {
            EXPECT_EQ(m_thread.Uninit(), TARVIK_ERR_NO_ERRNO);
        }
    }

    // TearDown stops the loop before these members are destroyed, so closures may refer to m_rec
    // without owning it.
    ThreadHelper m_thread;
    Recorder m_rec;
};

TEST(ThreadHelperStateTest, NotRunningRefusesEveryOperation) {
    struct Case {
        const char* name;
        bool run_once_first;
    };
    for (const Case& c : {Case{"never started", false}, Case{"after Uninit", true}}) {
        SCOPED_TRACE(c.name);
        ThreadHelper thread;
        if (c.run_once_first) {
            ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
            ASSERT_EQ(thread.Uninit(), TARVIK_ERR_NO_ERRNO);
            EXPECT_EQ(thread.GetState(), ThreadHelper::E_THREAD_STATE_STOPPED);
        }
        std::atomic<bool> ran{false};
        // Accepted messages get ids above 0, so -1 cannot be mistaken for one.
        EXPECT_EQ(thread.Post([&] { ran = true; }, __FILE__, __LINE__), -1);
        EXPECT_EQ(thread.Send([&] { ran = true; }, __FILE__, __LINE__), -1);
        // The state is checked before the id is looked up, so 1 need not name a message.
        EXPECT_EQ(thread.Cancel(1), TARVIK_ERR_THREAD_NOT_INITIAL);
        EXPECT_EQ(thread.CancelCrossThread(1), TARVIK_ERR_THREAD_NOT_INITIAL);
        EXPECT_EQ(thread.Uninit(), TARVIK_ERR_THREAD_NOT_INITIAL);
        // A refused closure does not wait for a later start either.
        ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
        Settle(thread);
        EXPECT_FALSE(ran);
        ASSERT_EQ(thread.Uninit(), TARVIK_ERR_NO_ERRNO);
    }
}

TEST(ThreadHelperStateTest, InitTwiceKeepsOneThreadAndRestartRunsAgain) {
    ThreadHelper thread;
    std::thread::id first_id;
    std::thread::id again_id;
    ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
    EXPECT_GT(thread.Send([&] { first_id = std::this_thread::get_id(); }, __FILE__, __LINE__), 0);
    // A second Init reports success but must leave the running thread alone; equal thread ids on
    // both sides of it show that.
    ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
    EXPECT_GT(thread.Send([&] { again_id = std::this_thread::get_id(); }, __FILE__, __LINE__), 0);
    EXPECT_EQ(first_id, again_id);
    EXPECT_NE(first_id, std::this_thread::get_id());
    ASSERT_EQ(thread.Uninit(), TARVIK_ERR_NO_ERRNO);

    // The object is stopped at this point, so each round begins with a restart. Uninit ends the
    // round before `ran`, which the closure holds by reference, goes out of scope.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
        std::atomic<int> ran{0};
        EXPECT_GT(thread.Post([&] { ++ran; }, __FILE__, __LINE__), 0);
        Settle(thread);
        EXPECT_EQ(ran, 1);
        ASSERT_EQ(thread.Uninit(), TARVIK_ERR_NO_ERRNO);
    }
}

// This object outlives the test, so it is stopped again at the end. IsLoopThread answers for the
// calling thread: the same call gives true inside the closure and false outside it.
TEST(ThreadHelperStateTest, WorkerThreadObjectStartsAndStops) {
    ASSERT_EQ(g_worker_thread.Init(), TARVIK_ERR_NO_ERRNO);
    bool on_loop = false;
    EXPECT_GT(
        g_worker_thread.Send([&] { on_loop = g_worker_thread.IsLoopThread(); }, __FILE__, __LINE__),
        0);
    EXPECT_TRUE(on_loop);
    EXPECT_FALSE(g_worker_thread.IsLoopThread());
    EXPECT_EQ(g_worker_thread.Uninit(), TARVIK_ERR_NO_ERRNO);
}

TEST_F(ThreadHelperTest, UninitOnLoopThreadIsRefusedAndLoopGoesOn) {
    int rc = 0;
    // On the loop thread Uninit would wait for its own thread to end. The refusal must also leave
    // no stop request behind, or the Post below would not run.
    EXPECT_GT(m_thread.Send([&] { rc = m_thread.Uninit(); }, __FILE__, __LINE__), 0);
    EXPECT_EQ(rc, TARVIK_ERR_THREAD_SAME_THREAD);
    std::atomic<bool> ran{false};
    EXPECT_GT(m_thread.Post([&] { ran = true; }, __FILE__, __LINE__), 0);
    Settle(m_thread);
    EXPECT_TRUE(ran);
}

// One pass runs the loop-thread messages queued before it, then libuv's
// callbacks, then the cross-thread messages; ids order each queue only.
TEST_F(ThreadHelperTest, PassOrderAcrossTheTwoQueues) {
    int64_t cross_id = 0;
    int64_t loop_id = 0;
    // This closure runs in a cross-thread step whose bound is already fixed, so everything it
    // queues waits for the next pass.
    m_thread.Send(
        [&] {
            cross_id = PostFromOtherThread(m_thread, [&] { m_rec.Add("cross"); });
            loop_id = m_thread.Post(
                [&] {
                    m_rec.Add("loop");
                    // Queued while the loop-thread step is under way. The step does not pick up
                    // messages added during it, so this one comes last, after "libuv" and "cross".
                    m_thread.Post([&] { m_rec.Add("loop posted by loop"); }, __FILE__, __LINE__);
                },
                __FILE__, __LINE__);
            auto* timer = new uv_timer_t;
            uv_timer_init(m_thread.GetLoop(), timer);
            timer->data = &m_rec;
            uv_timer_start(
                timer,
                [](uv_timer_t* t) {
                    static_cast<Recorder*>(t->data)->Add("libuv");
                    // libuv uses the handle until the close callback, so the memory can be freed
                    // no earlier than there.
                    uv_close(reinterpret_cast<uv_handle_t*>(t),
                             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
                },
                0, 0);
        },
        __FILE__, __LINE__);
    ASSERT_TRUE(WaitFor([&] { return m_rec.Events().size() == 4; }));
    // "cross" was posted first and has the lower id, yet runs after "loop": the queue decides, not
    // the id.
    EXPECT_LT(cross_id, loop_id);
    EXPECT_EQ(m_rec.Events(),
              (std::vector<std::string>{"loop", "libuv", "cross", "loop posted by loop"}));
}

TEST_F(ThreadHelperTest, CancelOnTheLoopThread) {
    int64_t first = 0;
    int64_t second = 0;
    int64_t cross = 0;
    int cancel_running = 0;
    int cancel_queued = 0;
    int cancel_again = 0;
    int cancel_cross_id = 0;
    int cancel_from_other = 0;
    int cancel_cross_of_loop_id = 0;
    m_thread.Send(
        [&] {
            // The inner closure reads `first` and `second` by reference. Both are assigned before
            // it runs, because the loop is still busy with the outer closure.
            first = m_thread.Post(
                [&] {
                    m_rec.Add("first");
                    // A message leaves its queue before it runs, so it cannot cancel itself.
                    cancel_running = m_thread.Cancel(first);
                    cancel_queued = m_thread.Cancel(second);
                    cancel_again = m_thread.Cancel(second);
                },
                __FILE__, __LINE__);
            second = m_thread.Post([&] { m_rec.Add("second"); }, __FILE__, __LINE__);
            cross = PostFromOtherThread(m_thread, [&] { m_rec.Add("cross"); });
            // A cross-thread message is not in the loop-thread queue.
            cancel_cross_id = m_thread.Cancel(cross);
            std::thread other([&] {
                // Neither call may touch `second`: the first is refused for its thread, the other
                // searches the cross-thread queue alone. The later cancel from inside "first"
                // succeeds because the message is still there.
                cancel_from_other = m_thread.Cancel(second);
                cancel_cross_of_loop_id = m_thread.CancelCrossThread(second);
            });
            other.join();
        },
        __FILE__, __LINE__);
    Settle(m_thread);
    int cancel_done = 0;
    m_thread.Send([&] { cancel_done = m_thread.Cancel(first); }, __FILE__, __LINE__);

    EXPECT_EQ(cancel_running, TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    EXPECT_EQ(cancel_queued, TARVIK_ERR_NO_ERRNO);
    EXPECT_EQ(cancel_again, TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    EXPECT_EQ(cancel_cross_id, TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    EXPECT_EQ(cancel_from_other, TARVIK_ERR_THREAD_CROSS_THREAD);
    EXPECT_EQ(cancel_cross_of_loop_id, TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    EXPECT_EQ(cancel_done, TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    EXPECT_EQ(m_rec.Events(), (std::vector<std::string>{"first", "cross"}));
}

TEST_F(ThreadHelperTest, CancelFromAnotherThread) {
    // From the loop thread: refused before any lookup, and nothing changes.
    int from_loop = 0;
    m_thread.Send(
        [&] {
            // The message is in the queue that CancelCrossThread searches, so the calling thread
            // is the sole ground for refusal. "kept" in the final list shows that it stayed
            // queued.
            int64_t queued = PostFromOtherThread(m_thread, [&] { m_rec.Add("kept"); });
            from_loop = m_thread.CancelCrossThread(queued);
        },
        __FILE__, __LINE__);
    EXPECT_EQ(from_loop, TARVIK_ERR_THREAD_SAME_THREAD);

    Gate release_blocker;
    Gate running_running;
    Gate release_running;
    // Two holds follow each other. The first keeps both messages below waiting while one is
    // withdrawn; the second, inside "running", keeps that message in progress while its cancel is
    // tried.
    ASSERT_TRUE(HoldLoop(m_thread, release_blocker));
    int64_t queued = m_thread.Post([&] { m_rec.Add("withdrawn"); }, __FILE__, __LINE__);
    int64_t running = m_thread.Post(
        [&] {
            m_rec.Add("running");
            running_running.Open();
            release_running.Wait();
        },
        __FILE__, __LINE__);
    EXPECT_EQ(m_thread.CancelCrossThread(queued), TARVIK_ERR_NO_ERRNO);
    EXPECT_EQ(m_thread.CancelCrossThread(queued), TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    release_blocker.Open();
    ASSERT_TRUE(running_running.Wait());
    EXPECT_EQ(m_thread.CancelCrossThread(running), TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    release_running.Open();
    Settle(m_thread);
    EXPECT_EQ(m_rec.Events(), (std::vector<std::string>{"kept", "running"}));
}

TEST_F(ThreadHelperTest, SendOnTheLoopThreadRunsAheadOfQueuedMessages) {
    int64_t sent = 0;
    bool ran_inside = false;
    int cancel_sent = 0;
    m_thread.Send(
        [&] {
            m_thread.Post([&] { m_rec.Add("queued"); }, __FILE__, __LINE__);
            // On the loop thread Send runs the closure in place. Waiting for a later pass would
            // never end, since no pass can begin until this closure returns.
            sent = m_thread.Send([&] { m_rec.Add("sent"); }, __FILE__, __LINE__);
            ran_inside = m_rec.Has("sent") && !m_rec.Has("queued");
            // The id is a real one, but no queued message carries it.
            cancel_sent = m_thread.Cancel(sent);
        },
        __FILE__, __LINE__);
    Settle(m_thread);
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(ran_inside);
    EXPECT_EQ(cancel_sent, TARVIK_ERR_THREAD_MSG_NOT_FOUND);
    EXPECT_EQ(m_rec.Events(), (std::vector<std::string>{"sent", "queued"}));
}

TEST_F(ThreadHelperTest, SendFromOtherThreadsReturnsAfterTheClosureRan) {
    // Plain values: the sanitizer checks that the return orders the write.
    std::vector<int> values(4, 0);
    std::vector<std::thread::id> ran_on(4);
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        // `i` is copied because the loop variable moves on while the thread runs. Each sender
        // writes through its own index, so no two of them share an element.
        senders.emplace_back([&, i] {
            for (int round = 1; round <= 50; ++round) {
                int64_t id = m_thread.Send(
                    [&, i, round] {
                        values[i] = round;
                        ran_on[i] = std::this_thread::get_id();
                    },
                    __FILE__, __LINE__);
                EXPECT_GT(id, 0);
                // A Send that returned too early would show the round before: 6 where 7 is
                // expected.
                EXPECT_EQ(values[i], round);
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    std::thread::id loop_id;
    m_thread.Send([&] { loop_id = std::this_thread::get_id(); }, __FILE__, __LINE__);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ran_on[i], loop_id);
    }
}

// A message that throws ends itself, not the loop: the next message of
// either queue still runs, and a sender whose closure threw is woken with -1.
TEST_F(ThreadHelperTest, ThrowingMessageDoesNotEndTheLoop) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
    };
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"length_error", [] { throw std::length_error("too long"); }},
        {"runtime_error", [] { throw std::runtime_error("other"); }},
        {"no exception class", [] { throw 7; }},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        // In each queue a thrower stands directly ahead of a recording message: first in the
        // cross-thread queue, then, through the third post, in the loop-thread queue.
        m_thread.Post(c.thrower, __FILE__, __LINE__);
        m_thread.Post([&, name] { m_rec.Add(name + " cross"); }, __FILE__, __LINE__);
        m_thread.Post(
            [&, name] {
                m_thread.Post(c.thrower, __FILE__, __LINE__);
                m_thread.Post([&, name] { m_rec.Add(name + " loop"); }, __FILE__, __LINE__);
            },
            __FILE__, __LINE__);
        EXPECT_EQ(m_thread.Send(c.thrower, __FILE__, __LINE__), -1) << name;
        // Finishes this case before the next one starts, so that the records do not mix. "cross"
        // comes before "loop" because the loop-thread pair is queued during the cross-thread step
        // and runs one pass later.
        Settle(m_thread);
    }
    EXPECT_EQ(m_rec.Events(), (std::vector<std::string>{
                                  "bad_alloc cross", "bad_alloc loop", "length_error cross",
                                  "length_error loop", "runtime_error cross", "runtime_error loop",
                                  "no exception class cross", "no exception class loop"}));
    EXPECT_EQ(m_thread.GetState(), ThreadHelper::E_THREAD_STATE_RUNNING);
}

// A cross-thread message queued before the step that runs the stop message
// still runs, also with an id above the stop message's; anything queued
// later, and every loop-thread message not yet run, is discarded; a sender
// whose message is discarded gets -1 instead of waiting for ever.
TEST_F(ThreadHelperTest, StopWithMessagesQueued) {
    Gate release_blocker;
    int64_t late_cross_id = 0;
    int64_t discarded_send = 0;
    std::thread late_sender;
    // With the loop held, "before stop", the stop message and "after stop" all queue up behind the
    // blocker and then run in one step. What they add during that step comes too late.
    ASSERT_TRUE(HoldLoop(m_thread, release_blocker, [&] { m_rec.Add("blocker"); }));
    int64_t before_stop = m_thread.Post(
        [&] {
            m_rec.Add("before stop");
            m_thread.Post([&] { m_rec.Add("loop message"); }, __FILE__, __LINE__);
            // The post is accepted, so its id is above 0, but the message falls outside the
            // current step and is discarded.
            late_cross_id = PostFromOtherThread(m_thread, [&] { m_rec.Add("late cross"); });
        },
        __FILE__, __LINE__);
    int uninit_rc = -1;
    std::thread stopper([&] { uninit_rc = m_thread.Uninit(); });
    // Returns once the stop message has drawn its id, so "after stop" below is sure to get a
    // higher one.
    ASSERT_GT(WaitForForeignId(m_thread, before_stop), 0) << "the stop message was not queued";
    m_thread.Post(
        [&] {
            m_rec.Add("after stop");
            // This step's bound is fixed already: the send's id lies above it.
            int64_t last = m_thread.Post([] {}, __FILE__, __LINE__);
            late_sender = std::thread([&] {
                discarded_send = m_thread.Send([&] { m_rec.Add("send"); }, __FILE__, __LINE__);
            });
            // Keeps the loop alive until the sender has drawn its id. Otherwise the loop could end
            // first and the Send be refused outright, which gives -1 as well.
            WaitForForeignId(m_thread, last);
        },
        __FILE__, __LINE__);
    release_blocker.Open();
    // `late_sender` is assigned on the loop thread, so the stopper, which waits for that thread,
    // must be joined before `late_sender` is touched here.
    stopper.join();
    late_sender.join();
    EXPECT_EQ(uninit_rc, TARVIK_ERR_NO_ERRNO);
    EXPECT_GT(late_cross_id, 0);
    EXPECT_EQ(discarded_send, -1);
    EXPECT_EQ(m_rec.Events(), (std::vector<std::string>{"blocker", "before stop", "after stop"}));
}

TEST_F(ThreadHelperTest, ClearMsgsDiscardsTheRestOfThePass) {
    Gate release_blocker;
    ASSERT_TRUE(HoldLoop(m_thread, release_blocker));
    m_thread.Post(
        [&] {
            m_thread.Post([&] { m_rec.Add("loop message"); }, __FILE__, __LINE__);
            // Empties both queues, including messages already due in this step, but does not break
            // off the running closure: "clear" is still recorded.
            m_thread.ClearMsgs();
            m_rec.Add("clear");
        },
        __FILE__, __LINE__);
    // Queued while the loop is held, so it belongs to the same step as the clearing message above.
    m_thread.Post([&] { m_rec.Add("same pass"); }, __FILE__, __LINE__);
    release_blocker.Open();
    Settle(m_thread);
    // The clear must not stop the loop from taking new messages.
    m_thread.Post([&] { m_rec.Add("later"); }, __FILE__, __LINE__);
    Settle(m_thread);
    EXPECT_EQ(m_rec.Events(), (std::vector<std::string>{"clear", "later"}));
}

TEST_F(ThreadHelperTest, CancelledSendReturnsMinusOne) {
    Gate release_blocker;
    ASSERT_TRUE(HoldLoop(m_thread, release_blocker));
    int64_t last = m_thread.Post([] {}, __FILE__, __LINE__);
    int64_t result = 0;
    // Send blocks its caller until the message has run or been dropped, so it needs a thread of
    // its own.
    std::thread sender(
        [&] { result = m_thread.Send([&] { m_rec.Add("send"); }, __FILE__, __LINE__); });
    // Probes find the id that Send has not returned yet: if `last` is 10 and the next probe gets
    // 12, the send drew 11.
    int64_t send_id = WaitForForeignId(m_thread, last);
    ASSERT_GT(send_id, 0);
    // The id is drawn before the message is queued: retry until it is.
    EXPECT_TRUE(WaitFor([&] { return m_thread.CancelCrossThread(send_id) == 0; }));
    // Joined while the loop is still held, so it is the cancel that wakes the sender, not the
    // loop.
    sender.join();
    release_blocker.Open();
    Settle(m_thread);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(m_rec.Has("send"));
}

// Posts from several threads at once, with cancels racing the loop: every
// message runs exactly once unless its cancel returned 0, and the messages
// of one poster run in its order.
TEST_F(ThreadHelperTest, ConcurrentPostsAndCancels) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<int64_t>> ran(kThreads);  // loop thread only
    // Each poster fills its own set, so no lock is needed; the sets are read after the joins.
    std::vector<std::set<int64_t>> expected(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int64_t msgid =
                    m_thread.Post([&ran, t, i] { ran[t].push_back(i); }, __FILE__, __LINE__);
                ASSERT_GT(msgid, 0);
                // Tries to withdraw 667 of each poster's 2000 messages. A cancel that loses the
                // race to the loop returns an error, and its message then counts as expected.
                if (i % 3 == 0 && m_thread.CancelCrossThread(msgid) == TARVIK_ERR_NO_ERRNO) {
                    continue;
                }
                expected[t].insert(i);
            }
        });
    }
    for (std::thread& p : posters) {
        p.join();
    }
    Settle(m_thread);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(std::set<int64_t>(ran[t].begin(), ran[t].end()), expected[t]);
        // The set comparison hides duplicates; the sizes differ if a message ran twice.
        EXPECT_EQ(ran[t].size(), expected[t].size());
        EXPECT_TRUE(std::is_sorted(ran[t].begin(), ran[t].end()));
    }
}

// Posts that come too late for the loop: from libuv callbacks while the
// loop winds down (accepted, id above 0), and after the queues were
// discarded (loop thread: accepted; other threads: refused). None of them
// may run, not even on a later start of the same object.
class WindDownThread : public ThreadHelper {
  public:
    explicit WindDownThread(Recorder* rec) : m_rec(rec) {}

    void ArmCloseCallback() {
        // Must run on the loop thread, as libuv handles are not thread-safe. The handle is never
        // started; it exists to get a close callback, and its non-null data marks it as armed.
        uv_idle_init(GetLoop(), &m_idle);
        m_idle.data = this;
    }

    Recorder* m_rec;
    // Written on the loop thread or on a thread that it joins, and read by the test after Uninit
    // has returned.
    int64_t m_close_cb_post = 0;
    int64_t m_loop_post_after_exit = 0;
    int64_t m_cross_post_after_exit = 0;
    int64_t m_cross_send_after_exit = 0;

  protected:
    void OnThreadExit() override {
        if (m_idle.data != nullptr) {
            // uv_close merely asks for the close. The callback comes when the loop turns again,
            // which has to happen inside the base OnThreadExit below, because data is cleared
            // straight after it.
            uv_close(reinterpret_cast<uv_handle_t*>(&m_idle), [](uv_handle_t* h) {
                auto* self = static_cast<WindDownThread*>(h->data);
                self->m_close_cb_post =
                    self->Post([self] { self->m_rec->Add("close callback"); }, __FILE__, __LINE__);
            });
        }
        ThreadHelper::OnThreadExit();
        // The second start arms nothing; without this reset its exit would close the handle again.
        m_idle.data = nullptr;
        m_loop_post_after_exit = Post([this] { m_rec->Add("loop"); }, __FILE__, __LINE__);
        // Joined from the loop thread, which handles no more messages: Send has to be refused at
        // once, or the join would never return.
        std::thread other([this] {
            m_cross_post_after_exit = Post([this] { m_rec->Add("cross"); }, __FILE__, __LINE__);
            m_cross_send_after_exit = Send([this] { m_rec->Add("send"); }, __FILE__, __LINE__);
        });
        other.join();
    }

  private:
    // Zeroed so that data is null until ArmCloseCallback runs.
    uv_idle_t m_idle{};
};

TEST(ThreadHelperStateTest, PostsDuringWindDownNeverRun) {
    Recorder rec;
    WindDownThread thread(&rec);
    ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
    thread.Send([&] { thread.ArmCloseCallback(); }, __FILE__, __LINE__);
    ASSERT_EQ(thread.Uninit(), TARVIK_ERR_NO_ERRNO);
    EXPECT_GT(thread.m_close_cb_post, 0);
    EXPECT_GT(thread.m_loop_post_after_exit, 0);
    EXPECT_EQ(thread.m_cross_post_after_exit, -1);
    EXPECT_EQ(thread.m_cross_send_after_exit, -1);

    // The second start gives any closure left over from the first one two passes in which to show
    // up. The record is checked before the last Uninit, whose exit hook posts again.
    ASSERT_EQ(thread.Init(), TARVIK_ERR_NO_ERRNO);
    Settle(thread);
    EXPECT_TRUE(rec.Events().empty());
    ASSERT_EQ(thread.Uninit(), TARVIK_ERR_NO_ERRNO);
}

}  // namespace
}  // namespace tarvik
