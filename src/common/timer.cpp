#include "common/timer.h"

#include <atomic>
#include <new>
#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/thread_helper.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

// Atomic although timers live on loop threads: there are two loop threads.
std::atomic<int64_t> g_timer_id{0};

void FreeHandle(uv_handle_t* handle) {
    delete reinterpret_cast<uv_timer_t*>(handle);
}

}  // namespace

Timer::Timer(ThreadHelper* thread)
    : m_timer_id(g_timer_id.fetch_add(1) + 1),
      m_thread(thread),
      m_pending(std::make_shared<PendingFirings>()) {
    TARVIK_ASSERT(thread != nullptr, "timer_id=[%lld]", static_cast<long long>(m_timer_id));
    TARVIK_ASSERT(m_timer_id > 0, "timer_id=[%lld]", static_cast<long long>(m_timer_id));
}

Timer::~Timer() {
    // An owner that forgot Stop: a handle left running would keep the loop
    // alive for ever and a queued firing would call into a gone owner, so
    // finish the job where it is safe to touch the loop.
    if (m_thread != nullptr && m_thread->IsLoopThread()) {
        WithdrawFirings();
        if (m_handle != nullptr && m_state == E_TIMER_STARTED) {
            uv_timer_stop(m_handle);
            m_handle->data = nullptr;
            uv_close(reinterpret_cast<uv_handle_t*>(m_handle), OnClose);
            m_handle = nullptr;
        }
    }
    ReleaseHandle();
}

int Timer::Start(int64_t first_delay_ms, int64_t repeat_ms, TimerCallback cb) {
    TARVIK_ASSERT(static_cast<bool>(cb), "timer_id=[%lld]", static_cast<long long>(m_timer_id));
    TARVIK_ASSERT(first_delay_ms >= 0 && repeat_ms >= 0, "first=[%lld] repeat=[%lld]",
                  static_cast<long long>(first_delay_ms), static_cast<long long>(repeat_ms));
    if (m_state == E_TIMER_STARTED || m_state == E_TIMER_CLOSING) {
        return TARVIK_ERR_TIMER_BUSY;
    }
    if (m_state == E_TIMER_CLOSED) {
        return TARVIK_ERR_TIMER_START_TWICE;
    }
    // The loop is only there, and only safe to touch, on its own thread.
    if (m_thread == nullptr || !m_thread->IsLoopThread()) {
        return TARVIK_ERR_NO_UV_LOOP;
    }
    // Reserved first: running out of memory here leaves nothing to undo.
    ReserveFiring(cb);
    uv_timer_t* handle = new (std::nothrow) uv_timer_t();
    if (handle == nullptr) {
        DropReservedFiring();
        throw std::bad_alloc();
    }
    handle->data = this;
    int ret = uv_timer_init(m_thread->GetLoop(), handle);
    if (ret != 0) {
        // Not on the loop yet: nothing to close.
        delete handle;
        DropReservedFiring();
        return ret;
    }
    ret = uv_timer_start(handle, OnTimer, static_cast<uint64_t>(first_delay_ms),
                         static_cast<uint64_t>(repeat_ms));
    if (ret != 0) {
        handle->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(handle), OnClose);
        DropReservedFiring();
        return ret;
    }
    m_handle = handle;
    m_cb = std::move(cb);
    m_state = E_TIMER_STARTED;
    return TARVIK_ERR_NO_ERRNO;
}

int Timer::Stop() {
    TARVIK_ASSERT_NO_FORMAT(m_state == E_TIMER_IDLE || m_thread->IsLoopThread());
    switch (m_state) {
        case E_TIMER_CLOSED:
            WithdrawFirings();
            m_cb = nullptr;
            return TARVIK_ERR_NO_ERRNO;
        case E_TIMER_STARTED:
            uv_timer_stop(m_handle);
            uv_close(reinterpret_cast<uv_handle_t*>(m_handle), OnClose);
            WithdrawFirings();
            m_cb = nullptr;
            ReleaseHandle();
            m_state = E_TIMER_CLOSING;
            return TARVIK_ERR_NO_ERRNO;
        default:
            return TARVIK_ERR_TIMER_NOT_STARTED;
    }
}

void Timer::OnTimer(uv_timer_t* handle) {
    Timer* timer = static_cast<Timer*>(handle->data);
    if (timer == nullptr) {
        return;
    }
    const bool one_shot = uv_timer_get_repeat(handle) == 0;
    if (one_shot) {
        timer->m_state = E_TIMER_CLOSED;
    }
    // Nothing may unwind into libuv. A one-shot timer's only firing was
    // reserved by Start. A repeating one reserves the next firing after each
    // one; when that failed, this firing allocates now, and one that cannot
    // is lost (the next may fare better).
    if (timer->m_next_firing.Empty()) {
        CatchAllocFailure([timer] { timer->ReserveFiring(timer->m_cb); });
    }
    timer->PostFiring();
    if (!one_shot) {
        CatchAllocFailure([timer] { timer->ReserveFiring(timer->m_cb); });
    }
    if (one_shot) {
        uv_close(reinterpret_cast<uv_handle_t*>(handle), OnClose);
    }
}

void Timer::OnClose(uv_handle_t* handle) {
    Timer* timer = static_cast<Timer*>(handle->data);
    if (timer != nullptr) {
        timer->m_handle = nullptr;
        timer->m_state = E_TIMER_CLOSED;
    }
    FreeHandle(handle);
}

void Timer::InvokeCallback(int code, const TimerCallback& cb) {
    if (cb) {
        cb(code);
    }
}

Timer::FireMsg::FireMsg(TimerCallback cb, std::weak_ptr<PendingFirings> pending)
    : TrackedMsg(std::move(pending)), m_cb(std::move(cb)) {}

void Timer::FireMsg::RunTracked() {
    InvokeCallback(TARVIK_ERR_TIMER_TIMEOUT, m_cb);
}

void Timer::ReserveFiring(const TimerCallback& cb) {
    // The node first: once the message is reserved nothing else can fail.
    PendingFirings::node_type node = ThreadHelper::NewMsgIdNode();
    m_next_firing =
        ThreadHelper::Reserve(std::make_shared<FireMsg>(cb, m_pending), __FILE__, __LINE__);
    m_next_pending = std::move(node);
}

void Timer::PostFiring() {
    if (m_next_firing.Empty() || m_next_pending.empty()) {
        return;
    }
    // libuv can fire a short repeating timer twice within one uv_run,
    // before the first firing ran, so every pending id is kept for Stop.
    m_fire_msg_id = m_thread->PostReservedInto(&m_next_firing, &m_next_pending, m_pending.get());
}

void Timer::DropReservedFiring() {
    m_next_firing = ThreadHelper::ReservedMsg();
    m_next_pending = PendingFirings::node_type();
}

void Timer::WithdrawFirings() {
    for (int64_t msgid : *m_pending) {
        // A firing that already ran is simply not found.
        m_thread->Cancel(msgid);
    }
    m_pending->clear();
    m_fire_msg_id = -1;
    DropReservedFiring();
}

void Timer::ReleaseHandle() {
    if (m_handle != nullptr) {
        // A close callback still to come then only frees the block.
        m_handle->data = nullptr;
        m_handle = nullptr;
    }
}

}  // namespace tarvik
