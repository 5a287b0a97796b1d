#ifndef TARVIK_HTTP_DNS_TASK_HTTP_QUERY_H
#define TARVIK_HTTP_DNS_TASK_HTTP_QUERY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_dns_task/gslb_addr.h"
#include "http_dns_task/query.h"

namespace tarvik {

class GSLBParser;
class HttpClient;

// Resolves hosts by asking a GSLB server over HTTP/1.1: GET for one host,
// POST pack for several, always to port 80. Each attempt takes a new finder
// and a new HttpClient; a connect time-out (3503) or a stream that ended
// early (5206) leads to a further attempt, three in all. Answers enter the
// address cache under the query's source type before the result is posted.
// Lives on g_worker_thread; its task creates it (std::shared_ptr), starts it
// once, cancels and releases it. The callback may cancel and release the
// query.
class HttpQuery : public Query {
  public:
    static constexpr int32_t kMaxAttempts = 3;
    // The connect time-out of an attempt is this many milliseconds times
    // the attempts left: 9999, 6666, 3333.
    static constexpr int64_t kConnectTimeoutStepMs = 3333;
    static constexpr int32_t kGslbServerPort = 80;
    // The largest answer body taken from a GSLB server. A useful answer
    // stays far below it ("data" is at most 65535 characters), while the
    // JSON reader needs about 100 bytes of memory per byte it reads.
    static constexpr int32_t kMaxAnswerBytes = 128 * 1024;

    explicit HttpQuery(ThreadHelper* thread);
    ~HttpQuery() override;

    // 1 (source GSLB_STATIC) or 2 (source GSLB_AGW); other values change
    // nothing. Call before Start.
    void SetVersion(uint32_t version);

    // 0 when the request is under way and one result follows; otherwise no
    // result follows: 4203 when not idle, 2000 for an empty host list or
    // callback, 2003 for a host too long for the query path, 3101, or the
    // code of HttpClient::Get/Post (UV_EINVAL for an empty server address).
    int Start(const std::vector<std::string>& hosts,
              const std::map<std::string, int32_t>& host_protocol_map,
              QueryResultCallback cb) override;
    void Cancel() override;

    // Reads an answer body into host -> addresses.
    int ParseResponse(const std::string& text, const std::vector<std::string>& hosts,
                      std::map<std::string, std::vector<GSLBAddr>>* host_addr_list_map);

#ifdef MORV_TEST_SEAMS
    // Replaces kConnectTimeoutStepMs for attempts started afterwards; 0 or
    // below restores it.
    static void SetConnectTimeoutStepForTest(int64_t step_ms);
    // The connect time-out of each attempt of this query, in order.
    const std::vector<int64_t>& AttemptTimeoutsForTest() const {
        return m_attempt_timeouts;
    }
#endif

  private:
    // One attempt with a new finder and a new HttpClient: 0 or the code of a
    // request that could not start.
    int StartAttempt();
    void OnResponse(const std::vector<char>& data, int errcode, int stage);
    // The answer's handling ran out of memory: the query ends with
    // TARVIK_ERR_OUT_OF_MEMORY unless its result is out already.
    void OnOutOfMemory();
    void ReportServer(int errcode, int stage);
    void ReleaseParser();
    void ReleaseClient();

    std::vector<std::string> m_hosts;
    std::map<std::string, int32_t> m_host_protocol_map;
    GSLBAddr m_gslb_addr;
    std::shared_ptr<GSLBParser> m_gslb_parser;
    std::shared_ptr<HttpClient> m_http_client;
    int32_t m_retry_count;
    uint32_t m_version;
    int32_t m_source_type;
#ifdef MORV_TEST_SEAMS
    std::vector<int64_t> m_attempt_timeouts;
#endif
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_HTTP_QUERY_H
