#include "task_manager/task_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/global_info.h"
#include "common/timer.h"
#include "communication_task/communication_task.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/http_dns_task.h"
#include "tarvik_errcode.h"

namespace tarvik {

TaskManager g_task_manager;

namespace {

// Two minutes between check timer ticks, and one hour below between refreshes that drop the cache
// and replace the finder.
const int64_t kCheckIntervalMs = 120000;
const int64_t kRefreshIntervalMs = 3600000;
// Every text field is read up to its zero and never past its size less one.
const size_t kTextFieldSize = 256;
const size_t kExtraPathSize = 1024;

#ifdef MORV_TEST_SEAMS
// Test overrides, atomic because the setters may run on a different thread from the worker that
// reads them. They start out equal to the constants, so a test build that sets nothing keeps the
// normal intervals, and a start failure of 0 means that none is simulated.
std::atomic<int64_t> s_check_interval_ms{kCheckIntervalMs};
std::atomic<int64_t> s_refresh_interval_ms{kRefreshIntervalMs};
std::atomic<int> s_callback_start_failure{0};
#endif

int64_t CheckIntervalMs() {
#ifdef MORV_TEST_SEAMS
    return s_check_interval_ms.load();
#else
    return kCheckIntervalMs;
#endif
}

int64_t RefreshIntervalMs() {
#ifdef MORV_TEST_SEAMS
    return s_refresh_interval_ms.load();
#else
    return kRefreshIntervalMs;
#endif
}

// One flag per thread, so it needs no lock: a callback running on the callback thread does not
// make InHostCallback true for another thread.
thread_local bool t_in_host_callback = false;

// Marks the calling thread as running a host callback for the guard's life.
class HostCallbackScope {
  public:
    // Saves the earlier value instead of assuming false, so scopes can nest: an inner scope saves
    // true and restores true, and only the outermost one puts false back. As the destructor does
    // the restoring, early returns are covered too.
    HostCallbackScope() : m_outer(t_in_host_callback) { t_in_host_callback = true; }
    ~HostCallbackScope() { t_in_host_callback = m_outer; }
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

  private:
    bool m_outer;
};

// Copies a fixed-size text field that may lack its terminating zero. The last byte is not searched
// or copied: a 256-byte field holding "abc" and a zero gives 3 characters, and one with no zero
// gives its first 255. field_size must be at least 1, since 0 would wrap around in the
// subtraction.
std::string FieldText(const char* field, size_t field_size) {
    const size_t max_length = field_size - 1;
    const void* end = std::memchr(field, '\0', max_length);
    const size_t length =
        end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - field) : max_length;
    return std::string(field, length);
}

void FillTaskParam(TaskParam* param, int32_t task_type, const std::string& host) {
    param->task_type = task_type;
    // Leaves room for the zero: with the 256-byte host field a name of 300 characters is cut to
    // 255 and the zero lands at index 255. A shorter name, such as one of 10, is copied whole with
    // the zero at index 10.
    const size_t length = std::min(host.size(), sizeof(param->host) - 1);
    std::memcpy(param->host, host.data(), length);
    param->host[length] = '\0';
}

// A host callback told of one error code, which is set when the notice is
// posted: running it allocates nothing.
class NoticeMsg : public ThreadHelper::Msg {
  public:
    explicit NoticeMsg(std::function<void(int)> notify) : m_notify(std::move(notify)) {}
    void Run() override { m_notify(m_errcode); }

    int m_errcode = TARVIK_ERR_OUT_OF_MEMORY;

  private:
    std::function<void(int)> m_notify;
};

TaskManager::FailureNotice MakeNotice(std::function<void(int)> notify) {
    return std::make_shared<ThreadHelper::ReservedMsg>(
        ThreadHelper::Reserve(std::make_shared<NoticeMsg>(std::move(notify)), __FILE__, __LINE__));
}

// What a result without hosts is told for.
const std::string kNoHost;

// The address a code-0 result holds for `host`, or null: a result that
// lacks it is told to the host as an error instead of reading nothing.
const GSLBAddr* FindAddr(const std::map<std::string, GSLBAddr>& host_addr_map,
                         const std::string& host) {
    // Uses find and not operator[], as the map is const and a missing host must not become an
    // empty entry. The pointer returned points into the caller's map and is valid only as long as
    // that map is.
    auto it = host_addr_map.find(host);
    if (it == host_addr_map.end() || it->second.ip.empty()) {
        return nullptr;
    }
    return &it->second;
}

}  // namespace

TaskManager::TaskManager() = default;

// Stops and deletes nothing: the host uninitialises every thread before
// unloading. One that did not leaves tasks, timers and the finder to a
// worker that may still run them, so they are let go of, not deleted.
TaskManager::~TaskManager() {
    // A count of 0 means that no user is registered, so the members can be destroyed in the normal
    // way.
    if (m_ref_count == 0) {
        return;
    }
    // Releasing leaves null pointers in the map, so the map's own destruction afterwards deletes
    // no task. The same goes for the timers and the finder below.
    for (auto& entry : m_task_map) {
        entry.second.release();
    }
    m_check_timer.release();
    m_refresh_timer.release();
    m_gslb_parser.release();
}

// Answers for the calling thread alone: true while one of the Notify or Deliver functions below is
// on that thread's stack.
bool TaskManager::InHostCallback() {
    return t_in_host_callback;
}

#ifdef MORV_TEST_SEAMS
void TaskManager::SetTimerIntervalsForTest(int64_t check_ms, int64_t refresh_ms) {
    // StartTimers reads these values when it creates the timers, so a change has no effect on
    // timers already running.
    s_check_interval_ms = check_ms;
    s_refresh_interval_ms = refresh_ms;
}

void TaskManager::SetCallbackStartFailureForTest(int code) {
    s_callback_start_failure = code;
}
#endif

int TaskManager::Init(const TAG_TARVIK_INIT_PARAM* param, std::thread::id thread_id) {
    TARVIK_ASSERT_NO_FORMAT(param != nullptr);
    if (m_ref_count == 0 && param == nullptr) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    // Registered first: once the first user's machinery runs, nothing may
    // fail any more.
    bool inserted = false;
    if (CatchAllocFailure([&] { inserted = m_user_map.insert(thread_id).second; }) !=
        TARVIK_ERR_NO_ERRNO) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    }
    if (m_ref_count == 0) {
        // Settings, cache, timers and finder belong to the worker thread:
        // the first user's work runs there while this thread waits.
        int result = TARVIK_ERR_THREAD_NOT_INITIAL;
        const int sent = CatchAllocFailure([&] {
            g_worker_thread.Send([this, param, &result] { result = StartFirstUser(param); },
                                 __FILE__, __LINE__);
        });
        if (sent != TARVIK_ERR_NO_ERRNO) {
            result = sent;
        }
        if (result != TARVIK_ERR_NO_ERRNO) {
            if (inserted) {
                m_user_map.erase(thread_id);
            }
            return result;
        }
    }
    m_ref_count = static_cast<int32_t>(m_user_map.size());
    return TARVIK_ERR_NO_ERRNO;
}

int TaskManager::StartFirstUser(const TAG_TARVIK_INIT_PARAM* param) {
    int result = CatchAllocFailure([&] { CopySettings(param); });
    if (result != TARVIK_ERR_NO_ERRNO) {
        return result;
    }
    result = m_callback_thread.Init();
#ifdef MORV_TEST_SEAMS
    if (result == TARVIK_ERR_NO_ERRNO && s_callback_start_failure.load() != 0) {
        m_callback_thread.Uninit();
        result = s_callback_start_failure.load();
    }
#endif
    if (result != TARVIK_ERR_NO_ERRNO) {
        HostIPCache::Clear();
        return result;
    }
    result = CatchAllocFailure([this] {
        StartTimers();
        StartGslbParser();
    });
    if (result != TARVIK_ERR_NO_ERRNO) {
        // Back to where the first user found it.
        StopGslbParser();
        StopTimers();
        m_callback_thread.Uninit();
        HostIPCache::Clear();
    }
    return result;
}

void TaskManager::CopySettings(const TAG_TARVIK_INIT_PARAM* param) {
    // Filled in a copy and moved in whole, so that running out of memory
    // leaves the settings as they were.
    GlobalInfo info = g_global_info;
    // An empty text keeps what the field holds: its default, or what an
    // earlier cycle stored.
    auto copy_if_set = [](const std::string& text, std::string* field,
                          std::string* copy = nullptr) {
        if (text.empty()) {
            return;
        }
        *field = text;
        if (copy != nullptr) {
            *copy = text;
        }
    };
    copy_if_set(FieldText(param->channel, kTextFieldSize), &info.m_channel);
    info.m_init_int = param->extra_int;
    copy_if_set(FieldText(param->extra_text1, kTextFieldSize), &info.m_init_text_1);
    copy_if_set(FieldText(param->extra_text2, kTextFieldSize), &info.m_init_text_2);
    const std::string app_key = FieldText(param->app_key, kTextFieldSize);
    const std::string app_name = FieldText(param->app_name, kTextFieldSize);
    const std::string app_extra = FieldText(param->app_extra, kTextFieldSize);
    if (!app_key.empty() && !app_name.empty() && !app_extra.empty()) {
        info.m_init_text_3 = app_key;
        info.m_init_text_4 = app_name;
        info.m_init_text_5 = app_extra;
    }
    copy_if_set(FieldText(param->extra_path, kExtraPathSize), &info.m_init_dir,
                &info.m_init_dir_copy);
    copy_if_set(FieldText(param->data_dir, kTextFieldSize), &info.m_data_dir,
                &info.m_data_dir_copy);
    g_global_info = std::move(info);
}

// A timer that fails to start is dropped and the manager goes on without it, as StartFirstUser
// gets no code from here. The callbacks hold a plain this pointer, so StopTimers has to stop both
// before the manager goes away in an orderly shutdown.
void TaskManager::StartTimers() {
    m_check_timer.reset(new Timer(&g_worker_thread));
    if (m_check_timer->Start(CheckIntervalMs(), CheckIntervalMs(),
                             [this](int errcode) { OnCheckTimer(errcode); }) != 0) {
        m_check_timer.reset();
    }
    m_refresh_timer.reset(new Timer(&g_worker_thread));
    if (m_refresh_timer->Start(RefreshIntervalMs(), RefreshIntervalMs(),
                               [this](int errcode) { OnRefreshTimer(errcode); }) != 0) {
        m_refresh_timer.reset();
    }
}

void TaskManager::StopTimers() {
    // Null when StartTimers had to drop the timer, or when no start got that far.
    if (m_check_timer) {
        m_check_timer->Stop();
        m_check_timer.reset();
    }
    if (m_refresh_timer) {
        m_refresh_timer->Stop();
        m_refresh_timer.reset();
    }
}

// A finder already in place should go through StopGslbParser first: the reset below would delete
// it without the Cancel that StopGslbParser makes.
void TaskManager::StartGslbParser() {
    // Asking once loads the cache file and starts learning server addresses
    // before the first query needs one; the address itself is not needed.
    m_gslb_parser.reset(new GSLBParser(&g_worker_thread));
    m_gslb_parser->Start();
    m_gslb_parser->GetGSLBAddr();
}

void TaskManager::StopGslbParser() {
    if (m_gslb_parser) {
        m_gslb_parser->Cancel();
        m_gslb_parser.reset();
    }
}

int TaskManager::Uninit(std::thread::id thread_id) {
    auto user = m_user_map.find(thread_id);
    if (user == m_user_map.end()) {
        return TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND;
    }
    m_user_map.erase(user);
    m_ref_count = static_cast<int32_t>(m_user_map.size());
    if (m_ref_count > 0) {
        return TARVIK_ERR_TASK_MANAGER_REFERENCED;
    }
    // The last user: every task ends without a callback.
    std::map<uint64_t, TaskPtr> tasks;
    tasks.swap(m_task_map);
    for (auto& entry : tasks) {
        entry.second->Cancel();
        entry.second.reset();
    }
    m_list_hosts.clear();
    m_notices.clear();
    StopGslbParser();
    StopTimers();
    HostIPCache::Clear();
    // Runs the host callbacks already queued, then joins the thread.
    return m_callback_thread.Uninit();
}

TaskManager::FailureNotice TaskManager::ReserveAddrNotice(const std::string& host,
                                                          void* host_callback, int32_t task_type,
                                                          uint64_t task_id, void* user_data) {
    return MakeNotice([host, host_callback, task_type, task_id, user_data](int errcode) {
        NotifyGetAddrInfoError(host, errcode, host_callback, task_type, task_id, user_data);
    });
}

TaskManager::FailureNotice TaskManager::ReserveListNotice(const std::vector<std::string>& hosts,
                                                          tarvik_getaddrinfo_callback host_callback,
                                                          uint64_t task_id, void* user_data) {
    std::vector<std::string> ordered;
    std::set<std::string> seen;
    for (const std::string& host : hosts) {
        if (seen.insert(host).second) {
            ordered.push_back(host);
        }
    }
    return MakeNotice([ordered, host_callback, task_id, user_data](int errcode) {
        NotifyGetAddrInfoListError(ordered, errcode, host_callback, task_id, user_data);
    });
}

TaskManager::FailureNotice TaskManager::ReserveCommunicationNotice(
    tarvik_communication_callback host_callback, uint64_t task_id, void* user_data) {
    return MakeNotice([host_callback, task_id, user_data](int errcode) {
        NotifyCommunicationError(task_id, user_data, errcode, host_callback);
    });
}

void TaskManager::PostNotice(const FailureNotice& notice, int errcode) {
    if (!notice || notice->Empty()) {
        return;
    }
    notice->As<NoticeMsg>()->m_errcode = errcode;
    m_callback_thread.PostReserved(notice.get());
}

TaskManager::FailureNotice TaskManager::NoticeOf(uint64_t task_id) const {
    auto it = m_notices.find(task_id);
    return it == m_notices.end() ? nullptr : it->second;
}

template <typename MakeTask, typename SetResultCallback>
int TaskManager::StartTask(uint64_t task_id, const MakeTask& make_task,
                           const SetResultCallback& set_result_callback,
                           const FailureNotice& notice) {
    TARVIK_ASSERT(m_task_map.count(task_id) == 0, "task_id=[%llu]",
                  static_cast<unsigned long long>(task_id));
    RemoveTask(task_id);
    int result = TARVIK_ERR_NO_ERRNO;
    const int alloc_result = CatchAllocFailure([&] {
        m_notices[task_id] = notice;
        TaskPtr task = make_task();
        Task* raw = task.get();
        m_task_map[task_id] = std::move(task);
        if (!raw->Init()) {
            result = TARVIK_ERR_TASK_INIT_FAILED;
            return;
        }
        set_result_callback(raw);
        result = raw->Start();
    });
    if (alloc_result != TARVIK_ERR_NO_ERRNO) {
        result = alloc_result;
    }
    // Cancelled on the way out, so that nothing a half-started task began
    // reports later.
    if (result != TARVIK_ERR_NO_ERRNO) {
        RemoveTask(task_id);
    }
    return result;
}

// The cast is unchecked: this may be passed only to StartTask calls whose make_task builds an
// HttpDNSTask, as both lookup methods do.
void TaskManager::BindHttpDNSResult(Task* task) {
    static_cast<HttpDNSTask*>(task)->m_result_callback =
        [this](uint64_t task_id, const std::vector<std::string>& hosts,
               const std::map<std::string, GSLBAddr>& host_addr_map,
               int errcode) { OnHttpDNSResult(task_id, hosts, host_addr_map, errcode); };
}

void TaskManager::GetAddrInfo(const std::string& request_host, int32_t protocol, void* user_data,
                              uint64_t task_id, void* host_callback, int32_t task_type,
                              FailureNotice notice) {
    if (!notice) {
        CatchAllocFailure([&] {
            notice = ReserveAddrNotice(request_host, host_callback, task_type, task_id, user_data);
        });
    }
    const int result = StartTask(
        task_id,
        [&]() -> TaskPtr {
            TaskParam param;
            FillTaskParam(&param, task_type, g_gslb_host);
            const std::map<std::string, int32_t> host_map = {{request_host, protocol}};
            return TaskPtr(new HttpDNSTask(&param, task_id, host_map, user_data, host_callback));
        },
        [this](Task* task) { BindHttpDNSResult(task); }, notice);
    if (result != TARVIK_ERR_NO_ERRNO) {
        PostNotice(notice, result);
    }
}

void TaskManager::GetAddrInfoList(const std::vector<std::string>& hosts, void* user_data,
                                  uint64_t task_id, tarvik_getaddrinfo_callback host_callback,
                                  FailureNotice notice) {
    if (!notice) {
        CatchAllocFailure(
            [&] { notice = ReserveListNotice(hosts, host_callback, task_id, user_data); });
    }
    std::vector<std::string> ordered;
    int result = TARVIK_ERR_NO_ERRNO;
    const int alloc_result = CatchAllocFailure([&] {
        std::map<std::string, int32_t> host_map;
        for (const std::string& host : hosts) {
            if (host_map.emplace(host, GSLBAddr::E_IP_PROTOCOL_ANY).second) {
                ordered.push_back(host);
            }
        }
        result = StartTask(
            task_id,
            [&]() -> TaskPtr {
                TaskParam param;
                FillTaskParam(&param, Task::E_TASK_HTTP_DNS_POST, g_gslb_host);
                return TaskPtr(new HttpDNSTask(&param, task_id, host_map, user_data,
                                               reinterpret_cast<void*>(host_callback)));
            },
            [this](Task* task) { BindHttpDNSResult(task); }, notice);
        if (result == TARVIK_ERR_NO_ERRNO) {
            // The result can only arrive from a later message.
            m_list_hosts[task_id] = ordered;
        }
    });
    if (alloc_result != TARVIK_ERR_NO_ERRNO) {
        result = alloc_result;
        RemoveTask(task_id);
    }
    if (result != TARVIK_ERR_NO_ERRNO) {
        // The notice holds the distinct hosts, whatever was built here.
        PostNotice(notice, result);
    }
}

void TaskManager::StartCommunicationTask(const std::string& subdomain,
                                         const TAG_TARVIK_COMMUNICATION_PARAM& param,
                                         SharedBytes communication_data, void* user_data,
                                         uint64_t task_id,
                                         tarvik_communication_callback host_callback,
                                         FailureNotice notice) {
    if (!notice) {
        CatchAllocFailure(
            [&] { notice = ReserveCommunicationNotice(host_callback, task_id, user_data); });
    }
    const int result = StartTask(
        task_id,
        [&]() -> TaskPtr {
            TaskParam task_param;
            FillTaskParam(&task_param, Task::E_TASK_COMMUNICATION, subdomain);
            CommunicationParam communication_param;
            communication_param.service = FieldText(param.service, kTextFieldSize);
            communication_param.interface_name = FieldText(param.interface_name, kTextFieldSize);
            communication_param.interface_version =
                FieldText(param.interface_version, kTextFieldSize);
            communication_param.channel_type = static_cast<AGWChannelType>(param.channel_type);
            return TaskPtr(new CommunicationTask(&task_param, task_id, communication_param,
                                                 std::move(communication_data), user_data,
                                                 host_callback));
        },
        [this](Task* task) {
            static_cast<CommunicationTask*>(task)->m_result_callback =
                [this](uint64_t id, const SharedBytes& data, int errcode) {
                    OnCommunicationResult(id, data, errcode);
                };
        },
        notice);
    if (result != TARVIK_ERR_NO_ERRNO) {
        PostNotice(notice, result);
    }
}

void TaskManager::RemoveTask(uint64_t task_id) {
    m_list_hosts.erase(task_id);
    m_notices.erase(task_id);
    auto it = m_task_map.find(task_id);
    if (it == m_task_map.end()) {
        return;
    }
    // Out of the map first: Cancel and the destructor may run inside the
    // task's own result delivery.
    TaskPtr task = std::move(it->second);
    m_task_map.erase(it);
    task->Cancel();
}

void TaskManager::OnHttpDNSResult(uint64_t task_id, const std::vector<std::string>& hosts,
                                  const std::map<std::string, GSLBAddr>& host_addr_map,
                                  int errcode) {
    auto it = m_task_map.find(task_id);
    if (it == m_task_map.end()) {
        return;
    }
    const auto* task = static_cast<const HttpDNSTask*>(it->second.get());
    const int32_t task_type = task->GetTaskType();
    void* const host_callback = task->m_host_callback;
    void* const user_data = task->m_user_data;
    // A result that cannot be handed on reaches the host as the failure it is.
    const int posted = CatchAllocFailure([&] {
        PostHttpDNSResult(task_id, task_type, hosts, host_addr_map, errcode, host_callback,
                          user_data);
    });
    if (posted != TARVIK_ERR_NO_ERRNO) {
        PostNotice(NoticeOf(task_id), posted);
    }
    RemoveTask(task_id);
}

void TaskManager::PostHttpDNSResult(uint64_t task_id, int32_t task_type,
                                    const std::vector<std::string>& hosts,
                                    const std::map<std::string, GSLBAddr>& host_addr_map,
                                    int errcode, void* host_callback, void* user_data) {
    // Both single lookups share one path, and task_type goes along so that the delivery can cast
    // the callback to the right signature.
    if (task_type == Task::E_TASK_HTTP_DNS_GET || task_type == Task::E_TASK_AGW_HTTP_DNS_GET) {
        m_callback_thread.Post(
            [hosts, host_addr_map, errcode, host_callback, user_data, task_id, task_type] {
                DeliverHttpDNSResult(hosts, host_addr_map, errcode, host_callback, user_data,
                                     task_id, task_type);
            },
            __FILE__, __LINE__);
    } else if (task_type == Task::E_TASK_HTTP_DNS_POST) {
        // The list kept by GetAddrInfoList replaces the hosts argument here, which gives the host
        // application its own order back.
        auto list = m_list_hosts.find(task_id);
        if (list != m_list_hosts.end()) {
            const std::vector<std::string> ordered = list->second;
            auto callback = reinterpret_cast<tarvik_getaddrinfo_callback>(host_callback);
            m_callback_thread.Post(
                [ordered, host_addr_map, errcode, callback, user_data, task_id] {
                    DeliverHttpDNSListResult(ordered, host_addr_map, errcode, callback, user_data,
                                             task_id);
                },
                __FILE__, __LINE__);
        }
    }
}

void TaskManager::OnCommunicationResult(uint64_t task_id, const SharedBytes& recv_buf,
                                        int errcode) {
    auto it = m_task_map.find(task_id);
    if (it == m_task_map.end()) {
        return;
    }
    const auto* task = static_cast<const CommunicationTask*>(it->second.get());
    const tarvik_communication_callback host_callback = task->m_host_callback;
    void* const user_data = task->m_user_data;
    // The closure shares the answer: it stays alive until the host callback
    // has run, also once the task is gone.
    const int posted = CatchAllocFailure([&] {
        m_callback_thread.Post(
            [host_callback, errcode, user_data, task_id, recv_buf] {
                DeliverCommunicationResult(host_callback, errcode, user_data, task_id, *recv_buf);
            },
            __FILE__, __LINE__);
    });
    if (posted != TARVIK_ERR_NO_ERRNO) {
        // No room for the message: the host hears of that instead.
        PostNotice(NoticeOf(task_id), posted);
    }
    RemoveTask(task_id);
}

// Feeds the outcome of a connect made by the host into the address cache. An empty address, an
// unknown protocol or a port not valid for that protocol is ignored without notice. success_time
// is used only on success.
void TaskManager::ReportConnectStatus(const std::string& ip, int32_t port, int32_t protocol,
                                      bool success, int64_t success_time) {
    if (ip.empty() || !GSLBAddr::IsValidProtocol(protocol) ||
        !GSLBAddr::IsValidPort(protocol, port)) {
        return;
    }
    const GSLBAddr addr(ip, protocol, port);
    if (success) {
        HostIPCache::UpdateAddrProperty(addr, 1, HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
        HostIPCache::UpdateAddrProperty(addr, static_cast<uint64_t>(success_time),
                                        HostIPCache::E_ADDR_PROPERTY_LAST_SUCCESS_TIME);
    } else {
        HostIPCache::UpdateAddrProperty(addr, 1, HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
    }
}

void TaskManager::OnCheckTimer(int /*errcode*/) {}

void TaskManager::OnRefreshTimer(int /*errcode*/) {
    // Forget everything learned, GSLB server addresses included; the new
    // finder starts from the built-in list and a fresh lookup.
    HostIPCache::Clear();
    StopGslbParser();
    // Without memory for a new finder the queries find servers on their
    // own; the next refresh tries again.
    if (CatchAllocFailure([this] { StartGslbParser(); }) != TARVIK_ERR_NO_ERRNO) {
        StopGslbParser();
    }
}

// Calls the host with a null address. The cast must restore the very type the callback had, since
// calling a function through another type is undefined; the task type decides which one that is.
// The strings passed are valid only during the call.
void TaskManager::NotifyGetAddrInfoError(const std::string& host, int errcode, void* host_callback,
                                         int32_t task_type, uint64_t task_id, void* user_data) {
    HostCallbackScope scope;
    if (task_type == Task::E_TASK_HTTP_DNS_GET) {
        reinterpret_cast<tarvik_getaddrinfo_callback>(host_callback)(host.c_str(), nullptr,
                                                                     user_data, task_id, errcode);
    } else if (task_type == Task::E_TASK_AGW_HTTP_DNS_GET) {
        reinterpret_cast<tarvik_getaddrinfo_protocol_callback>(host_callback)(
            host.c_str(), nullptr, 0, 0, user_data, task_id, errcode);
    }
}

void TaskManager::NotifyGetAddrInfoListError(const std::vector<std::string>& hosts, int errcode,
                                             tarvik_getaddrinfo_callback host_callback,
                                             uint64_t task_id, void* user_data) {
    HostCallbackScope scope;
    // One call per entry, all with the same task id and code, so the host tells them apart by
    // name. An empty list makes no call.
    for (const std::string& host : hosts) {
        host_callback(host.c_str(), nullptr, user_data, task_id, errcode);
    }
}

void TaskManager::NotifyCommunicationError(uint64_t task_id, void* user_data, int errcode,
                                           tarvik_communication_callback host_callback) {
    HostCallbackScope scope;
    host_callback(nullptr, 0, task_id, user_data, errcode);
}

void TaskManager::DeliverHttpDNSResult(const std::vector<std::string>& hosts,
                                       const std::map<std::string, GSLBAddr>& host_addr_map,
                                       int errcode, void* host_callback, void* user_data,
                                       uint64_t task_id, int32_t task_type) {
    // A reference, not a copy: delivery allocates nothing.
    const std::string& host = hosts.empty() ? kNoHost : hosts.front();
    const GSLBAddr* addr = errcode == TARVIK_ERR_NO_ERRNO ? FindAddr(host_addr_map, host) : nullptr;
    if (addr == nullptr) {
        const int code = errcode != TARVIK_ERR_NO_ERRNO ? errcode : TARVIK_ERR_QUERY_NONE;
        NotifyGetAddrInfoError(host, code, host_callback, task_type, task_id, user_data);
        return;
    }
    HostCallbackScope scope;
    if (task_type == Task::E_TASK_HTTP_DNS_GET) {
        reinterpret_cast<tarvik_getaddrinfo_callback>(host_callback)(
            host.c_str(), addr->ip.c_str(), user_data, task_id, TARVIK_ERR_NO_ERRNO);
    } else if (task_type == Task::E_TASK_AGW_HTTP_DNS_GET) {
        reinterpret_cast<tarvik_getaddrinfo_protocol_callback>(host_callback)(
            host.c_str(), addr->ip.c_str(), addr->port, addr->protocol, user_data, task_id,
            TARVIK_ERR_NO_ERRNO);
    }
}

// Unlike the single lookup, an address found wins over errcode. With hosts a and b, an address for
// a only and a non-zero errcode, a is reported with its address and code 0, and b with a null
// address and errcode. Had errcode been 0, b would get TARVIK_ERR_QUERY_NONE.
void TaskManager::DeliverHttpDNSListResult(const std::vector<std::string>& hosts,
                                           const std::map<std::string, GSLBAddr>& host_addr_map,
                                           int errcode, tarvik_getaddrinfo_callback host_callback,
                                           void* user_data, uint64_t task_id) {
    HostCallbackScope scope;
    for (const std::string& host : hosts) {
        const GSLBAddr* addr = FindAddr(host_addr_map, host);
        if (addr != nullptr) {
            host_callback(host.c_str(), addr->ip.c_str(), user_data, task_id, TARVIK_ERR_NO_ERRNO);
        } else {
            const int code = errcode != TARVIK_ERR_NO_ERRNO ? errcode : TARVIK_ERR_QUERY_NONE;
            host_callback(host.c_str(), nullptr, user_data, task_id, code);
        }
    }
}

void TaskManager::DeliverCommunicationResult(tarvik_communication_callback host_callback,
                                             int errcode, void* user_data, uint64_t task_id,
                                             const std::vector<char>& recv_buf) {
    HostCallbackScope scope;
    if (errcode != TARVIK_ERR_NO_ERRNO || recv_buf.empty()) {
        // Success always comes with bytes; an empty one is told as such.
        const int code =
            errcode != TARVIK_ERR_NO_ERRNO ? errcode : TARVIK_ERR_COMMUNICATION_NO_DATA;
        host_callback(nullptr, 0, task_id, user_data, code);
        return;
    }
    // The bytes belong to the shared buffer held by the posted closure, so the host has to copy
    // whatever it wants to keep beyond this call.
    host_callback(recv_buf.data(), static_cast<int>(recv_buf.size()), task_id, user_data, errcode);
}

}  // namespace tarvik
