// The agent behind the exported functions: the per-thread state, the API
// mutex and the closures that carry each accepted request to the worker.
#ifndef TARVIK_INTERFACE_INTERFACE_AGENT_H
#define TARVIK_INTERFACE_INTERFACE_AGENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_bytes.h"
#include "tarvik.h"
#include "task_manager/task_manager.h"

namespace tarvik {

// The calling thread's use of the library: only its own thread touches it.
enum InitState {
    E_INIT_STATE_NONE = 0,
    E_INIT_STATE_INITED = 1,
    E_INIT_STATE_UNINITED = 2,
};
extern thread_local int t_init_state;

// Serialises the exports of all threads once their tests have passed; taken
// before the task-id mutex and every ThreadHelper mutex.
extern std::mutex g_api_mutex;

// No instance: static operations called by the exports on host threads,
// after their argument tests. Each request checks the calling thread's
// state, then under g_api_mutex draws a task id where it has one and posts a
// closure holding copies of everything to g_worker_thread. The closures run
// on the worker thread and call the task registry; none is withdrawn except
// by the last user's uninitialisation.
class InterfaceAgent {
  public:
    static int Init(const TAG_TARVIK_INIT_PARAM* param);
    static int Uninit();

    static int GetAddrInfo(const std::string& host, void* user_data, uint64_t* task_id,
                           tarvik_getaddrinfo_callback callback);
    static int GetAddrInfoProtocol(const std::string& host, int protocol, void* user_data,
                                   uint64_t* task_id,
                                   tarvik_getaddrinfo_protocol_callback callback);
    static int GetAddrInfoList(const std::vector<std::string>& hosts, void* user_data,
                               uint64_t* task_id, tarvik_getaddrinfo_callback callback);
    // Copies the `data_len` bytes at `data` once the state test passed.
    static int StartCommunicationTask(const std::string& host,
                                      const TAG_TARVIK_COMMUNICATION_PARAM& param, const char* data,
                                      size_t data_len, void* user_data, uint64_t* task_id,
                                      tarvik_communication_callback callback);
    static int CancelTask(uint64_t task_id);
    static int ReportConnectStatus(const std::string& ip, int port, int protocol, bool success,
                                   int64_t success_time);
    static int NotifyNetworkType(int network_type);
    static int NotifyNetworkCarrier(int network_carrier);
    static int NotifyWifiBssid(const std::string& wifi_bssid);

  private:
    // The common steps of a request: state test, API mutex, the post. With
    // `task_id` set, a new id goes to the closure and, once it is queued, to
    // the caller. A worker that does not run refuses the request with 3201.
    static int PostRequest(uint64_t* task_id,
                           const std::function<std::function<void()>(uint64_t)>& make_closure);

    // Worker thread: the closures' bodies.
    // Each request carries its failure notice, reserved by the export.
    static void RunGetAddrInfo(const std::string& host, void* user_data, uint64_t task_id,
                               tarvik_getaddrinfo_callback callback,
                               const TaskManager::FailureNotice& notice);
    static void RunGetAddrInfoProtocol(const std::string& host, int protocol, void* user_data,
                                       uint64_t task_id,
                                       tarvik_getaddrinfo_protocol_callback callback,
                                       const TaskManager::FailureNotice& notice);
    static void RunGetAddrInfoList(const std::vector<std::string>& hosts, void* user_data,
                                   uint64_t task_id, tarvik_getaddrinfo_callback callback,
                                   const TaskManager::FailureNotice& notice);
    static void RunStartCommunicationTask(const std::string& host,
                                          const TAG_TARVIK_COMMUNICATION_PARAM& param,
                                          const SharedBytes& data, void* user_data,
                                          uint64_t task_id, tarvik_communication_callback callback,
                                          const TaskManager::FailureNotice& notice);
    static void RunCancelTask(uint64_t task_id);
    static void RunReportConnectStatus(const std::string& ip, int port, int protocol, bool success,
                                       int64_t success_time);
    static void RunNotifyNetworkType(int network_type);
    static void RunNotifyNetworkCarrier(int network_carrier);
    static void RunNotifyWifiBssid(const std::string& wifi_bssid);
    // Sent, not posted: the caller waits for it under g_api_mutex.
    static void RunUninit(std::thread::id thread_id, int* result);
};

}  // namespace tarvik

#endif  // TARVIK_INTERFACE_INTERFACE_AGENT_H
