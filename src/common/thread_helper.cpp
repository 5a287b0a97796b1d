#include "common/thread_helper.h"

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "common/assert_log.h"
#include "tarvik_errcode.h"

namespace tarvik {

ThreadHelper g_worker_thread;

namespace {

std::atomic<int64_t> g_msg_id{0};

class PostBindMsg : public ThreadHelper::Msg {
  public:
    explicit PostBindMsg(std::function<void()> func) : m_func(std::move(func)) {}
    void Run() override {
        if (m_func) {
            m_func();
        }
    }

  private:
    std::function<void()> m_func;
};

// The stop request of Uninit. ClearMsgs keeps it: Uninit joins the thread
// and would wait for ever if its stop were discarded.
class StopLoopMsg : public PostBindMsg {
  public:
    using PostBindMsg::PostBindMsg;
};

bool IsStopLoopMsg(const std::shared_ptr<ThreadHelper::Msg>& msg) {
    return dynamic_cast<const StopLoopMsg*>(msg.get()) != nullptr;
}

class SendBindMsg : public ThreadHelper::Msg {
  public:
    explicit SendBindMsg(std::function<void()> func) : m_func(std::move(func)) {}
    void Run() override {
        if (m_func) {
            m_func();
        }
    }

  private:
    std::function<void()> m_func;
};

// What a cross-thread sender waits on; lives on the sender's stack.
struct SendWait {
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    bool m_discarded = false;
};

// Carries a sent message through the cross-thread queue and wakes the
// sender once it ran. A wrapper dropped unrun (stop, clear, cancel) wakes the
// sender too, marked discarded, so no sender waits for ever. The queue holds
// the only reference, so the destructor runs wherever the entry is dropped;
// callers drop entries outside m_cross_mutex, keeping the sender's mutex out
// of the queue lock.
class SendMsg : public ThreadHelper::Msg {
  public:
    SendMsg(std::shared_ptr<ThreadHelper::Msg> msg, SendWait* wait)
        : m_msg(std::move(msg)), m_wait(wait) {}
    ~SendMsg() override { Signal(true); }

    void Run() override {
        m_msg->m_msg_id = m_msg_id;
        m_msg->Run();
        Signal(false);
    }

  private:
    void Signal(bool discarded) {
        if (m_wait == nullptr) {
            return;
        }
        // Notify under the lock: the sender cannot return and free the
        // wait record before we let go of it.
        std::lock_guard<std::mutex> lock(m_wait->m_mutex);
        m_wait->m_done = true;
        m_wait->m_discarded = discarded;
        m_wait->m_cond.notify_all();
        m_wait = nullptr;
    }

    std::shared_ptr<ThreadHelper::Msg> m_msg;
    SendWait* m_wait;
};

void OnAsyncWake(uv_async_t* /*handle*/) {}

// The last resort around every message: the library's components catch
// their own allocation failures and report them, and what still gets out
// (a host callback that throws, a failure while reporting one) ends that
// message, never the thread and with it the host process.
void RunGuarded(const std::shared_ptr<ThreadHelper::Msg>& msg) {
    try {
        msg->Run();
    } catch (...) {
        TARVIK_ASSERT(false, "message of file=[%s] line=[%d] threw", msg->m_file.c_str(),
                      msg->m_line);
    }
}

void OnAsyncClosed(uv_handle_t* /*handle*/) {}

}  // namespace

void ThreadHelper::TrackedMsg::Run() {
    // Every recorded id below this one has run already, or was discarded
    // unrun by a clear of the queue.
    if (std::shared_ptr<MsgIdSet> ids = m_ids.lock()) {
        ids->erase(ids->begin(), ids->upper_bound(m_msg_id));
    }
    RunTracked();
}

ThreadHelper::ThreadHelper() {
    std::memset(&m_loop, 0, sizeof(m_loop));
    std::memset(&m_async, 0, sizeof(m_async));
}

ThreadHelper::~ThreadHelper() {
    // The owner stops a running object first; a thread left running is not
    // joined here (a std::thread destroyed while joinable would terminate).
    MsgMap msgs;
    MsgMap cross;
    msgs.swap(m_msgs);
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        cross.swap(m_cross_msgs);
    }
}

int64_t ThreadHelper::NewMsgId() {
    return g_msg_id.fetch_add(1) + 1;
}

bool ThreadHelper::IsLoopThread() const {
    return m_loop_thread_id.load() == std::this_thread::get_id();
}

void ThreadHelper::SetState(int state) {
    m_state.exchange(state);
}

int ThreadHelper::Init() {
    if (m_state.load() == E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_NO_ERRNO;
    }
    std::unique_lock<std::mutex> lock(m_state_mutex);
    if (m_state.load() == E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_NO_ERRNO;
    }
    SetState(E_THREAD_STATE_NONE);
    try {
        if (m_stop_msg.Empty()) {
            m_stop_msg =
                Reserve(std::make_shared<StopLoopMsg>([this] { StopLoop(); }), __FILE__, __LINE__);
        }
        m_std_thread = new std::thread(&ThreadHelper::ThreadProc, this);
    } catch (const std::bad_alloc&) {
        m_std_thread = nullptr;
        SetState(E_THREAD_STATE_STOPPED);
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        m_std_thread = nullptr;
        SetState(E_THREAD_STATE_STOPPED);
        return TARVIK_ERR_THREAD_CREATE;
    }
    m_state_cond.wait(lock, [this] { return m_state.load() != E_THREAD_STATE_NONE; });
    if (m_state.load() == E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_NO_ERRNO;
    }
    m_std_thread->join();
    delete m_std_thread;
    m_std_thread = nullptr;
    return TARVIK_ERR_THREAD_CREATE;
}

int ThreadHelper::Uninit() {
    if (m_state.load() != E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_THREAD_NOT_INITIAL;
    }
    // Checked before taking the state mutex as well: a loop thread that
    // waited for it while another thread's Uninit joins it would deadlock.
    if (IsLoopThread()) {
        return TARVIK_ERR_THREAD_SAME_THREAD;
    }
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (m_state.load() != E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_THREAD_NOT_INITIAL;
    }
    if (IsLoopThread()) {
        return TARVIK_ERR_THREAD_SAME_THREAD;
    }
    // Reserved by Init: running out of memory here would leave the thread
    // running with nobody to stop it.
    int64_t stop_id = PostReserved(&m_stop_msg);
    TARVIK_ASSERT(stop_id > 0, "stop_id=[%lld]", static_cast<long long>(stop_id));
    m_std_thread->join();
    delete m_std_thread;
    m_std_thread = nullptr;
    m_loop_thread_id.store(std::thread::id());
    SetState(E_THREAD_STATE_STOPPED);
    return TARVIK_ERR_NO_ERRNO;
}

void* ThreadHelper::ThreadProc(ThreadHelper* thread) {
    if (thread->InitLoop() != TARVIK_ERR_NO_ERRNO) {
        std::lock_guard<std::mutex> lock(thread->m_state_mutex);
        thread->SetState(E_THREAD_STATE_STOPPED);
        thread->m_state_cond.notify_all();
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(thread->m_state_mutex);
        thread->m_stop = false;
        thread->m_loop_thread_id.store(std::this_thread::get_id());
        thread->SetState(E_THREAD_STATE_RUNNING);
        thread->m_state_cond.notify_all();
    }
    thread->RunLoop();
    thread->OnThreadExit();
    return nullptr;
}

int ThreadHelper::InitLoop() {
    if (uv_loop_init(&m_loop) != 0) {
        return TARVIK_ERR_UV_LOOP_INIT;
    }
    if (uv_async_init(&m_loop, &m_async, OnAsyncWake) != 0) {
        uv_loop_close(&m_loop);
        return TARVIK_ERR_UV_LOOP_INIT;
    }
    // Whatever an earlier run left behind must never run in this one.
    MsgMap stale_msgs;
    MsgMap stale_cross;
    stale_msgs.swap(m_msgs);
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        stale_cross.swap(m_cross_msgs);
        m_cross_open = true;
    }
    return TARVIK_ERR_NO_ERRNO;
}

void ThreadHelper::RunLoop() {
    while (!m_stop) {
        ProcessLoopThreadMsgs();
        m_in_uv_run = true;
        // The library's libuv callbacks catch their own failures; one that
        // still throws ends this pass of the loop, not the thread.
        try {
            uv_run(&m_loop, m_msgs.empty() ? UV_RUN_ONCE : UV_RUN_NOWAIT);
        } catch (...) {
            TARVIK_ASSERT_NO_FORMAT(false);
        }
        m_in_uv_run = false;
        ProcessCrossThreadMsgs();
    }
}

void ThreadHelper::ProcessLoopThreadMsgs() {
    if (m_msgs.empty()) {
        return;
    }
    // Bounded by the ids queued now, so a message that re-posts itself
    // cannot starve libuv or the other queue.
    const int64_t limit = m_msgs.rbegin()->first;
    for (;;) {
        auto it = m_msgs.begin();
        if (it == m_msgs.end() || it->first > limit) {
            return;
        }
        std::shared_ptr<Msg> msg = std::move(it->second);
        m_msgs.erase(it);
        RunGuarded(msg);
    }
}

void ThreadHelper::ProcessCrossThreadMsgs() {
    int64_t limit = 0;
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        if (m_cross_msgs.empty()) {
            return;
        }
        limit = m_cross_msgs.rbegin()->first;
    }
    for (;;) {
        std::shared_ptr<Msg> msg;
        {
            std::lock_guard<std::mutex> lock(m_cross_mutex);
            auto it = m_cross_msgs.begin();
            if (it == m_cross_msgs.end() || it->first > limit) {
                return;
            }
            msg = std::move(it->second);
            m_cross_msgs.erase(it);
        }
        RunGuarded(msg);
    }
}

void ThreadHelper::StopLoop() {
    m_stop = true;
}

void ThreadHelper::OnThreadExit() {
    // Refuse cross-thread posts from here on: the wake-up handle is about to
    // close, and what is queued now is discarded anyway.
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        m_cross_open = false;
    }
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(&m_async)) &&
        !uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_async))) {
        uv_close(reinterpret_cast<uv_handle_t*>(&m_async), OnAsyncClosed);
    }
    // Lets close callbacks, request completions and running timers finish.
    uv_run(&m_loop, UV_RUN_DEFAULT);
    uv_loop_close(&m_loop);
    MsgMap msgs;
    MsgMap cross;
    msgs.swap(m_msgs);
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        cross.swap(m_cross_msgs);
    }
}

int64_t ThreadHelper::Post(std::function<void()> func, const std::string& file, int line) {
    TARVIK_ASSERT(static_cast<bool>(func), "file=[%s] line=[%d]", file.c_str(), line);
    return PostMsg(std::make_shared<PostBindMsg>(std::move(func)), file, line);
}

int64_t ThreadHelper::PostMsg(std::shared_ptr<Msg> msg_ptr, const std::string& file, int line) {
    TARVIK_ASSERT(msg_ptr != nullptr, "file=[%s] line=[%d]", file.c_str(), line);
    TARVIK_ASSERT(!file.empty() && line > 0, "file=[%s] line=[%d]", file.c_str(), line);
    if (msg_ptr == nullptr || m_state.load() != E_THREAD_STATE_RUNNING) {
        return -1;
    }
    ReservedMsg reserved = Reserve(std::move(msg_ptr), file, line);
    return PostReserved(&reserved);
}

ThreadHelper::ReservedMsg ThreadHelper::Reserve(std::shared_ptr<Msg> msg_ptr,
                                                const std::string& file, int line) {
    ReservedMsg reserved;
    if (msg_ptr == nullptr) {
        return reserved;
    }
    msg_ptr->m_file = file;
    msg_ptr->m_line = line;
    // The map node is the only allocation of a post; taken out of a scratch
    // map, it moves into a queue later without allocating again.
    MsgMap scratch;
    scratch.emplace(0, std::move(msg_ptr));
    reserved.m_node = scratch.extract(scratch.begin());
    return reserved;
}

ThreadHelper::ReservedMsg ThreadHelper::Reserve(std::function<void()> func, const std::string& file,
                                                int line) {
    TARVIK_ASSERT(static_cast<bool>(func), "file=[%s] line=[%d]", file.c_str(), line);
    return Reserve(std::make_shared<PostBindMsg>(std::move(func)), file, line);
}

ThreadHelper::MsgIdSet::node_type ThreadHelper::NewMsgIdNode() {
    MsgIdSet source{0};
    return source.extract(source.begin());
}

int64_t ThreadHelper::PostReservedInto(ReservedMsg* msg, MsgIdSet::node_type* node, MsgIdSet* ids) {
    const int64_t id = PostReserved(msg);
    if (id > 0 && !node->empty()) {
        node->value() = id;
        ids->insert(std::move(*node));
    }
    *node = MsgIdSet::node_type();
    return id;
}

int64_t ThreadHelper::PostReserved(ReservedMsg* msg) {
    if (msg == nullptr || msg->Empty()) {
        return -1;
    }
    MsgMap::node_type node = std::move(msg->m_node);
    if (m_state.load() != E_THREAD_STATE_RUNNING) {
        return -1;
    }
    const int64_t msgid = NewMsgId();
    node.key() = msgid;
    node.mapped()->m_msg_id = msgid;
    if (IsLoopThread()) {
        m_msgs.insert(std::move(node));
        // Between passes the next uv_run does not block while m_msgs holds
        // something; inside uv_run (a libuv callback) libuv may be about to
        // wait, so wake it. Once the wake-up handle is closed the message is
        // only going to be discarded.
        if (m_in_uv_run && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_async))) {
            uv_async_send(&m_async);
        }
        return msgid;
    }
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        if (m_cross_open) {
            m_cross_msgs.insert(std::move(node));
            uv_async_send(&m_async);
            return msgid;
        }
    }
    // The loop has ended: the message would only be discarded, so refuse it
    // (and drop it outside the queue lock).
    return -1;
}

int64_t ThreadHelper::Send(std::function<void()> func, const std::string& file, int line) {
    TARVIK_ASSERT(static_cast<bool>(func), "file=[%s] line=[%d]", file.c_str(), line);
    return SendMsg(std::make_shared<SendBindMsg>(std::move(func)), file, line);
}

int64_t ThreadHelper::SendMsg(std::shared_ptr<Msg> msg_ptr, const std::string& file, int line) {
    TARVIK_ASSERT(msg_ptr != nullptr, "file=[%s] line=[%d]", file.c_str(), line);
    if (msg_ptr == nullptr || m_state.load() != E_THREAD_STATE_RUNNING) {
        return -1;
    }
    msg_ptr->m_file = file;
    msg_ptr->m_line = line;
    if (IsLoopThread()) {
        const int64_t msgid = NewMsgId();
        msg_ptr->m_msg_id = msgid;
        msg_ptr->Run();
        return msgid;
    }
    SendWait wait;
    const int64_t msgid =
        PostMsg(std::make_shared<tarvik::SendMsg>(std::move(msg_ptr), &wait), file, line);
    if (msgid == -1) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(wait.m_mutex);
    wait.m_cond.wait(lock, [&wait] { return wait.m_done; });
    return wait.m_discarded ? -1 : msgid;
}

int ThreadHelper::Cancel(int64_t msgid) {
    TARVIK_ASSERT(msgid > 0, "msgid=[%lld]", static_cast<long long>(msgid));
    if (m_state.load() != E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_THREAD_NOT_INITIAL;
    }
    if (!IsLoopThread()) {
        return TARVIK_ERR_THREAD_CROSS_THREAD;
    }
    auto it = m_msgs.find(msgid);
    if (it == m_msgs.end()) {
        return TARVIK_ERR_THREAD_MSG_NOT_FOUND;
    }
    std::shared_ptr<Msg> dropped = std::move(it->second);
    m_msgs.erase(it);
    return TARVIK_ERR_NO_ERRNO;
}

int ThreadHelper::CancelCrossThread(int64_t msgid) {
    TARVIK_ASSERT(msgid > 0, "msgid=[%lld]", static_cast<long long>(msgid));
    if (m_state.load() != E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_THREAD_NOT_INITIAL;
    }
    if (IsLoopThread()) {
        return TARVIK_ERR_THREAD_SAME_THREAD;
    }
    std::shared_ptr<Msg> dropped;
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        auto it = m_cross_msgs.find(msgid);
        if (it == m_cross_msgs.end()) {
            return TARVIK_ERR_THREAD_MSG_NOT_FOUND;
        }
        dropped = std::move(it->second);
        m_cross_msgs.erase(it);
    }
    return TARVIK_ERR_NO_ERRNO;
}

void ThreadHelper::ClearMsgs() {
    if (m_state.load() != E_THREAD_STATE_RUNNING || !IsLoopThread()) {
        TARVIK_ASSERT_NO_FORMAT(IsLoopThread());
        return;
    }
    MsgMap msgs;
    MsgMap cross;
    msgs.swap(m_msgs);
    {
        std::lock_guard<std::mutex> lock(m_cross_mutex);
        cross.swap(m_cross_msgs);
        for (auto it = cross.begin(); it != cross.end();) {
            if (IsStopLoopMsg(it->second)) {
                // Moved back as its node: keeping the stop must not allocate.
                m_cross_msgs.insert(cross.extract(it++));
            } else {
                ++it;
            }
        }
    }
}

}  // namespace tarvik
