// The gateway communication task: finds the access gateway's address and
// delivers one payload to it in an HTTP POST.
#ifndef TARVIK_COMMUNICATION_TASK_COMMUNICATION_TASK_H
#define TARVIK_COMMUNICATION_TASK_COMMUNICATION_TASK_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/shared_bytes.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"
#include "tarvik.h"
#include "task_manager/task.h"

namespace tarvik {

class CacheQuery;
class HttpClient;
class HttpQuery;

// The kind of payload, sent as the value of the "Channel" header line.
enum AGWChannelType : int32_t {
    E_CHANNEL_TYPE_UNKNOWN = 0,
    E_CHANNEL_TYPE_HTTP_UDEF = 1,
    E_CHANNEL_TYPE_HTTP_JSON = 2,
};

// The task's copy of the host's gateway parameters.
struct CommunicationParam {
    std::string service;
    std::string interface_name;
    std::string interface_version;
    AGWChannelType channel_type = E_CHANNEL_TYPE_UNKNOWN;
};

// (task id, answer bytes, code): code 0 comes with a non-empty answer, any
// other code with an empty one. The answer is shared, never null: a
// receiver that keeps it past the call needs no copy.
using CommunicationResultCallback =
    std::function<void(uint64_t task_id, const SharedBytes& data, int errcode)>;

// Lives on g_worker_thread. Created and deleted by the task registry, which
// calls Cancel before deleting it. Its result callback runs from a message
// the task posted, holding its own copies, so the callback may cancel and
// delete the task.
class CommunicationTask : public Task {
  public:
    enum ENUM_COMMUNICATION_STATE : int32_t {
        E_COMMUNICATION_STATE_NONE = 0,
        E_COMMUNICATION_STATE_INITED = 1,
        E_COMMUNICATION_STATE_AGW_CACHE = 2,
        E_COMMUNICATION_STATE_AGW_HTTP_DNS = 3,
        E_COMMUNICATION_STATE_COMMUNICATE = 4,
        E_COMMUNICATION_STATE_FINISH = 5,
        E_COMMUNICATION_STATE_CANCELLED = 6,
    };

    // The connect host of `param` is the gateway's host name; `data` is the
    // payload (at least one byte), shared with the export's copy and sent
    // from there.
    CommunicationTask(const TaskParam* param, uint64_t task_id,
                      const CommunicationParam& communication_param, SharedBytes data,
                      void* user_data, tarvik_communication_callback host_callback);
    ~CommunicationTask() override;

    bool Init() override;
    void Cancel() override;
    int Start() override;

    int32_t GetState() const { return m_task_state; }

    // "http-udef", "http-json", or empty for any other value.
    static std::string ChannelTypeToString(AGWChannelType type);

    // Set by the registry after Init and before Start.
    CommunicationResultCallback m_result_callback;
    void* const m_user_data;
    const tarvik_communication_callback m_host_callback;

#ifdef MORV_TEST_SEAMS
    // Shortens the gateway connect time-out for the tests of this task.
    static void SetConnectTimeoutForTest(int64_t timeout_ms);
#endif

  private:
    // `data` is the answer once there is one, else null.
    void Process(const std::string& query_host, const GSLBAddr& addr, const SharedBytes& data,
                 int errcode);
    int StartCacheQuery(const std::string& query_host);
    int StartHttpDNSQuery(const std::string& query_host);
    int Communicate(const GSLBAddr& addr);
    void OnQueryResult(const std::vector<std::string>& hosts,
                       const std::map<std::string, GSLBAddr>& host_addr_map, int errcode);
    void OnHttpResponse(const SharedBytes& body, int errcode, int stage);
    // Posts the reserved result; allocates nothing.
    void Finish(const SharedBytes& data, int errcode);
    void StopWork();
    // Runs one step driven by a query's or the client's result; running out
    // of memory in it ends the task with TARVIK_ERR_OUT_OF_MEMORY.
    template <typename Step>
    void RunStep(Step step);

    ThreadHelper* m_thread;
    int32_t m_task_state = E_COMMUNICATION_STATE_NONE;
    std::shared_ptr<CacheQuery> m_cache_query;
    std::shared_ptr<HttpQuery> m_http_query;
    std::shared_ptr<HttpClient> m_http_client;
    CommunicationParam m_communication_param;
    SharedBytes m_communication_data;
    GSLBAddr m_agw_addr;
    // The result message, reserved by Start and posted by Finish.
    ThreadHelper::ReservedMsg m_result;
    int64_t m_msg_id = -1;
    int32_t m_communicate_retry = 3;
    int32_t m_http_dns_retry = 3;
};

}  // namespace tarvik

#endif  // TARVIK_COMMUNICATION_TASK_COMMUNICATION_TASK_H
