// What the finder keeps of one resolver answer, run once per hosts file:
// MORV_GSLB_EXPECT_IPV4 and MORV_GSLB_EXPECT_IPV6 say how many entries of
// each family that file gives the built-in GSLB host.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/gslb_test_support.h"
#include "http_dns_task/host_ip_cache.h"
#include "network/dns_parser.h"

namespace {

using morv_test::OnWorker;
using morv_test::WaitOnWorker;
using tarvik::g_gslb_host;
using tarvik::g_worker_thread;
using tarvik::GSLBAddr;
using tarvik::GSLBParser;
using tarvik::HostIPCache;

// An unset variable and text that is not a number both give 0, so a hosts file without one family
// may leave that family's variable out.
size_t Expected(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? static_cast<size_t>(atoi(value)) : 0;
}

TEST(GslbAnswer, CacheTakesOneFamilyAndFileTheFirstTwentyIpv4) {
    morv_test::TempDataDir dir;
    // What the resolver says, asked by a parser of the test's own.
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    bool answered = false;
    auto reference = std::make_shared<tarvik::DNSParser>(&g_worker_thread);
    OnWorker([&] {
        // A failed ASSERT here leaves just the lambda; the wait below then runs out and ends the
        // test.
        ASSERT_EQ(0, reference->Resolve(g_gslb_host,
                                        [&](const std::string&, const std::vector<std::string>& v4,
                                            const std::vector<std::string>& v6, int code) {
                                            EXPECT_EQ(0, code);
                                            ipv4 = v4;
                                            ipv6 = v6;
                                            answered = true;
                                        }));
    });
    // The vectors are filled by the callback, so they are not read until a worker message has seen
    // `answered` set.
    ASSERT_TRUE(WaitOnWorker([&] { return answered; }));
    OnWorker([&] { reference.reset(); });
    ASSERT_EQ(Expected("MORV_GSLB_EXPECT_IPV4"), ipv4.size());
    ASSERT_EQ(Expected("MORV_GSLB_EXPECT_IPV6"), ipv6.size());

    std::unique_ptr<GSLBParser> finder;
    OnWorker([&] {
        finder.reset(new GSLBParser(&g_worker_thread));
        finder->Start();
        finder->GetGSLBAddr();
    });
    ASSERT_TRUE(WaitOnWorker([] { return tarvik::g_waiting_parsers.empty(); }));

    // IPv6 entries count when there is no IPv4 at all: two IPv4 and three IPv6 addresses leave the
    // two IPv4 ones, and three IPv6 alone leave those three.
    const std::vector<std::string>& kept = ipv4.empty() ? ipv6 : ipv4;
    std::vector<GSLBAddr> expected;
    for (const std::string& ip : kept) {
        expected.emplace_back(ip, GSLBAddr::E_IP_PROTOCOL_HTTP, 80);
    }
    OnWorker([&] {
        // The vectors compare element by element, so the cache must also keep the resolver's
        // order.
        EXPECT_EQ(expected, HostIPCache::GetHostAddrs(g_gslb_host));
        EXPECT_EQ(expected.front(), HostIPCache::GetAddr(g_gslb_host, GSLBAddr::E_IP_PROTOCOL_HTTP,
                                                         HostIPCache::E_IP_SOURCE_DNS));
        finder.reset();
    });

    std::string file_text;
    ASSERT_TRUE(morv_test::ReadFile(dir.CacheFile(), &file_text));
    std::string expected_text = "{\"iplist\":null}\n";
    if (!ipv4.empty()) {
        expected_text = "{\"iplist\":[";
        // The limit of twenty belongs to the file, not to the cache: with 25 IPv4 addresses the
        // cache check above expects all 25, while the text built here stops after the twentieth.
        // Without IPv4 the list stays null, even when IPv6 addresses were cached.
        for (size_t i = 0; i < ipv4.size() && i < 20; ++i) {
            expected_text += (i > 0 ? ",\"" : "\"") + ipv4[i] + "\"";
        }
        expected_text += "]}\n";
    }
    EXPECT_EQ(expected_text, file_text);
}

}  // namespace
