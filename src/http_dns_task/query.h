// The base of the three query kinds (cache, GSLB over HTTP, system resolver).
#ifndef TARVIK_HTTP_DNS_TASK_QUERY_H
#define TARVIK_HTTP_DNS_TASK_QUERY_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"

namespace tarvik {

// The one result of a query: the hosts given to the start, in their order;
// an entry for each host that got a non-empty address and for no other; a
// code that is 0 exactly when every host has an entry.
using QueryResultCallback =
    std::function<void(const std::vector<std::string>& hosts,
                       const std::map<std::string, GSLBAddr>& host_addr_map, int errcode)>;

// Lives on m_thread (g_worker_thread): made, started, cancelled and
// destroyed there by its task, one query per step. The result always comes
// as a message posted to m_thread, never from inside Start; the owner
// withdraws it with Cancel, and must call Cancel before destroying a query
// whose result has not run. The callback may cancel and release its own
// query: the running message holds its own copies. The message is reserved
// by Start, so delivering the result never needs memory.
class Query {
  public:
    enum ENUM_QUERY_STATE {
        E_QUERY_STATE_IDLE = 0,     // a start is allowed
        E_QUERY_STATE_STARTED = 1,  // accepted; stays so after delivery
        E_QUERY_STATE_CANCELLED = 2,
    };

    explicit Query(ThreadHelper* thread);
    virtual ~Query();

    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // 0: the result follows later, exactly once, as a posted message.
    // Anything else: nothing started and the callback is never called;
    // 4203 when the state is not idle. The same when it throws
    // std::bad_alloc (the result is reserved here); the owner then cancels.
    virtual int Start(const std::vector<std::string>& hosts,
                      const std::map<std::string, int32_t>& host_protocol_map,
                      QueryResultCallback cb) = 0;
    // Only when started: withdraws a pending result and stops the kind's
    // work; a later start gives 4203. Does nothing in the other states.
    virtual void Cancel() = 0;

    int32_t GetState() const { return m_state; }

    // The body of the result message.
    static void DeliverResult(const std::vector<std::string>& hosts,
                              const std::map<std::string, GSLBAddr>& host_addr_map, int errcode,
                              const QueryResultCallback& cb);

  protected:
    // Reserves the result message with a copy of the start's hosts and the
    // callback; std::bad_alloc when it cannot. Called by Start before the
    // query is accepted.
    void ReserveResult(const std::vector<std::string>& hosts, QueryResultCallback cb);
    // Drops the reservation of a start that was refused after it.
    void DropResult();
    // Whether the reserved result is still to be posted.
    bool ResultPending() const { return !m_result.Empty(); }
    // Posts the reserved result with `host_addr_map` moved in and keeps the
    // message id; allocates nothing. Does nothing once posted. A refused
    // post (thread stopping) leaves no pending message.
    void PostResult(std::map<std::string, GSLBAddr>&& host_addr_map, int errcode);
    // The shared part of Cancel: false unless started; otherwise the state
    // becomes cancelled and a pending result is withdrawn.
    bool CancelResult();

    ThreadHelper* m_thread;
    int32_t m_state;
    int64_t m_msg_id;

  private:
    ThreadHelper::ReservedMsg m_result;
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_QUERY_H
