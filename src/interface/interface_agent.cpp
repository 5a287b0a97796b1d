#include "interface/interface_agent.h"

#include <memory>
#include <utility>

#include "common/global_info.h"
#include "common/task_id.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"
#include "tarvik_errcode.h"
#include "task_manager/task.h"
#include "task_manager/task_manager.h"

namespace tarvik {

thread_local int t_init_state = E_INIT_STATE_NONE;
std::mutex g_api_mutex;

int InterfaceAgent::Init(const TAG_TARVIK_INIT_PARAM* param) {
    if (t_init_state == E_INIT_STATE_INITED) {
        return TARVIK_ERR_NO_ERRNO;
    }
    // A host callback that waited here for the API mutex could be the very
    // callback the last user's stop is waiting for.
    if (TaskManager::InHostCallback()) {
        return TARVIK_ERR_THREAD_SAME_THREAD;
    }
    std::lock_guard<std::mutex> lock(g_api_mutex);
    int result = g_worker_thread.Init();
    if (result != TARVIK_ERR_NO_ERRNO) {
        return result;
    }
    result = g_task_manager.Init(param, std::this_thread::get_id());
    if (result == TARVIK_ERR_NO_ERRNO) {
        t_init_state = E_INIT_STATE_INITED;
    } else if (!g_task_manager.HasUsers()) {
        // Nobody uses the worker: stop it, so that a failed start leaves the
        // process as it was and tarvik_init can simply be tried again.
        g_worker_thread.Uninit();
    }
    return result;
}

int InterfaceAgent::Uninit() {
    // The callback thread never reaches state 1 (Init refuses there), so a
    // host callback cannot get past this test either.
    if (t_init_state != E_INIT_STATE_INITED) {
        return TARVIK_ERR_SDK_NOT_INITIAL;
    }
    std::lock_guard<std::mutex> lock(g_api_mutex);
    int result = TARVIK_ERR_NO_ERRNO;
    const std::thread::id thread_id = std::this_thread::get_id();
    g_worker_thread.Send([thread_id, &result] { RunUninit(thread_id, &result); }, __FILE__,
                         __LINE__);
    if (result != TARVIK_ERR_TASK_MANAGER_REFERENCED &&
        result != TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND) {
        const int thread_uninit_result = g_worker_thread.Uninit();
        if (result == TARVIK_ERR_NO_ERRNO && thread_uninit_result != TARVIK_ERR_NO_ERRNO) {
            result = thread_uninit_result;
        }
    }
    t_init_state = E_INIT_STATE_UNINITED;
    if (result == TARVIK_ERR_TASK_MANAGER_REFERENCED) {
        result = TARVIK_ERR_NO_ERRNO;
    }
    return result;
}

void InterfaceAgent::RunUninit(std::thread::id thread_id, int* result) {
    *result = g_task_manager.Uninit(thread_id);
    if (*result != TARVIK_ERR_TASK_MANAGER_REFERENCED &&
        *result != TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND) {
        // Nothing queued before the last user's stop may run afterwards.
        g_worker_thread.ClearMsgs();
    }
}

int InterfaceAgent::PostRequest(
    uint64_t* task_id, const std::function<std::function<void()>(uint64_t)>& make_closure) {
    if (t_init_state != E_INIT_STATE_INITED) {
        return TARVIK_ERR_SDK_NOT_INITIAL;
    }
    std::lock_guard<std::mutex> lock(g_api_mutex);
    // The worker starts and stops only under the API mutex, so this answer
    // holds until the post; testing first keeps a refused request from
    // drawing a task id.
    if (g_worker_thread.GetState() != ThreadHelper::E_THREAD_STATE_RUNNING) {
        return TARVIK_ERR_THREAD_NOT_INITIAL;
    }
    const uint64_t id = task_id != nullptr ? GenerateTaskId() : 0;
    // Everything the request needs is allocated before the id is written, so
    // a request refused for want of memory leaves the caller's value alone.
    ThreadHelper::ReservedMsg msg = ThreadHelper::Reserve(make_closure(id), __FILE__, __LINE__);
    // The id is the host's before its callback can run: a literal or a cache
    // hit may call back on the callback thread before the post even returns.
    uint64_t held = 0;
    if (task_id != nullptr) {
        held = *task_id;
        *task_id = id;
    }
    if (g_worker_thread.PostReserved(&msg) == -1) {
        // Cannot happen while the API mutex is held, but a refused request
        // writes no id: give the caller its value back.
        if (task_id != nullptr) {
            *task_id = held;
        }
        return TARVIK_ERR_THREAD_NOT_INITIAL;
    }
    return TARVIK_ERR_NO_ERRNO;
}

int InterfaceAgent::GetAddrInfo(const std::string& host, void* user_data, uint64_t* task_id,
                                tarvik_getaddrinfo_callback callback) {
    return PostRequest(task_id, [&](uint64_t id) -> std::function<void()> {
        TaskManager::FailureNotice notice = TaskManager::ReserveAddrNotice(
            host, reinterpret_cast<void*>(callback), Task::E_TASK_HTTP_DNS_GET, id, user_data);
        return [host, user_data, id, callback, notice] {
            RunGetAddrInfo(host, user_data, id, callback, notice);
        };
    });
}

int InterfaceAgent::GetAddrInfoProtocol(const std::string& host, int protocol, void* user_data,
                                        uint64_t* task_id,
                                        tarvik_getaddrinfo_protocol_callback callback) {
    return PostRequest(task_id, [&](uint64_t id) -> std::function<void()> {
        TaskManager::FailureNotice notice = TaskManager::ReserveAddrNotice(
            host, reinterpret_cast<void*>(callback), Task::E_TASK_AGW_HTTP_DNS_GET, id, user_data);
        return [host, protocol, user_data, id, callback, notice] {
            RunGetAddrInfoProtocol(host, protocol, user_data, id, callback, notice);
        };
    });
}

int InterfaceAgent::GetAddrInfoList(const std::vector<std::string>& hosts, void* user_data,
                                    uint64_t* task_id, tarvik_getaddrinfo_callback callback) {
    return PostRequest(task_id, [&](uint64_t id) -> std::function<void()> {
        TaskManager::FailureNotice notice =
            TaskManager::ReserveListNotice(hosts, callback, id, user_data);
        return [hosts, user_data, id, callback, notice] {
            RunGetAddrInfoList(hosts, user_data, id, callback, notice);
        };
    });
}

int InterfaceAgent::StartCommunicationTask(const std::string& host,
                                           const TAG_TARVIK_COMMUNICATION_PARAM& param,
                                           const char* data, size_t data_len, void* user_data,
                                           uint64_t* task_id,
                                           tarvik_communication_callback callback) {
    if (t_init_state != E_INIT_STATE_INITED) {
        return TARVIK_ERR_SDK_NOT_INITIAL;
    }
    // The library's one copy of the host's bytes, made outside the API
    // mutex; the closure, the task and the socket write share it.
    auto payload = std::make_shared<const std::vector<char>>(data, data + data_len);
    return PostRequest(task_id, [&](uint64_t id) -> std::function<void()> {
        TaskManager::FailureNotice notice =
            TaskManager::ReserveCommunicationNotice(callback, id, user_data);
        return [host, param, payload, user_data, id, callback, notice] {
            RunStartCommunicationTask(host, param, payload, user_data, id, callback, notice);
        };
    });
}

int InterfaceAgent::CancelTask(uint64_t task_id) {
    return PostRequest(nullptr, [task_id](uint64_t) -> std::function<void()> {
        return [task_id] { RunCancelTask(task_id); };
    });
}

int InterfaceAgent::ReportConnectStatus(const std::string& ip, int port, int protocol, bool success,
                                        int64_t success_time) {
    return PostRequest(nullptr, [&](uint64_t) -> std::function<void()> {
        return [ip, port, protocol, success, success_time] {
            RunReportConnectStatus(ip, port, protocol, success, success_time);
        };
    });
}

int InterfaceAgent::NotifyNetworkType(int network_type) {
    return PostRequest(nullptr, [network_type](uint64_t) -> std::function<void()> {
        return [network_type] { RunNotifyNetworkType(network_type); };
    });
}

int InterfaceAgent::NotifyNetworkCarrier(int network_carrier) {
    return PostRequest(nullptr, [network_carrier](uint64_t) -> std::function<void()> {
        return [network_carrier] { RunNotifyNetworkCarrier(network_carrier); };
    });
}

int InterfaceAgent::NotifyWifiBssid(const std::string& wifi_bssid) {
    return PostRequest(nullptr, [&](uint64_t) -> std::function<void()> {
        return [wifi_bssid] { RunNotifyWifiBssid(wifi_bssid); };
    });
}

void InterfaceAgent::RunGetAddrInfo(const std::string& host, void* user_data, uint64_t task_id,
                                    tarvik_getaddrinfo_callback callback,
                                    const TaskManager::FailureNotice& notice) {
    g_task_manager.GetAddrInfo(host, GSLBAddr::E_IP_PROTOCOL_ANY, user_data, task_id,
                               reinterpret_cast<void*>(callback), Task::E_TASK_HTTP_DNS_GET,
                               notice);
}

void InterfaceAgent::RunGetAddrInfoProtocol(const std::string& host, int protocol, void* user_data,
                                            uint64_t task_id,
                                            tarvik_getaddrinfo_protocol_callback callback,
                                            const TaskManager::FailureNotice& notice) {
    g_task_manager.GetAddrInfo(host, protocol, user_data, task_id,
                               reinterpret_cast<void*>(callback), Task::E_TASK_AGW_HTTP_DNS_GET,
                               notice);
}

void InterfaceAgent::RunGetAddrInfoList(const std::vector<std::string>& hosts, void* user_data,
                                        uint64_t task_id, tarvik_getaddrinfo_callback callback,
                                        const TaskManager::FailureNotice& notice) {
    g_task_manager.GetAddrInfoList(hosts, user_data, task_id, callback, notice);
}

void InterfaceAgent::RunStartCommunicationTask(const std::string& host,
                                               const TAG_TARVIK_COMMUNICATION_PARAM& param,
                                               const SharedBytes& data, void* user_data,
                                               uint64_t task_id,
                                               tarvik_communication_callback callback,
                                               const TaskManager::FailureNotice& notice) {
    g_task_manager.StartCommunicationTask(host, param, data, user_data, task_id, callback, notice);
}

void InterfaceAgent::RunCancelTask(uint64_t task_id) {
    g_task_manager.RemoveTask(task_id);
}

void InterfaceAgent::RunReportConnectStatus(const std::string& ip, int port, int protocol,
                                            bool success, int64_t success_time) {
    g_task_manager.ReportConnectStatus(ip, port, protocol, success, success_time);
}

void InterfaceAgent::RunNotifyNetworkType(int network_type) {
    g_global_info.m_network_type = network_type;
}

void InterfaceAgent::RunNotifyNetworkCarrier(int network_carrier) {
    g_global_info.m_network_carrier = network_carrier;
}

void InterfaceAgent::RunNotifyWifiBssid(const std::string& wifi_bssid) {
    g_global_info.m_wifi_bssid = wifi_bssid;
}

}  // namespace tarvik
