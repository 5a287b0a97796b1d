#include "http_dns_task/http_dns_task.h"

#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/thread_helper.h"
#include "http_dns_task/cache_query.h"
#include "http_dns_task/dns_query.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/http_query.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

// The task's one result, reserved at its start with the callback, the id and
// the requested hosts; Finish moves the answers in and posts it.
class HttpDNSResultMsg : public ThreadHelper::Msg {
  public:
    HttpDNSResultMsg(HttpDNSResultCallback cb, uint64_t task_id,
                     const std::vector<std::string>& hosts)
        : m_cb(std::move(cb)), m_task_id(task_id), m_hosts(hosts) {}
    void Run() override { m_cb(m_task_id, m_hosts, m_host_addr_map, m_errcode); }

    HttpDNSResultCallback m_cb;
    uint64_t m_task_id;
    std::vector<std::string> m_hosts;
    std::map<std::string, GSLBAddr> m_host_addr_map;
    int m_errcode = 0;
};

// Stops a query that may still have a result pending and lets it go.
template <typename Q>
void Drop(std::shared_ptr<Q>* query) {
    // Cancel comes before reset because reset gives up only this pointer: a query also held
    // elsewhere would live on and could still report. An empty pointer is left alone, so a second
    // call does nothing.
    if (*query) {
        (*query)->Cancel();
        query->reset();
    }
}

}  // namespace

// m_query_hosts repeats the map's keys as a list. Map keys are distinct, so no host occurs twice
// and Finish can compare its count of answers with the size of this list.
HttpDNSTask::HttpDNSTask(const TaskParam* param, uint64_t task_id,
                         const std::map<std::string, int32_t>& host_protocol_map, void* user_data,
                         void* host_callback)
    : Task(param, task_id),
      m_user_data(user_data),
      m_host_callback(host_callback),
      m_thread(&g_worker_thread),
      m_query_host_protocol_map(host_protocol_map) {
    TARVIK_ASSERT_NO_FORMAT(!host_protocol_map.empty());
    m_query_hosts.reserve(host_protocol_map.size());
    for (const auto& entry : host_protocol_map) {
        m_query_hosts.push_back(entry.first);  // std::map: ascending byte order
    }
}

HttpDNSTask::~HttpDNSTask() {
    // The registry cancels first; withdrawing again here only guards a task
    // deleted without it, so that no query result leads into freed memory.
    if (m_msg_id > 0) {
        m_thread->Cancel(m_msg_id);
    }
    StopQueries();
}

// Tasks of these two types take specific protocols only, ask with version 2 and never go on to the
// DNS query.
bool HttpDNSTask::IsGslbOnlyType() const {
    return m_task_type == E_TASK_AGW_HTTP_DNS_GET || m_task_type == E_TASK_AGW_HTTP_DNS_POST;
}

bool HttpDNSTask::IsDomainName(const std::string& host) {
    for (auto it = host.rbegin(); it != host.rend(); ++it) {
        if (static_cast<signed char>(*it) > '9') {
            return true;
        }
    }
    return false;
}

bool HttpDNSTask::Init() {
    if (m_task_state != E_HTTP_DNS_STATE_NONE) {
        return false;
    }
    // Set ahead of the checks, so a second Init returns false even when this one fails.
    m_task_state = E_HTTP_DNS_STATE_INITED;
    // An empty host would pass as an address literal and come back as an
    // empty address text; without hosts there is no one to answer for.
    if (m_query_host_protocol_map.empty()) {
        return false;
    }
    const bool any_type = m_task_type == E_TASK_HTTP_DNS_GET || m_task_type == E_TASK_HTTP_DNS_POST;
    for (const auto& entry : m_query_host_protocol_map) {
        const int32_t protocol = entry.second;
        if (entry.first.empty() || protocol < 0 || protocol > GSLBAddr::E_IP_PROTOCOL_ANY) {
            return false;
        }
        // Flag and task type must agree: E_IP_PROTOCOL_ANY needs one of the two types in any_type,
        // a specific protocol needs a GSLB-only type. One mismatched entry rejects the whole task.
        if (protocol == GSLBAddr::E_IP_PROTOCOL_ANY ? !any_type : !IsGslbOnlyType()) {
            return false;
        }
    }
    return true;
}

int HttpDNSTask::Start() {
    if (m_task_state != E_HTTP_DNS_STATE_INITED) {
        return TARVIK_ERR_TASK_NOT_INITIAL;
    }
#ifdef MORV_TEST_SEAMS
    AllocFaultPointForTest(E_ALLOC_FAULT_HTTP_DNS_START);
#endif
    // Here a failure is still the start's own; at the end of a step it
    // could no longer be reported.
    if (m_result_callback) {
        m_result = ThreadHelper::Reserve(
            std::make_shared<HttpDNSResultMsg>(m_result_callback, m_task_id, m_query_hosts),
            __FILE__, __LINE__);
    }
    std::vector<std::string> ask_hosts;
    std::map<std::string, GSLBAddr> literal_answers;
    for (const std::string& host : m_query_hosts) {
        if (IsDomainName(host)) {
            ask_hosts.push_back(host);
        } else {
            literal_answers[host] = GSLBAddr(host, m_query_host_protocol_map[host], 0);
        }
    }
    m_task_state = ask_hosts.empty() ? E_HTTP_DNS_STATE_FINISH : E_HTTP_DNS_STATE_CACHE_QUERY;
    Process(ask_hosts, literal_answers, TARVIK_ERR_NO_ERRNO);
    return TARVIK_ERR_NO_ERRNO;
}

void HttpDNSTask::Process(const std::vector<std::string>& retain_hosts,
                          const std::map<std::string, GSLBAddr>& host_addr_map, int errcode) {
    for (const auto& entry : host_addr_map) {
        // A query keeps to non-empty addresses; an empty one would reach
        // the host as an answer, so it counts as none.
        if (!entry.second.ip.empty()) {
            m_host_addr_map.emplace(entry.first, entry.second);
        }
    }
    QueryResultCallback on_result = [this](const std::vector<std::string>& hosts,
                                           const std::map<std::string, GSLBAddr>& addrs, int code) {
        RunStep([&] { OnQueryResult(hosts, addrs, code); });
    };
    int r = TARVIK_ERR_NO_ERRNO;
    switch (m_task_state) {
        case E_HTTP_DNS_STATE_CACHE_QUERY:
            Drop(&m_cache_query);
            m_cache_query = std::make_shared<CacheQuery>(m_thread);
            m_cache_query->SetSourceType(IsGslbOnlyType() ? HostIPCache::E_IP_SOURCE_GSLB_AGW
                                                          : HostIPCache::E_IP_SOURCE_GSLB_STATIC);
            r = m_cache_query->Start(retain_hosts, m_query_host_protocol_map, on_result);
            if (r != TARVIK_ERR_NO_ERRNO) {
                Drop(&m_cache_query);
                m_task_state = E_HTTP_DNS_STATE_HTTP_QUERY;
                Process(retain_hosts, host_addr_map, r);
            }
            break;
        case E_HTTP_DNS_STATE_HTTP_QUERY:
            Drop(&m_http_query);
            m_http_query = std::make_shared<HttpQuery>(m_thread);
            m_http_query->SetVersion(IsGslbOnlyType() ? 2 : 1);
            r = m_http_query->Start(retain_hosts, m_query_host_protocol_map, on_result);
            if (r != TARVIK_ERR_NO_ERRNO) {
                Drop(&m_http_query);
                m_task_state =
                    IsGslbOnlyType() ? E_HTTP_DNS_STATE_FINISH : E_HTTP_DNS_STATE_DNS_QUERY;
                Process(retain_hosts, host_addr_map, r);
            }
            break;
        case E_HTTP_DNS_STATE_DNS_QUERY:
            Drop(&m_dns_query);
            m_dns_query = std::make_shared<DNSQuery>(m_thread);
            r = m_dns_query->Start(retain_hosts, m_query_host_protocol_map, on_result);
            if (r != TARVIK_ERR_NO_ERRNO) {
                Drop(&m_dns_query);
                m_task_state = E_HTTP_DNS_STATE_FINISH;
                Process(retain_hosts, host_addr_map, r);
            }
            break;
        case E_HTTP_DNS_STATE_FINISH:
            Finish(errcode);
            break;
        default:
            break;
    }
}

void HttpDNSTask::OnQueryResult(const std::vector<std::string>& hosts,
                                const std::map<std::string, GSLBAddr>& host_addr_map, int errcode) {
#ifdef MORV_TEST_SEAMS
    AllocFaultPointForTest(E_ALLOC_FAULT_HTTP_DNS_RESULT);
#endif
    // Uses the same test as the merge in Process: an empty address counts as no answer, so the
    // host is asked again in the next stage.
    std::vector<std::string> left;
    for (const std::string& host : hosts) {
        auto it = host_addr_map.find(host);
        if (it == host_addr_map.end() || it->second.ip.empty()) {
            left.push_back(host);
        }
    }
    switch (m_task_state) {
        case E_HTTP_DNS_STATE_CACHE_QUERY:
            Drop(&m_cache_query);
            m_task_state = left.empty() ? E_HTTP_DNS_STATE_FINISH : E_HTTP_DNS_STATE_HTTP_QUERY;
            break;
        case E_HTTP_DNS_STATE_HTTP_QUERY:
            Drop(&m_http_query);
            // || binds tighter than ?:, so either condition alone ends the task. Only a task of
            // another type with hosts left goes on to DNS.
            m_task_state = left.empty() || IsGslbOnlyType() ? E_HTTP_DNS_STATE_FINISH
                                                            : E_HTTP_DNS_STATE_DNS_QUERY;
            break;
        case E_HTTP_DNS_STATE_DNS_QUERY:
            Drop(&m_dns_query);
            m_task_state = E_HTTP_DNS_STATE_FINISH;
            break;
        // In another state, such as after Cancel, the result is dropped with its addresses.
        default:
            return;
    }
    Process(left, host_addr_map, errcode);
}

template <typename Step>
void HttpDNSTask::RunStep(Step step) {
    if (CatchAllocFailure(step) == TARVIK_ERR_NO_ERRNO) {
        return;
    }
    // A result already posted is the task's one result; a cancelled task
    // has none.
    if (m_msg_id > 0 || m_task_state == E_HTTP_DNS_STATE_CANCELLED) {
        return;
    }
    m_task_state = E_HTTP_DNS_STATE_FINISH;
    // Finish stops the running query first, so nothing of the half-done
    // step reports later.
    Finish(TARVIK_ERR_OUT_OF_MEMORY);
}

void HttpDNSTask::StopQueries() {
    Drop(&m_cache_query);
    Drop(&m_http_query);
    Drop(&m_dns_query);
}

void HttpDNSTask::Finish(int errcode) {
    StopQueries();
    auto* msg = m_result.As<HttpDNSResultMsg>();
    if (msg == nullptr) {
        return;
    }
    size_t answered = 0;
    for (const std::string& host : m_query_hosts) {
        answered += m_host_addr_map.count(host);
    }
    int code = errcode;
    if (answered == m_query_hosts.size()) {
        code = TARVIK_ERR_NO_ERRNO;
    } else if (code == TARVIK_ERR_NO_ERRNO) {
        // Never report success for a host without an address.
        code = answered == 0 ? TARVIK_ERR_QUERY_NONE : TARVIK_ERR_QUERY_PARTIAL;
    }
    // Moved, not copied: the task has no further use for its answers.
    msg->m_host_addr_map = std::move(m_host_addr_map);
    msg->m_errcode = code;
    m_msg_id = m_thread->PostReserved(&m_result);
}

void HttpDNSTask::Cancel() {
    if (m_task_state == E_HTTP_DNS_STATE_NONE || m_task_state == E_HTTP_DNS_STATE_CANCELLED) {
        return;
    }
    m_task_state = E_HTTP_DNS_STATE_CANCELLED;
    if (m_msg_id > 0) {
        m_thread->Cancel(m_msg_id);
        m_msg_id = -1;
    }
    m_result = ThreadHelper::ReservedMsg();
    StopQueries();
}

}  // namespace tarvik
