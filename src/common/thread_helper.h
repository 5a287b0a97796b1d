#ifndef TARVIK_COMMON_THREAD_HELPER_H
#define TARVIK_COMMON_THREAD_HELPER_H

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace tarvik {

// One thread running one libuv loop and two id-ordered message queues: the
// messages posted on the loop thread itself and those posted from other
// threads. Objects are created at load time and live for the process; Init
// starts the thread, Uninit (from another thread) stops it, and Init may
// start the same object again. Messages run on the loop thread with no lock
// held: a message may post, send, cancel and clear, but never Uninit its own
// ThreadHelper (3203). Everything that touches the loop runs on the loop
// thread.
class ThreadHelper {
  public:
    // A unit of work queued on a ThreadHelper; owned by its queue entry.
    class Msg {
      public:
        virtual ~Msg() = default;
        virtual void Run() = 0;

        std::string m_file;
        int m_line = -1;
        int64_t m_msg_id = 0;
    };

    // The ids of posted messages an owner may withdraw.
    using MsgIdSet = std::set<int64_t>;

    // A message whose id its owner records in a MsgIdSet shared with it,
    // and that takes its id out as it runs, so that the owner holds ids
    // only of messages still queued. It holds the set weakly: one that runs
    // after its owner is gone has nothing to take out. Only for messages
    // posted on the loop thread, whose queue runs in id order.
    class TrackedMsg : public Msg {
      public:
        explicit TrackedMsg(std::weak_ptr<MsgIdSet> ids) : m_ids(std::move(ids)) {}
        void Run() final;

      protected:
        virtual void RunTracked() = 0;

      private:
        std::weak_ptr<MsgIdSet> m_ids;
    };

    // A message whose place in a queue is allocated ahead: posting it later
    // allocates nothing. A result that must not be lost is reserved where a
    // failure can still be reported (a start), and posted where it cannot.
    // Move-only; an unposted one is dropped with it.
    class ReservedMsg {
      public:
        ReservedMsg() = default;
        ReservedMsg(ReservedMsg&&) noexcept = default;
        ReservedMsg& operator=(ReservedMsg&&) noexcept = default;

        bool Empty() const { return m_node.empty(); }
        // The reserved message, to fill in before it is posted; null when empty.
        template <typename T>
        T* As() const {
            return m_node.empty() ? nullptr : static_cast<T*>(m_node.mapped().get());
        }

      private:
        friend class ThreadHelper;
        std::map<int64_t, std::shared_ptr<Msg>>::node_type m_node;
    };

    enum ThreadState {
        E_THREAD_STATE_NONE = 0,
        E_THREAD_STATE_RUNNING = 1,
        E_THREAD_STATE_STOPPED = 2,
    };

    ThreadHelper();
    virtual ~ThreadHelper();

    ThreadHelper(const ThreadHelper&) = delete;
    ThreadHelper& operator=(const ThreadHelper&) = delete;

    // 0 once the loop runs (also when it ran already), else 3202, or 3400
    // when it ran out of memory.
    int Init();
    // 0, 3201 (not running) or 3203 (called on the loop thread). Messages
    // still queued when the loop ends are discarded unrun.
    int Uninit();

    // Queues `func`; returns its message id, or -1 when not running.
    int64_t Post(std::function<void()> func, const std::string& file, int line);
    // Runs `func` on the loop thread and returns after it ran: at once on
    // the loop thread, else through the cross-thread queue. -1 when not
    // running, or when the message was discarded unrun (stop, clear, cancel).
    int64_t Send(std::function<void()> func, const std::string& file, int line);

    // Loop thread only: withdraws a queued loop-thread message.
    // 0, 3201, 3204 (not queued) or 3207 (called from another thread).
    int Cancel(int64_t msgid);
    // Other threads only: withdraws a queued cross-thread message.
    // 0, 3201, 3203 (called on the loop thread) or 3204 (not queued).
    int CancelCrossThread(int64_t msgid);
    // Loop thread only: discards every queued message of both queues, except
    // the stop request of an Uninit that is waiting for the loop to end.
    void ClearMsgs();

    int64_t PostMsg(std::shared_ptr<Msg> msg_ptr, const std::string& file, int line);

    // Allocates the queue entry of `msg_ptr` (std::bad_alloc when it cannot).
    static ReservedMsg Reserve(std::shared_ptr<Msg> msg_ptr, const std::string& file, int line);
    // The same for a message that runs `func`.
    static ReservedMsg Reserve(std::function<void()> func, const std::string& file, int line);
    // A node of a MsgIdSet allocated ahead of the id it will hold
    // (std::bad_alloc when it cannot).
    static MsgIdSet::node_type NewMsgIdNode();
    // PostReserved, then its id into `ids` through `node`, leaving `node`
    // empty; nothing allocates. The id, or -1 with nothing recorded.
    int64_t PostReservedInto(ReservedMsg* msg, MsgIdSet::node_type* node, MsgIdSet* ids);

    // Queues a reserved message, leaving `msg` empty, without allocating:
    // its message id, or -1 when not running (the message is dropped). An
    // empty `msg` gives -1.
    int64_t PostReserved(ReservedMsg* msg);
    int64_t SendMsg(std::shared_ptr<Msg> msg_ptr, const std::string& file, int line);

    // Next id of the process-wide message counter; the first is 1.
    static int64_t NewMsgId();

    // The loop; only for handles and requests made on the loop thread.
    uv_loop_t* GetLoop() { return &m_loop; }
    // True when called on the loop thread of the running object.
    bool IsLoopThread() const;
    int GetState() const { return m_state.load(); }

  protected:
    // Runs on the loop thread after the loop has ended: closes the loop and
    // discards what is queued.
    virtual void OnThreadExit();

  private:
    using MsgMap = std::map<int64_t, std::shared_ptr<Msg>>;

    static void* ThreadProc(ThreadHelper* thread);
    int InitLoop();
    void RunLoop();
    void ProcessLoopThreadMsgs();
    void ProcessCrossThreadMsgs();
    void StopLoop();
    void SetState(int state);

    bool m_stop = true;
    std::atomic<int> m_state{E_THREAD_STATE_NONE};
    std::mutex m_state_mutex;
    std::condition_variable m_state_cond;
    std::thread* m_std_thread = nullptr;
    std::atomic<std::thread::id> m_loop_thread_id{};
    // The stop request of Uninit, reserved by Init: a stop must not fail.
    ReservedMsg m_stop_msg;
    uv_loop_t m_loop;
    uv_async_t m_async;
    MsgMap m_msgs;
    MsgMap m_cross_msgs;
    std::mutex m_cross_mutex;
    // Guarded by m_cross_mutex: the wake-up handle is open, so cross-thread
    // posts are accepted. False outside a run and once the loop has ended.
    bool m_cross_open = false;
    // Loop thread only: inside uv_run of a pass, where a loop-thread post
    // must wake the loop because libuv may be about to block.
    bool m_in_uv_run = false;
};

// The worker thread: every task, query, network client and timer runs on
// its loop.
extern ThreadHelper g_worker_thread;

}  // namespace tarvik

#endif  // TARVIK_COMMON_THREAD_HELPER_H
