// The query that answers from the address cache alone.
#ifndef TARVIK_HTTP_DNS_TASK_CACHE_QUERY_H
#define TARVIK_HTTP_DNS_TASK_CACHE_QUERY_H

#include "http_dns_task/query.h"

namespace tarvik {

// Lives on g_worker_thread; its task creates it (held by std::shared_ptr),
// starts it once, cancels and releases it. Start reads the cache at once
// and only defers the delivery, so the result shows the cache as it was
// then. The callback may cancel and release the query.
class CacheQuery : public Query {
  public:
    explicit CacheQuery(ThreadHelper* thread);
    ~CacheQuery() override;

    // Source mask of the lookups (0 to 7, default all); set before Start.
    void SetSourceType(int32_t source_mask);

    // 0 and a posted result: code 0 (all hosts answered), 4201 (some) or
    // 4202 (none). Refused without a result: 4203 when not idle, 2000 for
    // an empty callback. A host without a protocol entry is left unanswered.
    int Start(const std::vector<std::string>& hosts,
              const std::map<std::string, int32_t>& host_protocol_map,
              QueryResultCallback cb) override;
    void Cancel() override;

  private:
    int32_t m_source_type;
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_CACHE_QUERY_H
