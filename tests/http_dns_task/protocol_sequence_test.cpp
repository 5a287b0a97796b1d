// The sequence counter's first values in a fresh process: this program
// builds nothing before these lines run.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "http_dns_task/protocol_query_gslb.h"

namespace {

using tarvik::ProtocolQueryGSLB;

TEST(ProtocolSequenceTest, FirstRequestsCarryOneTwoThree) {
    const std::string first = ProtocolQueryGSLB::BuildQueryPath("a.test", 1);
    EXPECT_NE(first.find("&seq=1&"), std::string::npos) << first;

    const std::string second = ProtocolQueryGSLB::BuildQueryPath("a.test", 2);
    EXPECT_NE(second.find("version=2&seq=2&"), std::string::npos) << second;

    std::string pack;
    ASSERT_EQ(ProtocolQueryGSLB::BuildQueryPack({"a.test", "b.test"}, &pack), 0);
    EXPECT_NE(pack.find("      \"sequence\" : 3,\n"), std::string::npos) << pack;

    const std::string fourth = ProtocolQueryGSLB::BuildQueryPath("a.test", 1);
    EXPECT_NE(fourth.find("&seq=4&"), std::string::npos) << fourth;
}

}  // namespace
