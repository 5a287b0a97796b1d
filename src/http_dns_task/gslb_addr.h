// One address of a host: what the address cache stores and ranks, what
// every query and task returns, the address of a GSLB server or gateway.
#ifndef TARVIK_HTTP_DNS_TASK_GSLB_ADDR_H
#define TARVIK_HTTP_DNS_TASK_GSLB_ADDR_H

#include <cstdint>
#include <string>
#include <utility>

namespace tarvik {

// A plain value record without state; copy it freely on any thread. A
// default-constructed address (empty ip) stands for "nothing found".
class GSLBAddr {
  public:
    // Single bits, but an address carries exactly one of them; "any" is a
    // protocol of its own (with port 0), never a wildcard.
    enum ENUM_IP_PROTOCOL {
        E_IP_PROTOCOL_UNKNOWN = 0,
        E_IP_PROTOCOL_HTTP = 1,
        E_IP_PROTOCOL_HTTPS = 2,
        E_IP_PROTOCOL_GRPC = 4,
        E_IP_PROTOCOL_GRPC_SSL = 8,
        E_IP_PROTOCOL_ANY = 16,
    };

    GSLBAddr() = default;
    GSLBAddr(std::string ip_text, int32_t protocol_flag, int32_t port_number)
        : ip(std::move(ip_text)), protocol(protocol_flag), port(port_number) {}

    // The flag whose name ("http", "https", "grpc", "grpc-ssl", "any")
    // equals `name` byte for byte; 0 for every other text.
    static int32_t StringToProtocol(const std::string& name);
    // True exactly for 1, 2, 4, 8 and 16.
    static bool IsValidProtocol(int32_t protocol_flag);
    // "any" goes with port 0; the other four need a port above 0.
    // False for an invalid protocol.
    static bool IsValidPort(int32_t protocol_flag, int32_t port_number);
    // Non-empty ip, valid protocol and a port that fits it.
    bool IsValid() const;
    // True for an IPv4 or IPv6 address text that libuv reads, made only of
    // hex digits, '.' and ':'. A zone suffix ("%eth0") is refused: libuv
    // would pass whatever follows the '%' along unread.
    static bool IsNumericIp(const std::string& text);

    // Sameness: identical ip bytes, equal protocol and port. Texts are not
    // normalised, so two spellings of one address are two addresses.
    bool operator==(const GSLBAddr& other) const;
    bool operator!=(const GSLBAddr& other) const { return !(*this == other); }
    // Key order: ip (bytes, unsigned), then protocol (signed), then port
    // (unsigned 32-bit).
    bool operator<(const GSLBAddr& other) const;

    std::string ip;
    int32_t protocol = E_IP_PROTOCOL_UNKNOWN;
    int32_t port = 0;
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_GSLB_ADDR_H
