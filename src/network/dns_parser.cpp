#include "network/dns_parser.h"

#include <cstring>
#include <utility>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/thread_helper.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

// Touched only on loop threads, like the parsers themselves.
int64_t g_dns_parser_id = 0;

}  // namespace

// One lookup in flight. req.data points to the parser, or is null once the
// parser has let go of it; the completion frees the record either way.
struct DNSParser::Request {
    uv_getaddrinfo_t req;
};

// The result: copies of the callback and the host, and the answer filled in
// by OnResolved.
class DNSParser::ResultMsg : public ThreadHelper::Msg {
  public:
    ResultMsg(DNSParserCallback cb, std::string host)
        : m_host(std::move(host)), m_cb(std::move(cb)) {}
    void Run() override {
        if (m_cb) {
            m_cb(m_host, m_ipv4, m_ipv6, m_status);
        }
    }

    std::string m_host;
    std::vector<std::string> m_ipv4;
    std::vector<std::string> m_ipv6;
    int m_status = 0;

  private:
    DNSParserCallback m_cb;
};

DNSParser::DNSParser(ThreadHelper* thread) : m_thread(thread), m_parser_id(++g_dns_parser_id) {
    TARVIK_ASSERT(m_thread != nullptr, "dns parser id=[%lld]", static_cast<long long>(m_parser_id));
    TARVIK_ASSERT(m_parser_id > 0, "dns parser id=[%lld]", static_cast<long long>(m_parser_id));
}

DNSParser::~DNSParser() {
    // A lookup still on the pool would otherwise complete into freed memory.
    if (m_request != nullptr || m_msg_id > 0 || !m_result.Empty()) {
        Cancel();
    }
}

int DNSParser::Resolve(const std::string& host, DNSParserCallback cb) {
    return ResolveService(host, std::string(), std::move(cb));
}

int DNSParser::ResolveService(const std::string& host, const std::string& service,
                              DNSParserCallback cb) {
    TARVIK_ASSERT(!host.empty(), "host=[%s]", host.c_str());
    TARVIK_ASSERT_NO_FORMAT(cb);
    if (host.empty()) {
        return TARVIK_ERR_DNS_HOST_EMPTY;
    }
    if (m_state == E_DNS_PARSER_RESOLVING) {
        return TARVIK_ERR_DNS_BUSY;
    }
    if (m_state == E_DNS_PARSER_DONE) {
        return TARVIK_ERR_DNS_USED_TWICE;
    }
    Cancel();

    // Both allocated before the lookup starts: the completion allocates
    // nothing it cannot do without.
    ThreadHelper::ReservedMsg result =
        ThreadHelper::Reserve(std::make_shared<ResultMsg>(cb, host), __FILE__, __LINE__);
    Request* request = new Request();
    request->req.data = this;

    // Without a socket type the resolver answers each address once per type
    // (stream, datagram, raw); one type keeps one entry per address, in the
    // resolver's order.
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    int ret = uv_getaddrinfo(m_thread->GetLoop(), &request->req, OnResolved, host.c_str(),
                             service.empty() ? nullptr : service.c_str(), &hints);
    if (ret != 0) {
        delete request;
        return ret;
    }
    m_request = request;
    m_state = E_DNS_PARSER_RESOLVING;
    m_result = std::move(result);
    return TARVIK_ERR_NO_ERRNO;
}

void DNSParser::Cancel() {
    if (m_msg_id > 0) {
        m_thread->Cancel(m_msg_id);
        m_msg_id = -1;
    }
    m_result = ThreadHelper::ReservedMsg();
    if (m_request != nullptr) {
        // A lookup already running on the pool cannot be stopped; its
        // completion finds no parser and only frees the record.
        m_request->req.data = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(&m_request->req));
        m_request = nullptr;
    }
    m_state = E_DNS_PARSER_IDLE;
}

void DNSParser::OnResolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
    TARVIK_ASSERT_NO_FORMAT(req != nullptr);
    Request* request = reinterpret_cast<Request*>(req);
    DNSParser* parser = static_cast<DNSParser*>(req->data);
    if (parser == nullptr) {
        uv_freeaddrinfo(res);
        delete request;
        return;
    }
    parser->m_state = E_DNS_PARSER_DONE;
    parser->m_request = nullptr;
    ResultMsg* msg = parser->m_result.As<ResultMsg>();
    TARVIK_ASSERT(msg != nullptr && !msg->m_host.empty(), "parser id=[%lld]",
                  static_cast<long long>(parser->m_parser_id));
    if (msg == nullptr) {
        uv_freeaddrinfo(res);
        delete request;
        return;
    }

    // Nothing may unwind into libuv: an answer that cannot be kept is told
    // as TARVIK_ERR_OUT_OF_MEMORY.
    const int kept = CatchAllocFailure([&] {
        if (status != 0) {
            return;
        }
        char text[64];
        for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                if (uv_inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text)) == 0) {
                    msg->m_ipv4.emplace_back(text);
                }
            } else if (ai->ai_family == AF_INET6) {
                const sockaddr_in6* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                if (uv_inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof(text)) == 0) {
                    msg->m_ipv6.emplace_back(text);
                }
            } else {
                TARVIK_ASSERT(false, "family=[%d]", ai->ai_family);
            }
        }
    });
    uv_freeaddrinfo(res);
    if (kept != TARVIK_ERR_NO_ERRNO) {
        msg->m_ipv4.clear();
        msg->m_ipv6.clear();
        status = kept;
    }
    msg->m_status = status;
    // Reserved by ResolveService: posting allocates nothing.
    parser->m_msg_id = parser->m_thread->PostReserved(&parser->m_result);
    delete request;
}

}  // namespace tarvik
