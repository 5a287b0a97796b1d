// Answers found by fuzz_gslb_answer that the readers must refuse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "http_dns_task/protocol_query_gslb.h"
#include "tarvik_errcode.h"

namespace {

using tarvik::ProtocolQueryGSLB;

// A version-2 one-host answer with one address of the given "port" text.
std::string AnswerWithPort(const std::string& port) {
    const std::string inner =
        "{\"host\":\"h\",\"ips\":[{\"ip\":\"1.2.3.4\",\"protocol\":\"http\",\"port\":" + port +
        "}]}";
    std::vector<char> data(4 * ((inner.size() + 2) / 3) + 1);
    tarvik::Base64Encode(reinterpret_cast<const unsigned char*>(inner.data()),
                         static_cast<int>(inner.size()), data.data());
    return "{\"header\":{\"version\":2,\"sequence\":1,\"command_id\":1,\"result\":0},\"data\":\"" +
           std::string(data.data()) + "\"}";
}

// A port is a TCP port: the unsigned number 4294967295 once came out as the
// port -1, and 844221 was handed on as it was.
TEST(GslbAnswerFuzzRegression, PortsBeyondTcpAreRefused) {
    const struct {
        const char* port;
        int code;
        int stored;
    } cases[] = {
        {"65535", 0, 65535},
        {"65536", TARVIK_ERR_PROTOCOL_PORT_INVALID, 0},
        {"844221", TARVIK_ERR_PROTOCOL_PORT_INVALID, 0},
        {"2147483648", TARVIK_ERR_PROTOCOL_PORT_INVALID, 0},
        {"4294967295", TARVIK_ERR_PROTOCOL_PORT_INVALID, 0},
        // A numeric string is read through the signed conversion: "-1" is 4294967295.
        {"\"-1\"", TARVIK_ERR_PROTOCOL_PORT_INVALID, 0},
        {"\"70000\"", TARVIK_ERR_PROTOCOL_PORT_INVALID, 0},
    };
    for (const auto& c : cases) {
        tarvik::GSLBSingleHostResponse result;
        EXPECT_EQ(ProtocolQueryGSLB::ParseSingleHost(AnswerWithPort(c.port), &result), c.code)
            << "port " << c.port;
        if (c.code == 0) {
            ASSERT_EQ(result.ips.size(), 1u);
            EXPECT_EQ(result.ips[0].port, c.stored);
        }
    }
}

}  // namespace
