// The task registry: counts the host threads that use the library, starts
// and stops the shared machinery with the first and the last of them, owns
// every running task and turns task results into host callbacks.
#ifndef TARVIK_TASK_MANAGER_TASK_MANAGER_H
#define TARVIK_TASK_MANAGER_TASK_MANAGER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_bytes.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"
#include "tarvik.h"

namespace tarvik {

class GSLBParser;
class HttpDNSTask;
class Task;
class Timer;

// One object for the process, g_task_manager, built at load and never
// started by it. Init runs on a host thread and Uninit on the worker thread,
// both while the calling host thread holds the API mutex, which guards the
// user bookkeeping. Everything else (tasks, timers, the finder) lives on
// g_worker_thread and takes no lock. Host callbacks run on the registry's
// own callback thread and read only the copies their closures hold; they
// may call request exports but not tarvik_init or tarvik_uninit.
class TaskManager {
  public:
    // A request's failure notice: its host callback told of an error code.
    // The export that accepts the request reserves it on the callback
    // thread's queue, so that a start or a result that runs out of memory
    // later still reaches the host without allocating. Used at most once.
    using FailureNotice = std::shared_ptr<ThreadHelper::ReservedMsg>;

    TaskManager();
    ~TaskManager();

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Host thread, API mutex held, worker running. Registers the caller;
    // the first user's work (settings copy, callback thread, timers, GSLB
    // server finder) runs on the worker and only then reads `param`.
    int Init(const TAG_TARVIK_INIT_PARAM* param, std::thread::id thread_id);
    // Worker thread. 2014 for an unknown user, 2013 while others remain,
    // else the last user's teardown and the callback thread's stop code.
    int Uninit(std::thread::id thread_id);
    // Host thread, API mutex held: whether any user is registered.
    bool HasUsers() const { return m_ref_count > 0; }

    // Any thread: the failure notices of the three kinds of request. They
    // allocate, and throw std::bad_alloc when they cannot.
    static FailureNotice ReserveAddrNotice(const std::string& host, void* host_callback,
                                           int32_t task_type, uint64_t task_id, void* user_data);
    // For the distinct hosts of `hosts`, in list order.
    static FailureNotice ReserveListNotice(const std::vector<std::string>& hosts,
                                           tarvik_getaddrinfo_callback host_callback,
                                           uint64_t task_id, void* user_data);
    static FailureNotice ReserveCommunicationNotice(tarvik_communication_callback host_callback,
                                                    uint64_t task_id, void* user_data);

    // Worker thread: start one task each. Failures reach the host callback,
    // running out of memory as TARVIK_ERR_OUT_OF_MEMORY, through `notice`
    // (made here when none is given).
    void GetAddrInfo(const std::string& request_host, int32_t protocol, void* user_data,
                     uint64_t task_id, void* host_callback, int32_t task_type,
                     FailureNotice notice = nullptr);
    // One resolution task for the distinct hosts of `hosts`; the callback
    // runs once per distinct host, in list order.
    void GetAddrInfoList(const std::vector<std::string>& hosts, void* user_data, uint64_t task_id,
                         tarvik_getaddrinfo_callback host_callback, FailureNotice notice = nullptr);
    void StartCommunicationTask(const std::string& subdomain,
                                const TAG_TARVIK_COMMUNICATION_PARAM& param,
                                SharedBytes communication_data, void* user_data, uint64_t task_id,
                                tarvik_communication_callback host_callback,
                                FailureNotice notice = nullptr);
    // Worker thread. Unknown ids change nothing; a host callback already
    // posted for the task still runs.
    void RemoveTask(uint64_t task_id);
    // Worker thread. Reports that break the address rules are ignored.
    void ReportConnectStatus(const std::string& ip, int32_t port, int32_t protocol, bool success,
                             int64_t success_time);

    // True while a host callback runs on the calling thread: tarvik_init and
    // tarvik_uninit refuse to run there, as the last user's stop waits for
    // that very callback.
    static bool InHostCallback();

    // Callback thread: hand one resolution result to the host callback. A
    // code-0 result that lacks a host's address reaches the host as 4202
    // with a null address instead of reading an absent entry.
    static void DeliverHttpDNSResult(const std::vector<std::string>& hosts,
                                     const std::map<std::string, GSLBAddr>& host_addr_map,
                                     int errcode, void* host_callback, void* user_data,
                                     uint64_t task_id, int32_t task_type);
    // One call per host of `hosts` (the list request's distinct hosts in the
    // host's order): its address and 0 when the map has one, else null and
    // the task's code.
    static void DeliverHttpDNSListResult(const std::vector<std::string>& hosts,
                                         const std::map<std::string, GSLBAddr>& host_addr_map,
                                         int errcode, tarvik_getaddrinfo_callback host_callback,
                                         void* user_data, uint64_t task_id);

#ifdef MORV_TEST_SEAMS
    // Shortens the two repeating timers for the next first-user start.
    static void SetTimerIntervalsForTest(int64_t check_ms, int64_t refresh_ms);
    // Makes the next first-user starts fail as if the callback thread could
    // not start, with `code` (0 turns this off).
    static void SetCallbackStartFailureForTest(int code);
    // Worker thread: the registry's view, for tests.
    size_t TaskCountForTest() const {
        return m_task_map.size();
    }
    int RefCountForTest() const {
        return m_ref_count;
    }
#endif

  private:
    using TaskPtr = std::unique_ptr<Task>;

    int StartFirstUser(const TAG_TARVIK_INIT_PARAM* param);
    void CopySettings(const TAG_TARVIK_INIT_PARAM* param);
    void StartTimers();
    void StartGslbParser();
    void StopGslbParser();
    void StopTimers();
    // Makes the task, enters it, initialises it, sets its result callback
    // and starts it. 0, or the code of the refusal (TARVIK_ERR_OUT_OF_MEMORY
    // when any of it ran out of memory) with the task removed again.
    // The callables are taken as they are, not as std::function: wrapping
    // them could itself run out of memory before the guard is in place.
    // Defined and used in task_manager.cpp only.
    template <typename MakeTask, typename SetResultCallback>
    int StartTask(uint64_t task_id, const MakeTask& make_task,
                  const SetResultCallback& set_result_callback, const FailureNotice& notice);
    // Posts `notice` with `errcode`; allocates nothing. Nothing happens
    // when it is null or was used already.
    void PostNotice(const FailureNotice& notice, int errcode);
    // The notice kept for a running task, or null.
    FailureNotice NoticeOf(uint64_t task_id) const;

    void BindHttpDNSResult(Task* task);
    void OnHttpDNSResult(uint64_t task_id, const std::vector<std::string>& hosts,
                         const std::map<std::string, GSLBAddr>& host_addr_map, int errcode);
    void PostHttpDNSResult(uint64_t task_id, int32_t task_type,
                           const std::vector<std::string>& hosts,
                           const std::map<std::string, GSLBAddr>& host_addr_map, int errcode,
                           void* host_callback, void* user_data);
    void OnCommunicationResult(uint64_t task_id, const SharedBytes& recv_buf, int errcode);
    void OnCheckTimer(int errcode);
    void OnRefreshTimer(int errcode);

    // Callback thread: the bodies of the posted closures.
    static void NotifyGetAddrInfoError(const std::string& host, int errcode, void* host_callback,
                                       int32_t task_type, uint64_t task_id, void* user_data);
    static void NotifyGetAddrInfoListError(const std::vector<std::string>& hosts, int errcode,
                                           tarvik_getaddrinfo_callback host_callback,
                                           uint64_t task_id, void* user_data);
    static void NotifyCommunicationError(uint64_t task_id, void* user_data, int errcode,
                                         tarvik_communication_callback host_callback);
    static void DeliverCommunicationResult(tarvik_communication_callback host_callback, int errcode,
                                           void* user_data, uint64_t task_id,
                                           const std::vector<char>& recv_buf);

    std::map<uint64_t, TaskPtr> m_task_map;
    ThreadHelper m_callback_thread;
    std::unique_ptr<Timer> m_check_timer;
    std::unique_ptr<Timer> m_refresh_timer;
    std::unique_ptr<GSLBParser> m_gslb_parser;
    // Always the size of m_user_map: a thread id registers once.
    int32_t m_ref_count = 0;
    std::set<std::thread::id> m_user_map;
    // List requests: the distinct hosts in the host's order, which the
    // task's result (sorted hosts) no longer has.
    std::map<uint64_t, std::vector<std::string>> m_list_hosts;
    // The failure notice of every running task, for a result that cannot
    // be handed on.
    std::map<uint64_t, FailureNotice> m_notices;
};

extern TaskManager g_task_manager;

}  // namespace tarvik

#endif  // TARVIK_TASK_MANAGER_TASK_MANAGER_H
