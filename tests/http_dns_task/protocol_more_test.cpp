// Ports in GSLB answers from a server that sends numbers no TCP port has.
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

}  // namespace
