// One lookup of a host name through the system resolver, on libuv's pool.
#ifndef TARVIK_NETWORK_DNS_PARSER_H
#define TARVIK_NETWORK_DNS_PARSER_H

#include <uv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/thread_helper.h"

namespace tarvik {

// (host asked for, IPv4 texts, IPv6 texts, code), each list in the order the
// resolver answered. The code is 0 whenever the resolver answered, also with
// both lists empty; otherwise it is the resolver's negative libuv code.
using DNSParserCallback =
    std::function<void(const std::string& host, const std::vector<std::string>& ipv4,
                       const std::vector<std::string>& ipv6, int code)>;

// Lives on the loop thread of the ThreadHelper given to the constructor:
// created, started, cancelled and destroyed there; only the resolver call
// runs on libuv's pool. Owners (DNSQuery, GSLBParser) hold it by shared_ptr.
// The one result is posted to that ThreadHelper, so the callback may Cancel()
// and release the parser. Cancel() withdraws a lookup or a queued result;
// the owner's callback never runs after it.
class DNSParser {
  public:
    enum State {
        E_DNS_PARSER_IDLE = 0,
        E_DNS_PARSER_RESOLVING = 1,
        E_DNS_PARSER_DONE = 2,
    };

    explicit DNSParser(ThreadHelper* thread);
    ~DNSParser();
    DNSParser(const DNSParser&) = delete;
    DNSParser& operator=(const DNSParser&) = delete;

    // ResolveService with no service.
    int Resolve(const std::string& host, DNSParserCallback cb);
    // 0: exactly one result is posted later unless Cancel() comes first.
    // TARVIK_ERR_DNS_HOST_EMPTY, TARVIK_ERR_DNS_BUSY, TARVIK_ERR_DNS_USED_TWICE
    // or a libuv code: nothing is posted. The result is reserved here, so it
    // cannot be lost later: std::bad_alloc, with nothing started, when that
    // runs out of memory.
    int ResolveService(const std::string& host, const std::string& service, DNSParserCallback cb);
    // Drops the lookup in flight and any queued result; the parser is idle
    // again and accepts a new lookup.
    void Cancel();

    int GetState() const { return m_state; }
    int64_t GetId() const { return m_parser_id; }

  private:
    struct Request;
    class ResultMsg;

    static void OnResolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res);

    ThreadHelper* m_thread = nullptr;
    int64_t m_parser_id = 0;
    int64_t m_msg_id = -1;
    Request* m_request = nullptr;
    int m_state = E_DNS_PARSER_IDLE;
    // The one result of the lookup in flight, filled in by OnResolved.
    ThreadHelper::ReservedMsg m_result;
};

}  // namespace tarvik

#endif  // TARVIK_NETWORK_DNS_PARSER_H
