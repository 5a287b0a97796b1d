/*
 * Holds what the query kinds share: posting the one result to the thread as a message and
 * withdrawing it. PostResult keeps the message id for CancelResult, and the message calls a copy
 * of m_invoker, which the constructor sets to DeliverResult. CancelResult acts only in the started
 * state, which the code here never sets, so a derived Start must do it.
 */
#include "http_dns_task/query.h"

#include "common/assert_log.h"
#include "common/thread_helper.h"

namespace tarvik {

Query::Query(ThreadHelper* thread)
    : m_thread(thread),
      m_state(E_QUERY_STATE_IDLE),
      m_msg_id(-1),
      m_invoker(&Query::DeliverResult) {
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

void Query::PostResult(const std::vector<std::string>& hosts,
                       const std::map<std::string, GSLBAddr>& host_addr_map, int errcode,
                       const QueryResultCallback& cb) {
    if (m_thread == nullptr) {
        m_msg_id = -1;
        return;
    }
    // Copies taken now: the message must not reach back into the query,
    // which its callback may already have released.
    Invoker invoker = m_invoker;
    m_msg_id = m_thread->Post([invoker, hosts, host_addr_map, errcode,
                               cb]() { invoker(hosts, host_addr_map, errcode, cb); },
                              __FILE__, __LINE__);
}

bool Query::CancelResult() {
    if (m_state != E_QUERY_STATE_STARTED) {
        return false;
    }
    m_state = E_QUERY_STATE_CANCELLED;
    // Delivery does not reset the id, so it may name a message that has already run.
    if (m_msg_id > 0 && m_thread != nullptr) {
        m_thread->Cancel(m_msg_id);
    }
    m_msg_id = -1;
    return true;
}

}  // namespace tarvik
