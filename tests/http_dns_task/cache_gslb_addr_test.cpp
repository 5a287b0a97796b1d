// The address record: protocol names, validity, sameness and key order.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "http_dns_task/gslb_addr.h"

namespace {

using tarvik::GSLBAddr;

// The lookup wants the exact spelling, so case, padding, prefixes and longer words all give 0, a
// value that is no valid protocol. The last entry builds its string with an explicit length to
// keep the trailing NUL: it has five bytes and must not match "http", as a comparison of C strings
// would.
TEST(GSLBAddrTest, ProtocolNamesMatchExactly) {
    struct Case {
        std::string name;
        int32_t flag;
    };
    const Case cases[] = {
        {"http", 1},  {"https", 2},  {"grpc", 4},     {"grpc-ssl", 8},
        {"any", 16},  {"HTTP", 0},   {"Http", 0},     {" http", 0},
        {"http ", 0}, {"", 0},       {"grpc-SSL", 0}, {"ANY", 0},
        {"htt", 0},   {"httpss", 0}, {"grpc_ssl", 0}, {std::string("http\0", 5), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GSLBAddr::StringToProtocol(c.name), c.flag) << "name=[" << c.name << "]";
    }
}

// A valid protocol is one flag, not a mask: 3 (1 with 2) and 24 (8 with 16) combine valid flags
// and still fail. The negative cases matter because -16 and -1 both have bit 16 set, so a plain
// bit test would accept them.
TEST(GSLBAddrTest, ValidProtocolsAreTheFiveSingleFlags) {
    const std::map<int32_t, bool> cases = {
        {0, false}, {1, true},   {2, true},   {3, false},  {4, true},    {8, true},
        {16, true}, {24, false}, {32, false}, {-1, false}, {-16, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GSLBAddr::IsValidProtocol(c.first), c.second) << "protocol=" << c.first;
    }
}

// "Any" (16) goes with port 0, a concrete protocol with a positive port. The last three cases each
// fail for another reason: a combined protocol, no protocol, and an empty ip beside an otherwise
// valid pair.
TEST(GSLBAddrTest, PortMustFitTheProtocol) {
    struct Case {
        GSLBAddr addr;
        bool valid;
    };
    const Case cases[] = {
        {{"192.0.2.1", 16, 0}, true},
        {{"192.0.2.1", 16, 80}, false},
        {{"192.0.2.1", 1, 0}, false},
        {{"192.0.2.1", 1, 80}, true},
        {{"192.0.2.1", 2, -443}, false},
        {{"192.0.2.1", 8, 1}, true},
        {{"192.0.2.1", 3, 80}, false},
        {{"192.0.2.1", 0, 0}, false},
        {{"", 16, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.addr.IsValid(), c.valid)
            << c.addr.ip << " " << c.addr.protocol << " " << c.addr.port;
    }
}

// The ip is compared as text, so two spellings of one IPv6 address are two different records.
TEST(GSLBAddrTest, SamenessComparesAllThreeFieldsUnnormalised) {
    const GSLBAddr any("192.0.2.1", 16, 0);
    EXPECT_EQ(any, GSLBAddr("192.0.2.1", 16, 0));
    EXPECT_NE(any, GSLBAddr("192.0.2.1", 1, 80));
    EXPECT_NE(GSLBAddr("192.0.2.1", 1, 80), GSLBAddr("192.0.2.1", 1, 443));
    EXPECT_NE(any, GSLBAddr("192.0.2.01", 16, 0));
    EXPECT_NE(GSLBAddr("2001:db8::1", 16, 0), GSLBAddr("2001:DB8::1", 16, 0));
    EXPECT_NE(GSLBAddr("2001:db8::1", 16, 0), GSLBAddr("2001:db8:0::1", 16, 0));

    const GSLBAddr empty;
    EXPECT_TRUE(empty.ip.empty());
    EXPECT_EQ(empty.protocol, 0);
    EXPECT_EQ(empty.port, 0);
}

TEST(GSLBAddrTest, KeyOrderIsIpBytesThenProtocolThenPort) {
    // Each pair: first sorts strictly before second.
    const std::pair<GSLBAddr, GSLBAddr> ordered[] = {
        {{"192.0.2.1", 16, 0}, {"192.0.2.10", 16, 0}},  // prefix first
        {{"192.0.2.10", 16, 0}, {"192.0.2.9", 16, 0}},  // bytes, not numbers
        {{"192.0.2.1", 1, 80}, {"192.0.2.1", 16, 0}},   // protocol
        {{"192.0.2.1", 1, 80}, {"192.0.2.1", 1, 443}},  // port
        {{"192.0.2.1", -1, 0}, {"192.0.2.1", 0, 0}},    // protocol is signed
        {{"192.0.2.1", 1, 1}, {"192.0.2.1", 1, -1}},    // port is unsigned
        {{"a", 1, 1}, {"\xc3\xa9", 1, 1}},              // bytes are unsigned
    };
    for (const auto& p : ordered) {
        EXPECT_TRUE(p.first < p.second) << p.first.ip << " < " << p.second.ip;
        EXPECT_FALSE(p.second < p.first) << p.second.ip << " < " << p.first.ip;
    }
    const GSLBAddr same("192.0.2.1", 1, 80);
    EXPECT_FALSE(same < same);

    // One ip under two protocols makes two keys, so neither entry overwrites the other.
    std::map<GSLBAddr, int> keys;
    keys[GSLBAddr("192.0.2.1", 16, 0)] = 1;
    keys[GSLBAddr("192.0.2.1", 1, 80)] = 2;
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
