#include "http_dns_task/query.h"

#include <memory>
#include <utility>

#include "common/assert_log.h"

namespace tarvik {

namespace {

// The result of one query, made at its start and filled in at its end; it
// never reaches back into the query, which its callback may release.
class QueryResultMsg : public ThreadHelper::Msg {
  public:
    QueryResultMsg(const std::vector<std::string>& hosts, QueryResultCallback cb)
        : m_hosts(hosts), m_cb(std::move(cb)) {}
    void Run() override { Query::DeliverResult(m_hosts, m_host_addr_map, m_errcode, m_cb); }

    std::vector<std::string> m_hosts;
    std::map<std::string, GSLBAddr> m_host_addr_map;
    int m_errcode = 0;
    QueryResultCallback m_cb;
};

}  // namespace

Query::Query(ThreadHelper* thread) : m_thread(thread), m_state(E_QUERY_STATE_IDLE), m_msg_id(-1) {
    TARVIK_ASSERT_NO_FORMAT(thread != nullptr);
}

Query::~Query() = default;

void Query::DeliverResult(const std::vector<std::string>& hosts,
                          const std::map<std::string, GSLBAddr>& host_addr_map, int errcode,
                          const QueryResultCallback& cb) {
    if (cb) {
        cb(hosts, host_addr_map, errcode);
    }
}

void Query::ReserveResult(const std::vector<std::string>& hosts, QueryResultCallback cb) {
    m_result = ThreadHelper::Reserve(std::make_shared<QueryResultMsg>(hosts, std::move(cb)),
                                     __FILE__, __LINE__);
}

void Query::DropResult() {
    m_result = ThreadHelper::ReservedMsg();
}

void Query::PostResult(std::map<std::string, GSLBAddr>&& host_addr_map, int errcode) {
    auto* msg = m_result.As<QueryResultMsg>();
    if (msg == nullptr || m_thread == nullptr) {
        m_msg_id = -1;
        return;
    }
    msg->m_host_addr_map = std::move(host_addr_map);
    msg->m_errcode = errcode;
    m_msg_id = m_thread->PostReserved(&m_result);
}

bool Query::CancelResult() {
    if (m_state != E_QUERY_STATE_STARTED) {
        return false;
    }
    m_state = E_QUERY_STATE_CANCELLED;
    if (m_msg_id > 0 && m_thread != nullptr) {
        m_thread->Cancel(m_msg_id);
    }
    m_msg_id = -1;
    DropResult();
    return true;
}

}  // namespace tarvik
