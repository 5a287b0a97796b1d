// The resolution task: answers address literals itself and asks the cache,
// the GSLB servers and (for "any") the system resolver for the rest.
#ifndef TARVIK_HTTP_DNS_TASK_HTTP_DNS_TASK_H
#define TARVIK_HTTP_DNS_TASK_HTTP_DNS_TASK_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"
#include "task_manager/task.h"

namespace tarvik {

class CacheQuery;
class DNSQuery;
class HttpQuery;

// (task id, requested hosts, host -> address, code). Code 0 exactly when
// every requested host has an entry; otherwise the map may be partial.
using HttpDNSResultCallback =
    std::function<void(uint64_t task_id, const std::vector<std::string>& hosts,
                       const std::map<std::string, GSLBAddr>& host_addr_map, int errcode)>;

// Lives on g_worker_thread. Created and deleted by the task registry, which
// calls Cancel before deleting it. Its result callback runs from a message
// the task posted to the worker thread, holding its own copies, so the
// callback may cancel and delete the task.
class HttpDNSTask : public Task {
  public:
    enum ENUM_HTTP_DNS_STATE : int32_t {
        E_HTTP_DNS_STATE_NONE = 0,
        E_HTTP_DNS_STATE_INITED = 1,
        E_HTTP_DNS_STATE_CACHE_QUERY = 2,
        E_HTTP_DNS_STATE_HTTP_QUERY = 3,
        E_HTTP_DNS_STATE_DNS_QUERY = 4,
        E_HTTP_DNS_STATE_FINISH = 5,
        E_HTTP_DNS_STATE_CANCELLED = 6,
    };

    // host_protocol_map: each requested host (never empty) and its protocol
    // flag. user_data and host_callback are the host application's, kept
    // unchanged for the registry.
    HttpDNSTask(const TaskParam* param, uint64_t task_id,
                const std::map<std::string, int32_t>& host_protocol_map, void* user_data,
                void* host_callback);
    ~HttpDNSTask() override;

    bool Init() override;
    void Cancel() override;
    int Start() override;

    int32_t GetState() const { return m_task_state; }

    // A host is a name when one of its bytes, taken as signed, is above '9'.
    static bool IsDomainName(const std::string& host);

    // Set by the registry after Init and before Start.
    HttpDNSResultCallback m_result_callback;
    void* const m_user_data;
    void* const m_host_callback;

  private:
    void Process(const std::vector<std::string>& retain_hosts,
                 const std::map<std::string, GSLBAddr>& host_addr_map, int errcode);
    void OnQueryResult(const std::vector<std::string>& hosts,
                       const std::map<std::string, GSLBAddr>& host_addr_map, int errcode);
    // Posts the reserved result with the answers gathered; allocates nothing.
    void Finish(int errcode);
    void StopQueries();
    // Runs one step driven by a query's result; running out of memory in it
    // ends the task with TARVIK_ERR_OUT_OF_MEMORY.
    template <typename Step>
    void RunStep(Step step);
    bool IsGslbOnlyType() const;

    ThreadHelper* m_thread;
    int32_t m_task_state = E_HTTP_DNS_STATE_NONE;
    std::shared_ptr<CacheQuery> m_cache_query;
    std::shared_ptr<DNSQuery> m_dns_query;
    std::shared_ptr<HttpQuery> m_http_query;
    std::vector<std::string> m_query_hosts;
    std::map<std::string, int32_t> m_query_host_protocol_map;
    std::map<std::string, GSLBAddr> m_host_addr_map;
    // The result message, reserved by Start and posted by Finish.
    ThreadHelper::ReservedMsg m_result;
    int64_t m_msg_id = -1;
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_HTTP_DNS_TASK_H
