#include "http_dns_task/cache_query.h"

#include <utility>

#include "common/assert_log.h"
#include "http_dns_task/host_ip_cache.h"
#include "tarvik_errcode.h"

namespace tarvik {

CacheQuery::CacheQuery(ThreadHelper* thread)
    : Query(thread), m_source_type(HostIPCache::E_IP_SOURCE_ALL) {}

CacheQuery::~CacheQuery() = default;

void CacheQuery::SetSourceType(int32_t source_mask) {
    TARVIK_ASSERT(source_mask >= 0 && source_mask <= HostIPCache::E_IP_SOURCE_ALL,
                  "source_mask=[%d]", source_mask);
    m_source_type = source_mask;
}

int CacheQuery::Start(const std::vector<std::string>& hosts,
                      const std::map<std::string, int32_t>& host_protocol_map,
                      QueryResultCallback cb) {
    if (m_state != E_QUERY_STATE_IDLE) {
        return TARVIK_ERR_QUERY_START_TWICE;
    }
    TARVIK_ASSERT_NO_FORMAT(static_cast<bool>(cb));
    if (!cb) {
        // A result nobody can receive: refuse rather than post it.
        return TARVIK_ERR_PARAM_EMPTY;
    }
    TARVIK_ASSERT(!hosts.empty(), "hosts=[%zu]", hosts.size());
    ReserveResult(hosts, std::move(cb));

    std::map<std::string, GSLBAddr> host_addr_map;
    size_t answered = 0;
    for (const std::string& host : hosts) {
        auto protocol_it = host_protocol_map.find(host);
        TARVIK_ASSERT(protocol_it != host_protocol_map.end(), "host=[%s]", host.c_str());
        if (protocol_it == host_protocol_map.end()) {
            continue;
        }
        GSLBAddr addr = HostIPCache::GetAddr(host, protocol_it->second, m_source_type);
        if (addr.ip.empty()) {
            continue;
        }
        host_addr_map[host] = std::move(addr);
        ++answered;
    }

    m_state = E_QUERY_STATE_STARTED;

    // Counted per position of `hosts`, so the code stays 0 exactly when
    // every host has an entry.
    int errcode = TARVIK_ERR_NO_ERRNO;
    if (answered == 0 && !hosts.empty()) {
        errcode = TARVIK_ERR_QUERY_NONE;
    } else if (answered < hosts.size()) {
        errcode = TARVIK_ERR_QUERY_PARTIAL;
    }
    PostResult(std::move(host_addr_map), errcode);
    return TARVIK_ERR_NO_ERRNO;
}

void CacheQuery::Cancel() {
    CancelResult();
}

}  // namespace tarvik
