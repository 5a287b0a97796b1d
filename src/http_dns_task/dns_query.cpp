#include "http_dns_task/dns_query.h"

#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/thread_helper.h"
#include "http_dns_task/host_ip_cache.h"
#include "network/dns_parser.h"
#include "tarvik_errcode.h"

namespace tarvik {

DNSQuery::DNSQuery(ThreadHelper* thread)
    : Query(thread), m_done_count(0), m_last_error(TARVIK_ERR_NO_ERRNO) {}

DNSQuery::~DNSQuery() {
    // A parser released with its lookup in flight would still deliver into
    // this query once it is gone; detach them all first.
    StopParsers();
}

int DNSQuery::Start(const std::vector<std::string>& hosts,
                    const std::map<std::string, int32_t>& host_protocol_map,
                    QueryResultCallback cb) {
    (void)host_protocol_map;
    if (m_state != E_QUERY_STATE_IDLE) {
        return TARVIK_ERR_QUERY_START_TWICE;
    }
    TARVIK_ASSERT(!hosts.empty(), "hosts=[%zu]", hosts.size());
    TARVIK_ASSERT_NO_FORMAT(cb);
    // Without a host no lookup would ever complete the query.
    if (hosts.empty() || !cb) {
        return TARVIK_ERR_PARAM_EMPTY;
    }
    m_hosts = hosts;
    m_result.clear();
    ReserveResult(m_hosts, std::move(cb));
    for (const std::string& host : m_hosts) {
        auto parser = std::make_shared<DNSParser>(m_thread);
        m_parsers.push_back(parser);
        int ret = parser->Resolve(
            host, [this](const std::string& answered, const std::vector<std::string>& ipv4,
                         const std::vector<std::string>& ipv6, int errcode) {
                if (CatchAllocFailure([&] { OnDNSResult(answered, ipv4, ipv6, errcode); }) !=
                    TARVIK_ERR_NO_ERRNO) {
                    OnOutOfMemory();
                }
            });
        if (ret != TARVIK_ERR_NO_ERRNO) {
            ++m_done_count;
            m_last_error = ret;
            m_parsers.pop_back();
        }
    }
    m_state = E_QUERY_STATE_STARTED;
    if (m_parsers.empty()) {
        DropResult();
        return m_last_error;
    }
    return TARVIK_ERR_NO_ERRNO;
}

void DNSQuery::Cancel() {
    if (!CancelResult()) {
        return;
    }
    m_result.clear();
    StopParsers();
}

void DNSQuery::StopParsers() {
    for (const auto& parser : m_parsers) {
        parser->Cancel();
    }
    m_parsers.clear();
}

void DNSQuery::OnOutOfMemory() {
    if (m_state != E_QUERY_STATE_STARTED || !ResultPending()) {
        return;
    }
    StopParsers();
    m_result.clear();
    PostResult({}, TARVIK_ERR_OUT_OF_MEMORY);
}

void DNSQuery::OnDNSResult(const std::string& host, const std::vector<std::string>& ipv4,
                           const std::vector<std::string>& ipv6, int errcode) {
    if (m_state != E_QUERY_STATE_STARTED) {
        return;
    }
    ++m_done_count;
    if (errcode != TARVIK_ERR_NO_ERRNO) {
        m_last_error = errcode;
    } else if (ipv4.empty() && ipv6.empty()) {
        m_last_error = TARVIK_ERR_DNS_IP_LIST_EMPTY;
    } else {
        std::vector<GSLBAddr> addrs;
        addrs.reserve(ipv4.size() + ipv6.size());
        for (const std::string& ip : ipv4) {
            addrs.emplace_back(ip, GSLBAddr::E_IP_PROTOCOL_ANY, 0);
        }
        for (const std::string& ip : ipv6) {
            addrs.emplace_back(ip, GSLBAddr::E_IP_PROTOCOL_ANY, 0);
        }
        HostIPCache::Update(host, addrs, HostIPCache::E_IP_SOURCE_DNS);
        GSLBAddr best =
            HostIPCache::GetAddr(host, GSLBAddr::E_IP_PROTOCOL_ANY, HostIPCache::E_IP_SOURCE_DNS);
        if (best.ip.empty()) {
            // Every address of the answer is held under a GSLB source.
            m_last_error = TARVIK_ERR_DNS_IP_LIST_EMPTY;
        } else {
            m_result[host] = best;
        }
    }
    if (m_done_count < static_cast<int32_t>(m_hosts.size())) {
        return;
    }
    // The parser whose message runs now is among them; its message owns
    // what it delivered, so releasing it here is safe.
    std::vector<std::shared_ptr<DNSParser>> done;
    done.swap(m_parsers);
    bool all = true;
    for (const std::string& h : m_hosts) {
        if (m_result.find(h) == m_result.end()) {
            all = false;
            break;
        }
    }
    int code = TARVIK_ERR_NO_ERRNO;
    if (!all) {
        code = m_last_error != TARVIK_ERR_NO_ERRNO ? m_last_error : TARVIK_ERR_DNS_IP_LIST_EMPTY;
    }
    PostResult(std::move(m_result), code);
}

}  // namespace tarvik
