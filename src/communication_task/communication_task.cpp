#include "communication_task/communication_task.h"

#include <ctime>
#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/thread_helper.h"
#include "http_dns_task/cache_query.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/http_query.h"
#include "network/http_client.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

// A gateway that does not take the connection within this time fails the task.
constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int32_t kGslbVersionAgw = 2;

// Shared by all tasks and read when a client is created, so a change reaches later attempts, not
// one already under way.
int64_t g_connect_timeout_ms = kConnectTimeoutMs;

// The task's one result, reserved at its start with the callback and the
// id; Finish puts in the answer (shared, never copied) and posts it. Taking
// NoBytes here also makes sure its one allocation is behind us.
class CommunicationResultMsg : public ThreadHelper::Msg {
  public:
    CommunicationResultMsg(CommunicationResultCallback cb, uint64_t task_id)
        : m_cb(std::move(cb)), m_task_id(task_id), m_data(NoBytes()) {}
    void Run() override { m_cb(m_task_id, m_data, m_errcode); }

    CommunicationResultCallback m_cb;
    uint64_t m_task_id;
    SharedBytes m_data;
    int m_errcode = 0;
};

// Stops a query that may still have a result pending and lets it go.
template <typename Q>
void Drop(std::shared_ptr<Q>* query) {
    // A null pointer is passed over, so this can run in any state and more than once.
    if (*query) {
        (*query)->Cancel();
        query->reset();
    }
}

// Attempts used up: the task ends with the error of the attempt before.
int CodeToCarry(int r, int previous) {
    // Example: three HTTP DNS queries report code X. The fourth start finds the counter at 0 and
    // returns NO_RETRY, and X is what gets delivered.
    return r == TARVIK_ERR_COMMUNICATION_NO_RETRY ? previous : r;
}

}  // namespace

#ifdef MORV_TEST_SEAMS
// Zero or a negative value restores the default of 10000 ms. The setting outlives the task, so a
// test that changed it has to restore it.
void CommunicationTask::SetConnectTimeoutForTest(int64_t timeout_ms) {
    g_connect_timeout_ms = timeout_ms > 0 ? timeout_ms : kConnectTimeoutMs;
}
#endif

CommunicationTask::CommunicationTask(const TaskParam* param, uint64_t task_id,
                                     const CommunicationParam& communication_param,
                                     SharedBytes data, void* user_data,
                                     tarvik_communication_callback host_callback)
    : Task(param, task_id),
      m_user_data(user_data),
      m_host_callback(host_callback),
      m_thread(&g_worker_thread),
      m_communication_param(communication_param),
      m_communication_data(std::move(data)) {
    TARVIK_ASSERT_NO_FORMAT(m_communication_data && !m_communication_data->empty());
}

CommunicationTask::~CommunicationTask() {
    // The registry cancels first; this only guards a task deleted without
    // it, so that no pending result leads into freed memory.
    if (m_msg_id > 0) {
        m_thread->Cancel(m_msg_id);
    }
    // The query and client callbacks hold a raw `this`, so they have to be stopped before the
    // members go.
    StopWork();
}

std::string CommunicationTask::ChannelTypeToString(AGWChannelType type) {
    switch (type) {
        case E_CHANNEL_TYPE_HTTP_UDEF:
            return "http-udef";
        case E_CHANNEL_TYPE_HTTP_JSON:
            return "http-json";
        default:
            return std::string();
    }
}

// Works from NONE alone; a repeated call returns false and changes nothing. Cancel ignores a task
// in NONE, so Init still succeeds after it.
bool CommunicationTask::Init() {
    if (m_task_state != E_COMMUNICATION_STATE_NONE) {
        return false;
    }
    m_task_state = E_COMMUNICATION_STATE_INITED;
    return true;
}

int CommunicationTask::Start() {
    if (m_task_state != E_COMMUNICATION_STATE_INITED) {
        return TARVIK_ERR_TASK_NOT_INITIAL;
    }
#ifdef MORV_TEST_SEAMS
    AllocFaultPointForTest(E_ALLOC_FAULT_COMMUNICATION_START);
#endif
    // Here a failure is still the start's own; at the end of a step it
    // could no longer be reported.
    if (m_result_callback) {
        m_result = ThreadHelper::Reserve(
            std::make_shared<CommunicationResultMsg>(m_result_callback, m_task_id), __FILE__,
            __LINE__);
    }
    m_task_state = E_COMMUNICATION_STATE_AGW_CACHE;
    Process(GetConnectHost(), GSLBAddr(), nullptr, TARVIK_ERR_NO_ERRNO);
    return TARVIK_ERR_NO_ERRNO;
}

// A step that cannot start calls Process again at once, in the next state or in the same one. The
// recursion is bounded because each start of an HTTP DNS query or a POST lowers its counter. NONE,
// INITED and CANCELLED fall to the default and do nothing.
void CommunicationTask::Process(const std::string& query_host, const GSLBAddr& addr,
                                const SharedBytes& data, int errcode) {
    int r = TARVIK_ERR_NO_ERRNO;
    switch (m_task_state) {
        case E_COMMUNICATION_STATE_AGW_CACHE:
            r = StartCacheQuery(query_host);
            if (r != TARVIK_ERR_NO_ERRNO) {
                m_task_state = E_COMMUNICATION_STATE_AGW_HTTP_DNS;
                Process(query_host, addr, data, CodeToCarry(r, errcode));
            }
            break;
        case E_COMMUNICATION_STATE_AGW_HTTP_DNS:
            r = StartHttpDNSQuery(query_host);
            if (r != TARVIK_ERR_NO_ERRNO) {
                // Three starts refused in a row take the counter from 3 to 0, so the third ends
                // the task with its own error. While the counter is above 0 the state stays, and
                // the call below tries again.
                if (m_http_dns_retry <= 0) {
                    m_task_state = E_COMMUNICATION_STATE_FINISH;
                }
                Process(query_host, addr, data, CodeToCarry(r, errcode));
            }
            break;
        case E_COMMUNICATION_STATE_COMMUNICATE:
            r = Communicate(addr);
            if (r != TARVIK_ERR_NO_ERRNO) {
                if (m_communicate_retry <= 0) {
                    m_task_state = E_COMMUNICATION_STATE_FINISH;
                }
                Process(query_host, addr, data, CodeToCarry(r, errcode));
            }
            break;
        case E_COMMUNICATION_STATE_FINISH:
            Finish(data, errcode);
            break;
        default:
            break;
    }
}

// The protocol map is keyed by the connect host and the list holds query_host. The two must be the
// same name, or CacheQuery finds no protocol and leaves the host unanswered.
int CommunicationTask::StartCacheQuery(const std::string& query_host) {
    const std::vector<std::string> hosts{query_host};
    const std::map<std::string, int32_t> protocols{
        {GetConnectHost(), GSLBAddr::E_IP_PROTOCOL_HTTP}};
    Drop(&m_cache_query);
    m_cache_query = std::make_shared<CacheQuery>(m_thread);
    m_cache_query->SetSourceType(HostIPCache::E_IP_SOURCE_GSLB_AGW);
    return m_cache_query->Start(hosts, protocols,
                                [this](const std::vector<std::string>& result_hosts,
                                       const std::map<std::string, GSLBAddr>& addrs, int code) {
                                    RunStep([&] { OnQueryResult(result_hosts, addrs, code); });
                                });
}

int CommunicationTask::StartHttpDNSQuery(const std::string& query_host) {
    if (m_http_dns_retry-- <= 0) {
        return TARVIK_ERR_COMMUNICATION_NO_RETRY;
    }
    const std::vector<std::string> hosts{query_host};
    const std::map<std::string, int32_t> protocols{
        {GetConnectHost(), GSLBAddr::E_IP_PROTOCOL_HTTP}};
    Drop(&m_http_query);
    m_http_query = std::make_shared<HttpQuery>(m_thread);
    m_http_query->SetVersion(kGslbVersionAgw);
    return m_http_query->Start(hosts, protocols,
                               [this](const std::vector<std::string>& result_hosts,
                                      const std::map<std::string, GSLBAddr>& addrs, int code) {
                                   RunStep([&] { OnQueryResult(result_hosts, addrs, code); });
                               });
}

// Each attempt gets a new client, and with it a full connect time-out. The old one is closed first
// so that it cannot report into the new attempt.
int CommunicationTask::Communicate(const GSLBAddr& addr) {
    if (m_communicate_retry-- <= 0) {
        return TARVIK_ERR_COMMUNICATION_NO_RETRY;
    }
#ifdef MORV_TEST_SEAMS
    AllocFaultPointForTest(E_ALLOC_FAULT_COMMUNICATE);
#endif
    if (m_http_client) {
        m_http_client->Close();
        m_http_client.reset();
    }
    m_http_client = std::make_shared<HttpClient>(m_thread);
    m_http_client->m_timeout = g_connect_timeout_ms;

    HttpRequest request;
    request.host = GetConnectHost();
    // Service "a", version "1" and name "b" give "a/1/b"; no leading slash is added here.
    request.path = m_communication_param.service + "/" + m_communication_param.interface_version +
                   "/" + m_communication_param.interface_name;
    request.keep_alive = true;
    request.headers["Channel"] = ChannelTypeToString(m_communication_param.channel_type);

    // Kept before the POST because OnHttpResponse books the outcome against this address. On a
    // retry `addr` refers to m_agw_addr itself, so the member must not be cleared before the call
    // below has used it.
    m_agw_addr = addr;
    // The answer comes shared, so that it reaches the registry uncopied.
    const HttpSharedResponseCallback on_response = [this](const SharedBytes& body, int code,
                                                          int stage) {
        RunStep([&] { OnHttpResponse(body, code, stage); });
    };
    const int r =
        m_http_client->Post(addr.ip, addr.port, request, m_communication_data, on_response);
    if (r != TARVIK_ERR_NO_ERRNO) {
        m_http_client.reset();
    }
    return r;
}

// The address is looked up under the first host the query reports, and an absent entry leaves
// `found` empty. Results that arrive in a state other than the two lookup states are ignored.
void CommunicationTask::OnQueryResult(const std::vector<std::string>& hosts,
                                      const std::map<std::string, GSLBAddr>& host_addr_map,
                                      int errcode) {
    const std::string query_host = hosts.empty() ? GetConnectHost() : hosts.front();
    GSLBAddr found;
    auto it = host_addr_map.find(query_host);
    if (it != host_addr_map.end()) {
        found = it->second;
    }
    // A code of 0 always comes with the address; a query that broke that
    // promise must not send a POST to an empty address.
    if (errcode == TARVIK_ERR_NO_ERRNO && found.ip.empty()) {
        errcode = TARVIK_ERR_QUERY_NONE;
    }
    switch (m_task_state) {
        case E_COMMUNICATION_STATE_AGW_CACHE:
            if (errcode == TARVIK_ERR_NO_ERRNO) {
                m_task_state = E_COMMUNICATION_STATE_COMMUNICATE;
                Process(query_host, found, nullptr, TARVIK_ERR_NO_ERRNO);
            } else {
                m_task_state = E_COMMUNICATION_STATE_AGW_HTTP_DNS;
                Process(query_host, GSLBAddr(), nullptr, errcode);
            }
            break;
        case E_COMMUNICATION_STATE_AGW_HTTP_DNS:
            if (errcode == TARVIK_ERR_NO_ERRNO) {
                m_task_state = E_COMMUNICATION_STATE_COMMUNICATE;
                Process(query_host, found, nullptr, TARVIK_ERR_NO_ERRNO);
            } else {
                // The GSLB server's own refusals end the task; asking again
                // would get the same answer.
                if (errcode >= TARVIK_ERR_GSLB_UNDEFINED && errcode <= TARVIK_ERR_GSLB_OVERLOAD) {
                    m_task_state = E_COMMUNICATION_STATE_FINISH;
                }
                // For other errors the state is still HTTP DNS, so this asks again. Once the
                // counter is used up, it finishes with this errcode.
                Process(query_host, GSLBAddr(), nullptr, errcode);
            }
            break;
        default:
            break;
    }
}

// Books the outcome against the address, then finishes or retries. A redirect changes neither
// count, and an error after connecting still counts as a success of the address.
void CommunicationTask::OnHttpResponse(const SharedBytes& body, int errcode, int stage) {
    if (m_task_state != E_COMMUNICATION_STATE_COMMUNICATE) {
        return;
    }
    if (stage == HttpClient::E_HTTP_STAGE_CONNECT) {
        HostIPCache::UpdateAddrProperty(m_agw_addr, 1, HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
    } else if (stage != HttpClient::E_HTTP_STAGE_REDIRECT) {
        // The connection stood: the address works, whatever came back.
        HostIPCache::UpdateAddrProperty(m_agw_addr, 1, HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
        HostIPCache::UpdateAddrProperty(m_agw_addr, static_cast<uint64_t>(std::time(nullptr)),
                                        HostIPCache::E_ADDR_PROPERTY_LAST_SUCCESS_TIME);
    }
    m_task_state = E_COMMUNICATION_STATE_FINISH;
    const std::string& host = GetConnectHost();
    if (errcode == TARVIK_ERR_NO_ERRNO) {
        if (body && !body->empty()) {
            Process(host, m_agw_addr, body, TARVIK_ERR_NO_ERRNO);
        } else {
            // An empty answer is an error even with code 0, because receivers are promised bytes
            // with success. It ends the task without using the attempts left.
            Process(host, m_agw_addr, nullptr, TARVIK_ERR_COMMUNICATION_NO_DATA);
        }
        return;
    }
    // A gateway that cannot be reached is not tried again; one that took
    // the connection gets the POST again while attempts are left.
    if (stage != HttpClient::E_HTTP_STAGE_CONNECT) {
        m_task_state = E_COMMUNICATION_STATE_COMMUNICATE;
    }
    Process(host, m_agw_addr, nullptr, errcode);
}

// The step runs before this returns, so the callers' lambdas may capture by reference. The members
// read after a failure are still there because Finish posts the result instead of calling the
// callback, which may delete the task.
template <typename Step>
void CommunicationTask::RunStep(Step step) {
    if (CatchAllocFailure(step) == TARVIK_ERR_NO_ERRNO) {
        return;
    }
    // A result already posted is the task's one result; a cancelled task
    // has none.
    if (m_msg_id > 0 || m_task_state == E_COMMUNICATION_STATE_CANCELLED) {
        return;
    }
    m_task_state = E_COMMUNICATION_STATE_FINISH;
    // Finish stops every query and the client first, so nothing of the
    // half-done step reports later.
    Finish(nullptr, TARVIK_ERR_OUT_OF_MEMORY);
}

void CommunicationTask::StopWork() {
    Drop(&m_cache_query);
    Drop(&m_http_query);
    if (m_http_client) {
        m_http_client->Close();
        m_http_client.reset();
    }
}

void CommunicationTask::Finish(const SharedBytes& data, int errcode) {
    StopWork();
    auto* msg = m_result.As<CommunicationResultMsg>();
    if (msg == nullptr) {
        return;
    }
    // Data travels with success only, shared rather than copied: the answer
    // may be as large as the client accepts.
    msg->m_data = errcode == TARVIK_ERR_NO_ERRNO && data ? data : NoBytes();
    msg->m_errcode = errcode;
    m_msg_id = m_thread->PostReserved(&m_result);
}

void CommunicationTask::Cancel() {
    if (m_task_state == E_COMMUNICATION_STATE_NONE ||
        m_task_state == E_COMMUNICATION_STATE_CANCELLED) {
        return;
    }
    m_task_state = E_COMMUNICATION_STATE_CANCELLED;
    if (m_msg_id > 0) {
        m_thread->Cancel(m_msg_id);
        m_msg_id = -1;
    }
    m_result = ThreadHelper::ReservedMsg();
    StopWork();
}

}  // namespace tarvik
