#ifndef TARVIK_COMMON_TIMER_H
#define TARVIK_COMMON_TIMER_H

#include <uv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "common/thread_helper.h"

namespace tarvik {

// Receives TARVIK_ERR_TIMER_TIMEOUT (3503) for every firing.
using TimerCallback = std::function<void(int)>;

// One libuv timer on the loop of one ThreadHelper. Created, started, stopped
// and deleted on that loop thread by its owner (a raw pointer or a
// shared_ptr), which calls Stop before deleting it. Used once: after Stop, or
// after a one-shot timer fired, it cannot start again. Every firing reaches
// the callback as a posted message on the ThreadHelper, never from inside
// libuv; the callback may Stop and delete the Timer.
class Timer {
  public:
    enum TimerState {
        E_TIMER_IDLE = 0,
        E_TIMER_STARTED = 1,
        E_TIMER_CLOSING = 2,
        E_TIMER_CLOSED = 3,
    };

    explicit Timer(ThreadHelper* thread);
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // First delay and repeat interval in milliseconds; a repeat of 0 fires
    // once. 0, 3506 (started or stopped), 3507 (a one-shot timer that fired),
    // 5000 (not called on the loop thread of a running ThreadHelper) or
    // libuv's negative code. Throws std::bad_alloc, having changed nothing,
    // when it cannot reserve the first firing.
    int Start(int64_t first_delay_ms, int64_t repeat_ms, TimerCallback cb);
    // Stops the timer and withdraws firings not yet run. 0 or 3501.
    int Stop();

    int GetState() const { return m_state; }
    int64_t GetTimerId() const { return m_timer_id; }

  private:
    // Ids of the posted firings not yet run, in id order.
    using PendingFirings = ThreadHelper::MsgIdSet;

    static void OnTimer(uv_timer_t* handle);
    static void OnClose(uv_handle_t* handle);
    // One posted firing: a copy of the callback taken when libuv fired.
    class FireMsg : public ThreadHelper::TrackedMsg {
      public:
        FireMsg(TimerCallback cb, std::weak_ptr<PendingFirings> pending);

      protected:
        void RunTracked() override;

      private:
        TimerCallback m_cb;
    };

    static void InvokeCallback(int code, const TimerCallback& cb);
    // Reserves the next firing (message and pending-id node); throws
    // std::bad_alloc when it cannot.
    void ReserveFiring(const TimerCallback& cb);
    // Posts the reserved firing without allocating.
    void PostFiring();
    void DropReservedFiring();
    void WithdrawFirings();
    void ReleaseHandle();

    uv_timer_t* m_handle = nullptr;
    int64_t m_timer_id = 0;
    ThreadHelper* m_thread = nullptr;
    int m_state = E_TIMER_IDLE;
    int64_t m_fire_msg_id = -1;
    TimerCallback m_cb;
    std::shared_ptr<PendingFirings> m_pending;
    // The next firing, reserved ahead so that libuv's callback allocates
    // nothing: a lost firing of a one-shot timer would end nothing.
    ThreadHelper::ReservedMsg m_next_firing;
    PendingFirings::node_type m_next_pending;
};

}  // namespace tarvik

#endif  // TARVIK_COMMON_TIMER_H
