#ifndef TARVIK_HTTP_DNS_TASK_DNS_QUERY_H
#define TARVIK_HTTP_DNS_TASK_DNS_QUERY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_dns_task/gslb_addr.h"
#include "http_dns_task/query.h"

namespace tarvik {

class DNSParser;

// Resolves hosts through the system resolver, one DNSParser per host, all
// side by side; answers enter the address cache as protocol "any", port 0,
// source DNS, and each host gets the cache's best resolver address. Lives on
// g_worker_thread; its task creates it (std::shared_ptr), starts it once,
// cancels and releases it. The callback may cancel and release the query.
class DNSQuery : public Query {
  public:
    explicit DNSQuery(ThreadHelper* thread);
    ~DNSQuery() override;

    // 0 when at least one lookup runs and a result follows; 4203 when not
    // idle; 2000 for an empty host list or callback; otherwise the code of
    // the last lookup that could not start, and no result follows.
    // `host_protocol_map` is not read: every host is resolved for "any".
    int Start(const std::vector<std::string>& hosts,
              const std::map<std::string, int32_t>& host_protocol_map,
              QueryResultCallback cb) override;
    // Also stops every lookup in flight; no answer comes back.
    void Cancel() override;

  private:
    // An answer's handling ran out of memory: the query ends with
    // TARVIK_ERR_OUT_OF_MEMORY unless its result is out already.
    void OnOutOfMemory();
    void OnDNSResult(const std::string& host, const std::vector<std::string>& ipv4,
                     const std::vector<std::string>& ipv6, int errcode);
    void StopParsers();

    std::vector<std::shared_ptr<DNSParser>> m_parsers;
    int32_t m_done_count;
    std::vector<std::string> m_hosts;
    std::map<std::string, GSLBAddr> m_result;
    // Code of the most recent failure; 0 while there was none.
    int m_last_error;
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_DNS_QUERY_H
