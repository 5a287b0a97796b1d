#include "http_dns_task/gslb_addr.h"

#include <uv.h>

namespace tarvik {

namespace {

struct ProtocolName {
    const char* name;
    int32_t flag;
};

const ProtocolName kProtocolNames[] = {
    {"any", GSLBAddr::E_IP_PROTOCOL_ANY},           {"http", GSLBAddr::E_IP_PROTOCOL_HTTP},
    {"https", GSLBAddr::E_IP_PROTOCOL_HTTPS},       {"grpc", GSLBAddr::E_IP_PROTOCOL_GRPC},
    {"grpc-ssl", GSLBAddr::E_IP_PROTOCOL_GRPC_SSL},
};

}  // namespace

int32_t GSLBAddr::StringToProtocol(const std::string& name) {
    for (const ProtocolName& entry : kProtocolNames) {
        // std::string comparison: same length and bytes, so "http\0x" or
        // "http " never match.
        if (name == entry.name) {
            return entry.flag;
        }
    }
    return E_IP_PROTOCOL_UNKNOWN;
}

bool GSLBAddr::IsValidProtocol(int32_t protocol_flag) {
    switch (protocol_flag) {
        case E_IP_PROTOCOL_HTTP:
        case E_IP_PROTOCOL_HTTPS:
        case E_IP_PROTOCOL_GRPC:
        case E_IP_PROTOCOL_GRPC_SSL:
        case E_IP_PROTOCOL_ANY:
            return true;
        default:
            return false;
    }
}

bool GSLBAddr::IsValidPort(int32_t protocol_flag, int32_t port_number) {
    if (!IsValidProtocol(protocol_flag)) {
        return false;
    }
    if (protocol_flag == E_IP_PROTOCOL_ANY) {
        return port_number == 0;
    }
    return port_number > 0;
}

bool GSLBAddr::IsValid() const {
    return !ip.empty() && IsValidPort(protocol, port);
}

bool GSLBAddr::IsNumericIp(const std::string& text) {
    // The character test also catches a zero byte, where c_str() would end
    // the text early for libuv.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
        return false;
    }
    unsigned char buf[sizeof(struct in6_addr)];
    return uv_inet_pton(AF_INET, text.c_str(), buf) == 0 ||
           uv_inet_pton(AF_INET6, text.c_str(), buf) == 0;
}

bool GSLBAddr::operator==(const GSLBAddr& other) const {
    return ip == other.ip && protocol == other.protocol && port == other.port;
}

bool GSLBAddr::operator<(const GSLBAddr& other) const {
    // std::string::compare uses char_traits<char>, which compares as
    // unsigned char, with a proper prefix sorting first.
    const int by_ip = ip.compare(other.ip);
    if (by_ip != 0) {
        return by_ip < 0;
    }
    if (protocol != other.protocol) {
        return protocol < other.protocol;
    }
    return static_cast<uint32_t>(port) < static_cast<uint32_t>(other.port);
}

}  // namespace tarvik
