#include "http_dns_task/http_query.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/protocol_query_gslb.h"
#include "network/http_client.h"
#include "network/http_request.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

#ifdef MORV_TEST_SEAMS
std::atomic<int64_t> g_connect_timeout_step_ms(HttpQuery::kConnectTimeoutStepMs);
#endif

int64_t ConnectTimeoutStepMs() {
#ifdef MORV_TEST_SEAMS
    return g_connect_timeout_step_ms.load();
#else
    return HttpQuery::kConnectTimeoutStepMs;
#endif
}

bool Contains(const std::vector<std::string>& hosts, const std::string& host) {
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

HttpQuery::HttpQuery(ThreadHelper* thread)
    : Query(thread),
      m_retry_count(kMaxAttempts),
      m_version(1),
      m_source_type(HostIPCache::E_IP_SOURCE_GSLB_STATIC) {}

HttpQuery::~HttpQuery() {
    // Leave the finders' waiting set and close the connection even when the
    // owner did not cancel first.
    if (m_state == E_QUERY_STATE_STARTED) {
        // Inside a destructor this call resolves to HttpQuery's own Cancel. The releases below
        // then find empty pointers and do nothing.
        Cancel();
    }
    ReleaseClient();
    ReleaseParser();
}

// Version and source change together, because the source decides which cache lookups can later see
// the answers.
void HttpQuery::SetVersion(uint32_t version) {
    if (version == 1) {
        m_version = 1;
        m_source_type = HostIPCache::E_IP_SOURCE_GSLB_STATIC;
    } else if (version == 2) {
        m_version = 2;
        m_source_type = HostIPCache::E_IP_SOURCE_GSLB_AGW;
    }
}

int HttpQuery::Start(const std::vector<std::string>& hosts,
                     const std::map<std::string, int32_t>& host_protocol_map,
                     QueryResultCallback cb) {
    if (m_state != E_QUERY_STATE_IDLE) {
        return TARVIK_ERR_QUERY_START_TWICE;
    }
    TARVIK_ASSERT(!hosts.empty(), "hosts=[%zu]", hosts.size());
    TARVIK_ASSERT_NO_FORMAT(cb);
    if (hosts.empty() || !cb) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    m_hosts = hosts;
    m_host_protocol_map = host_protocol_map;
    ReserveResult(m_hosts, std::move(cb));
    const int ret = StartAttempt();
    if (ret != TARVIK_ERR_NO_ERRNO) {
        DropResult();
    }
    return ret;
}

int HttpQuery::StartAttempt() {
    ReleaseParser();
    m_gslb_parser = std::make_shared<GSLBParser>(m_thread);
    m_gslb_parser->Start();
    m_gslb_addr = m_gslb_parser->GetGSLBAddr();

    m_state = E_QUERY_STATE_STARTED;

    ReleaseClient();
    m_http_client = std::make_shared<HttpClient>(m_thread);
    m_http_client->m_timeout = m_retry_count * ConnectTimeoutStepMs();
    m_http_client->SetMaxBodyBytes(kMaxAnswerBytes);
#ifdef MORV_TEST_SEAMS
    m_attempt_timeouts.push_back(m_http_client->m_timeout);
#endif

    HttpRequest request;
    request.host = g_gslb_host;
    HttpResponseCallback on_response = [this](const std::vector<char>& data, int err, int stage) {
        if (CatchAllocFailure([&] { OnResponse(data, err, stage); }) != TARVIK_ERR_NO_ERRNO) {
            OnOutOfMemory();
        }
    };
    int ret;
    if (m_hosts.size() == 1) {
        ret = ProtocolQueryGSLB::BuildQueryPath(m_hosts.front(), m_version, &request.path);
        if (ret == TARVIK_ERR_NO_ERRNO) {
            ret = m_http_client->Get(m_gslb_addr.ip, kGslbServerPort, request, std::vector<char>(),
                                     on_response);
        }
    } else {
        std::string pack;
        ret = ProtocolQueryGSLB::BuildQueryPack(m_hosts, &pack);
        if (ret == TARVIK_ERR_NO_ERRNO) {
            ret = m_http_client->Post(m_gslb_addr.ip, kGslbServerPort, request,
                                      std::vector<char>(pack.begin(), pack.end()), on_response);
        }
    }
    if (ret != TARVIK_ERR_NO_ERRNO) {
        ReleaseClient();
        return ret;
    }
    return TARVIK_ERR_NO_ERRNO;
}

void HttpQuery::Cancel() {
    if (!CancelResult()) {
        return;
    }
    ReleaseClient();
    ReleaseParser();
}

void HttpQuery::ReleaseParser() {
    if (m_gslb_parser) {
        m_gslb_parser->Cancel();
        m_gslb_parser.reset();
    }
}

void HttpQuery::ReleaseClient() {
    if (m_http_client) {
        m_http_client->Close();
        m_http_client.reset();
    }
}

void HttpQuery::OnOutOfMemory() {
    if (m_state != E_QUERY_STATE_STARTED || !ResultPending()) {
        return;
    }
    ReleaseClient();
    ReleaseParser();
    PostResult({}, TARVIK_ERR_OUT_OF_MEMORY);
}

// Rates whether the server could be reached, not whether its answer was good: an error after the
// connect stage, such as a stream cut short, still counts as a success. A server with no successes
// is dropped from the cache at its fourth failure, since 4 - 0 exceeds 3.
void HttpQuery::ReportServer(int errcode, int stage) {
    if (errcode != TARVIK_ERR_NO_ERRNO && stage == HttpClient::E_HTTP_STAGE_CONNECT) {
        HostIPCache::UpdateAddrProperty(m_gslb_addr, 1, HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
        return;
    }
    // The request re-issued for a redirect never reached a server.
    if (stage == HttpClient::E_HTTP_STAGE_REDIRECT) {
        return;
    }
    HostIPCache::UpdateAddrProperty(m_gslb_addr, 1, HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
    HostIPCache::UpdateAddrProperty(m_gslb_addr, static_cast<uint64_t>(time(nullptr)),
                                    HostIPCache::E_ADDR_PROPERTY_LAST_SUCCESS_TIME);
}

void HttpQuery::OnResponse(const std::vector<char>& data, int errcode, int stage) {
    if (m_state != E_QUERY_STATE_STARTED) {
        return;
    }
    ReportServer(errcode, stage);

    int code = errcode;
    std::map<std::string, std::vector<GSLBAddr>> lists;
    if (errcode == TARVIK_ERR_NO_ERRNO) {
        code = ParseResponse(std::string(data.begin(), data.end()), m_hosts, &lists);
    }
    std::map<std::string, GSLBAddr> result;
    // The readers keep only numeric address texts, so every list is ready
    // for the cache as it is.
    for (const auto& entry : lists) {
        const std::string& host = entry.first;
        const std::vector<GSLBAddr>& addrs = entry.second;
        if (host.empty() || addrs.empty()) {
            continue;
        }
        HostIPCache::Update(host, addrs, m_source_type);
        if (!Contains(m_hosts, host)) {
            continue;
        }
        auto protocol = m_host_protocol_map.find(host);
        if (protocol == m_host_protocol_map.end()) {
            continue;
        }
        GSLBAddr best = HostIPCache::GetAddr(host, protocol->second, m_source_type);
        if (!best.ip.empty()) {
            result[host] = best;
        }
    }
    if (code == TARVIK_ERR_NO_ERRNO) {
        size_t answered = 0;
        for (const std::string& host : m_hosts) {
            if (result.count(host) != 0) {
                ++answered;
            }
        }
        if (answered < m_hosts.size()) {
            code = answered > 0 ? TARVIK_ERR_QUERY_PARTIAL : TARVIK_ERR_QUERY_NONE;
        }
    }
    if (code == TARVIK_ERR_TIMER_TIMEOUT || code == TARVIK_ERR_TCP_RECV_NO_DATA) {
        --m_retry_count;
        if (m_retry_count > 0) {
            // The same query, so the result reserved by Start stays its one.
            int ret = StartAttempt();
            if (ret == TARVIK_ERR_NO_ERRNO) {
                return;
            }
            code = ret;
        }
    }
    PostResult(std::move(result), code);
}

// Reads hosts only for its size. A single answer is filed under the name it carries, so one that
// names a different host returns 0 here and ends as TARVIK_ERR_QUERY_NONE in OnResponse.
int HttpQuery::ParseResponse(const std::string& text, const std::vector<std::string>& hosts,
                             std::map<std::string, std::vector<GSLBAddr>>* host_addr_list_map) {
    if (hosts.size() == 1) {
        GSLBSingleHostResponse response;
        int ret = ProtocolQueryGSLB::ParseSingleHost(text, &response);
        if (ret != TARVIK_ERR_NO_ERRNO) {
            return ret;
        }
        if (response.ips.empty()) {
            return TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY;
        }
        (*host_addr_list_map)[response.host] = std::move(response.ips);
        return TARVIK_ERR_NO_ERRNO;
    }
    GSLBMultiHostResponse response;
    int ret = ProtocolQueryGSLB::ParseMultiHost(text, &response);
    if (ret != TARVIK_ERR_NO_ERRNO) {
        return ret;
    }
    *host_addr_list_map = std::move(response.host_ips);
    // Compares counts, not names, after the lists are handed over. Two hosts asked and two listed
    // pass even if one name differs; OnResponse then finds one answer and reports
    // TARVIK_ERR_QUERY_PARTIAL.
    if (host_addr_list_map->size() != hosts.size()) {
        return TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE;
    }
    return TARVIK_ERR_NO_ERRNO;
}

#ifdef MORV_TEST_SEAMS
void HttpQuery::SetConnectTimeoutStepForTest(int64_t step_ms) {
    g_connect_timeout_step_ms = step_ms > 0 ? step_ms : kConnectTimeoutStepMs;
}
#endif

}  // namespace tarvik
