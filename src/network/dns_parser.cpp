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
    std::string host;
};

DNSParser::DNSParser(ThreadHelper* thread) : m_thread(thread), m_parser_id(++g_dns_parser_id) {
    TARVIK_ASSERT(m_thread != nullptr, "dns parser id=[%lld]", static_cast<long long>(m_parser_id));
    TARVIK_ASSERT(m_parser_id > 0, "dns parser id=[%lld]", static_cast<long long>(m_parser_id));
}

DNSParser::~DNSParser() {
    // A lookup still on the pool would otherwise complete into freed memory.
    if (m_request != nullptr || m_msg_id > 0) {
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

    Request* request = new Request();
    request->req.data = this;
    request->host = host;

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
    m_cb = std::move(cb);
    return TARVIK_ERR_NO_ERRNO;
}

void DNSParser::Cancel() {
    if (m_msg_id > 0) {
        m_thread->Cancel(m_msg_id);
        m_msg_id = -1;
    }
    m_cb = nullptr;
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
    TARVIK_ASSERT(!request->host.empty(), "parser id=[%lld]",
                  static_cast<long long>(parser->m_parser_id));
    parser->m_state = E_DNS_PARSER_DONE;
    parser->m_request = nullptr;

    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    // Nothing may unwind into libuv: an answer that cannot be kept is told
    // as TARVIK_ERR_OUT_OF_MEMORY, one that cannot be posted is lost.
    const int kept = CatchAllocFailure([&] {
        if (status != 0) {
            return;
        }
        char text[64];
        for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                if (uv_inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text)) == 0) {
                    ipv4.emplace_back(text);
                }
            } else if (ai->ai_family == AF_INET6) {
                const sockaddr_in6* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                if (uv_inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof(text)) == 0) {
                    ipv6.emplace_back(text);
                }
            } else {
                TARVIK_ASSERT(false, "family=[%d]", ai->ai_family);
            }
        }
    });
    uv_freeaddrinfo(res);
    if (kept != TARVIK_ERR_NO_ERRNO) {
        ipv4.clear();
        ipv6.clear();
        status = kept;
    }

    CatchAllocFailure([&] {
        DNSParserCallback cb = parser->m_cb;
        std::string host = request->host;
        parser->m_msg_id = parser->m_thread->Post(
            [cb, host, ipv4 = std::move(ipv4), ipv6 = std::move(ipv6), status]() {
                if (cb) {
                    cb(host, ipv4, ipv6, status);
                }
            },
            __FILE__, __LINE__);
    });
    delete request;
}

}  // namespace tarvik
