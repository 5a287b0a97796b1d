// Ports and address texts in GSLB answers from a server that sends numbers
// no TCP port has and texts that are no address.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "http_dns_task/protocol_query_gslb.h"
#include "tarvik_errcode.h"

namespace {

using tarvik::GSLBAddr;
using tarvik::ProtocolQueryGSLB;

std::string Answer(const std::string& inner, int version) {
    std::vector<char> data((inner.size() + 2) / 3 * 4 + 1);
    tarvik::Base64Encode(reinterpret_cast<const unsigned char*>(inner.data()),
                         static_cast<int>(inner.size()), data.data());
    return "{\"header\":{\"version\":" + std::to_string(version) +
           ",\"sequence\":1,\"command_id\":1,\"result\":0},\"data\":\"" + data.data() + "\"}";
}

std::string Element(const std::string& ip, const std::string& port) {
    return "{\"ip\":\"" + ip + "\",\"protocol\":\"http\",\"port\":" + port + "}";
}

struct PortCase {
    const char* port;
    bool usable;  // a TCP port the address may carry
};

const PortCase kPorts[] = {
    {"1", true},           {"65535", true},   {"65536", false},     {"2147483648", false},
    {"4294967295", false}, {"\"-1\"", false}, {"\"70000\"", false}, {"\"443\"", true},
};

// One host: an unusable port fails the answer as a port of 0 does.
TEST(GslbAnswerPorts, OneHostFormRefusesNonTcpPorts) {
    for (const PortCase& c : kPorts) {
        tarvik::GSLBSingleHostResponse result;
        const int code = ProtocolQueryGSLB::ParseSingleHost(
            Answer("{\"host\":\"h\",\"ips\":[" + Element("192.0.2.1", c.port) + "]}", 2), &result);
        if (c.usable) {
            EXPECT_EQ(code, 0) << c.port;
            ASSERT_EQ(result.ips.size(), 1u) << c.port;
            EXPECT_GT(result.ips[0].port, 0) << c.port;
            EXPECT_LE(result.ips[0].port, 65535) << c.port;
        } else {
            EXPECT_EQ(code, TARVIK_ERR_PROTOCOL_PORT_INVALID) << c.port;
        }
    }
}

// Several hosts: the element with an unusable port is left out and the rest
// of the entry is read; no address ever carries such a port.
TEST(GslbAnswerPorts, SeveralHostFormSkipsNonTcpPorts) {
    for (const PortCase& c : kPorts) {
        tarvik::GSLBMultiHostResponse result;
        const std::string inner = "{\"dns\":[{\"host\":\"a\",\"ips\":[" +
                                  Element("192.0.2.1", c.port) + "," + Element("192.0.2.2", "80") +
                                  "]},{\"host\":\"b\",\"ips\":[" + Element("192.0.2.3", "8080") +
                                  "]}]}";
        ASSERT_EQ(ProtocolQueryGSLB::ParseMultiHost(Answer(inner, 2), &result), 0) << c.port;
        const std::vector<GSLBAddr>& a = result.host_ips["a"];
        ASSERT_EQ(a.size(), c.usable ? 2u : 1u) << c.port;
        EXPECT_EQ(a.back(), GSLBAddr("192.0.2.2", GSLBAddr::E_IP_PROTOCOL_HTTP, 80));
        for (const GSLBAddr& addr : a) {
            EXPECT_GE(addr.port, 0) << c.port;
            EXPECT_LE(addr.port, 65535) << c.port;
        }
        ASSERT_EQ(result.host_ips["b"].size(), 1u);
    }
}

// ---- Address texts ----------------------------------------------------------

// Texts a server may put where an address belongs. None may reach the cache
// or the host application as an address.
const struct {
    const char* name;
    std::string ip;
} kBadAddresses[] = {
    {"host name", "evil.example"},
    {"CR LF inside", "evil.example\r\nX-Injected: 1"},
    {"address and CR LF", "192.0.2.9\r\nX-Injected: 1"},
    {"trailing blank", "192.0.2.9 "},
    {"leading blank", " 192.0.2.9"},
    {"empty", ""},
    {"256 characters", std::string(256, '1')},
    {"three parts", "1.2.3"},
    {"octet above 255", "192.0.2.256"},
    {"not hex", "::g"},
    {"zone suffix", "fe80::1%eth0"},
    {"zero byte inside", std::string("192.0.2.9\0x", 11)},
};

const char kGood[] = "192.0.2.1";
const char kGoodV6[] = "2001:DB8::1";

// A JSON string literal holding `text`, control bytes escaped.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string AddrObject(const std::string& ip, const std::string& protocol, int port) {
    return "{\"ip\":" + Quote(ip) + ",\"protocol\":\"" + protocol +
           "\",\"port\":" + std::to_string(port) + "}";
}

// The one-host inner document of `version` listing `ips` (as objects with
// protocol "https" and port 443 in version 2).
std::string OneHostInner(uint32_t version, const std::vector<std::string>& ips) {
    std::string list;
    for (const std::string& ip : ips) {
        list +=
            (list.empty() ? "" : ",") + (version == 1 ? Quote(ip) : AddrObject(ip, "https", 443));
    }
    return "{\"host\":\"h\",\"ips\":[" + list + "]}";
}

// A one-host answer keeps the numeric texts in order and skips the rest, as
// it skips an unknown protocol; left with none it has no address (4001). An
// empty text keeps its own code (4004).
TEST(GslbAnswerAddresses, OneHostFormsSkipTextsThatAreNoAddress) {
    for (const auto& bad : kBadAddresses) {
        SCOPED_TRACE(bad.name);
        const int alone_code =
            bad.ip.empty() ? TARVIK_ERR_PROTOCOL_IP_NULL : TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY;
        const int mixed_code = bad.ip.empty() ? TARVIK_ERR_PROTOCOL_IP_NULL : 0;
        for (uint32_t version : {1u, 2u}) {
            SCOPED_TRACE(version);
            const GSLBAddr good(kGood, version == 1 ? 16 : 2, version == 1 ? 0 : 443);
            const GSLBAddr good_v6(kGoodV6, version == 1 ? 16 : 2, version == 1 ? 0 : 443);

            tarvik::GSLBSingleHostResponse mixed;
            EXPECT_EQ(ProtocolQueryGSLB::ParseSingleHost(
                          Answer(OneHostInner(version, {kGood, bad.ip, kGoodV6}),
                                 static_cast<int>(version)),
                          &mixed),
                      mixed_code);
            if (mixed_code == 0) {
                EXPECT_EQ(mixed.ips, (std::vector<GSLBAddr>{good, good_v6}));
            }
            tarvik::GSLBSingleHostResponse alone;
            EXPECT_EQ(
                ProtocolQueryGSLB::ParseSingleHost(
                    Answer(OneHostInner(version, {bad.ip}), static_cast<int>(version)), &alone),
                alone_code);
            EXPECT_TRUE(alone.ips.empty());
        }
    }
}

// A several-host answer skips such an element and reads the rest; an entry
// left with none gives its host an empty list, as an empty "ips" does.
TEST(GslbAnswerAddresses, SeveralHostFormSkipsTextsThatAreNoAddress) {
    for (const auto& bad : kBadAddresses) {
        SCOPED_TRACE(bad.name);
        const std::string inner =
            "{\"dns\":[{\"host\":\"a\",\"ips\":[" + AddrObject(kGood, "http", 80) + "," +
            AddrObject(bad.ip, "http", 80) + "," + AddrObject(kGoodV6, "grpc", 9090) +
            "]},{\"host\":\"b\",\"ips\":[" + AddrObject(bad.ip, "any", 0) + "]}]}";
        tarvik::GSLBMultiHostResponse result;
        ASSERT_EQ(ProtocolQueryGSLB::ParseMultiHost(Answer(inner, 2), &result), 0);
        EXPECT_EQ(result.hosts, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(result.host_ips["a"],
                  (std::vector<GSLBAddr>{GSLBAddr(kGood, 1, 80), GSLBAddr(kGoodV6, 4, 9090)}));
        EXPECT_TRUE(result.host_ips["b"].empty());
    }
}

}  // namespace
