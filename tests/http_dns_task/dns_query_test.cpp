// The system resolver query against the namespace's hosts file; names that
// are not in it fail at once (the resolver it names does not answer).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_helper.h"
#include "http_dns_task/dns_query.h"
#include "http_dns_task/gslb_test_support.h"
#include "http_dns_task/host_ip_cache.h"
#include "tarvik_errcode.h"

namespace {

using morv_test::OnWorker;
using morv_test::WaitOnWorker;
using tarvik::DNSQuery;
using tarvik::GSLBAddr;
using tarvik::HostIPCache;

const int kAny = GSLBAddr::E_IP_PROTOCOL_ANY;
// This name must stay out of the hosts file, as the failure cases depend on it not resolving.
const char kMissing[] = "missing.morv.test";

GSLBAddr Any(const std::string& ip) {
    return GSLBAddr(ip, kAny, 0);
}

// One resolver query, made, started, cancelled and released on the worker
// thread.
class QueryRun : public morv_test::QueryDriver<DNSQuery> {
  public:
    // Asks for each host under the ANY protocol and returns the code of the start itself. Results
    // of the lookups come later and are read after WaitResult.
    int Start(const std::vector<std::string>& hosts) {
        std::map<std::string, int32_t> protocols;
        for (const std::string& host : hosts) {
            protocols[host] = kAny;
        }
        return StartQuery(hosts, protocols);
    }
    // Goes straight to the same query object with a valid host, so a refusal is due to the earlier
    // start and not to bad input. It needs m_query to exist still.
    int StartAgain() {
        int ret = 0;
        OnWorker([&] { ret = m_query->Start({"localhost"}, {{"localhost", kAny}}, nullptr); });
        return ret;
    }
};

// The cache is read on the worker thread, where the queries run, so the read cannot overlap with
// an answer being entered.
std::vector<GSLBAddr> Held(const std::string& host) {
    std::vector<GSLBAddr> held;
    OnWorker([&] { held = HostIPCache::GetHostAddrs(host); });
    return held;
}

class DnsQueryTest : public ::testing::Test {
  protected:
    // Addresses and histories left by an earlier test would change both ranking and sources, so
    // each test starts from an empty cache.
    void SetUp() override {
        OnWorker([] { HostIPCache::Clear(); });
    }
};

struct OneHostCase {
    const char* name;
    std::string host;
    GSLBAddr result;             // empty: the host fails
    std::vector<GSLBAddr> held;  // the cache afterwards, IPv4 first
};

class DnsQueryOneHost : public DnsQueryTest, public ::testing::WithParamInterface<OneHostCase> {};

TEST_P(DnsQueryOneHost, AnswerEntersTheCacheAsAnyFromDns) {
    const OneHostCase& c = GetParam();
    QueryRun run;
    ASSERT_EQ(0, run.Start({c.host}));
    ASSERT_TRUE(run.WaitResult());
    // The callback names the hosts that were asked for, also when the lookup failed.
    EXPECT_EQ(std::vector<std::string>{c.host}, run.m_hosts);
    if (c.result.ip.empty()) {
        EXPECT_LT(run.m_code, 0);  // the resolver's libuv code
        EXPECT_TRUE(run.m_map.empty());
    } else {
        EXPECT_EQ(0, run.m_code);
        EXPECT_EQ((std::map<std::string, GSLBAddr>{{c.host, c.result}}), run.m_map);
    }
    // The result carries one address per host, but the cache keeps the full answer, so the list is
    // checked separately and in order.
    EXPECT_EQ(c.held, Held(c.host));
    OnWorker([&] {
        for (const GSLBAddr& addr : c.held) {
            EXPECT_EQ(HostIPCache::E_IP_SOURCE_DNS, HostIPCache::GetAddrSourceType(addr));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsQueryOneHost,
    ::testing::Values(
        OneHostCase{"Localhost", "localhost", Any("127.0.0.1"), {Any("127.0.0.1"), Any("::1")}},
        OneHostCase{
            "BothFamilies", "dual.morv.test", Any("127.0.0.5"), {Any("127.0.0.5"), Any("::1")}},
        OneHostCase{"Ipv6Only", "v6only.morv.test", Any("::1"), {Any("::1")}},
        OneHostCase{"Ipv4Only", "agw.morv.test", Any("127.0.0.90"), {Any("127.0.0.90")}},
        OneHostCase{"Missing", kMissing, GSLBAddr(), {}}),
    [](const ::testing::TestParamInfo<OneHostCase>& info) { return info.param.name; });

TEST_F(DnsQueryTest, TwoHostsOneFailingGiveTheAnsweredOneAndTheFailure) {
    // Both orders are run because the failure must be reported and the good answer kept, whichever
    // host comes first.
    for (bool missing_first : {false, true}) {
        SCOPED_TRACE(missing_first ? "missing first" : "missing last");
        std::vector<std::string> hosts = {"agw.morv.test", kMissing};
        if (missing_first) {
            std::swap(hosts[0], hosts[1]);
        }
        QueryRun run;
        ASSERT_EQ(0, run.Start(hosts));
        ASSERT_TRUE(run.WaitResult());
        EXPECT_EQ(hosts, run.m_hosts);
        EXPECT_LT(run.m_code, 0);
        EXPECT_EQ((std::map<std::string, GSLBAddr>{{"agw.morv.test", Any("127.0.0.90")}}),
                  run.m_map);
    }
}

TEST_F(DnsQueryTest, AddressWithSuccessesStaysFirst) {
    GSLBAddr known = Any("127.0.0.99");
    OnWorker([&] {
        HostIPCache::Update("agw.morv.test", {known}, HostIPCache::E_IP_SOURCE_DNS);
        HostIPCache::UpdateAddrProperty(known, 1, HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
    });
    QueryRun run;
    ASSERT_EQ(0, run.Start({"agw.morv.test"}));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(0, run.m_code);
    EXPECT_EQ(known, run.m_map["agw.morv.test"]);
    EXPECT_EQ((std::vector<GSLBAddr>{known, Any("127.0.0.90")}), Held("agw.morv.test"));
}

TEST_F(DnsQueryTest, AnswerHeldUnderGslbSourceOnlyGives5101) {
    OnWorker([] {
        // The address is already held as static, and a DNS answer does not change that source. The
        // query then looks for DNS addresses, finds none and reports the empty list although the
        // resolver answered.
        HostIPCache::Update("agw.morv.test", {Any("127.0.0.90")},
                            HostIPCache::E_IP_SOURCE_GSLB_STATIC);
    });
    QueryRun run;
    ASSERT_EQ(0, run.Start({"agw.morv.test"}));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(TARVIK_ERR_DNS_IP_LIST_EMPTY, run.m_code);
    EXPECT_TRUE(run.m_map.empty());
}

TEST_F(DnsQueryTest, LookupsThatCannotStart) {
    {
        SCOPED_TRACE("every host");
        QueryRun run;
        // When no lookup can start, the error comes from Start itself and the callback stays
        // silent. The attempt still uses up the query, so another start is refused.
        EXPECT_EQ(TARVIK_ERR_DNS_HOST_EMPTY, run.Start({""}));
        morv_test::Settle();
        EXPECT_EQ(0, run.m_calls);
        EXPECT_EQ(TARVIK_ERR_QUERY_START_TWICE, run.StartAgain());
    }
    {
        SCOPED_TRACE("one of two");
        QueryRun run;
        // One host could be started, so Start succeeds and the empty name shows up in the final
        // code, next to the address of the other host.
        ASSERT_EQ(0, run.Start({"", "agw.morv.test"}));
        ASSERT_TRUE(run.WaitResult());
        EXPECT_EQ(TARVIK_ERR_DNS_HOST_EMPTY, run.m_code);
        EXPECT_EQ((std::map<std::string, GSLBAddr>{{"agw.morv.test", Any("127.0.0.90")}}),
                  run.m_map);
    }
    {
        SCOPED_TRACE("no host");
        QueryRun run;
        EXPECT_EQ(TARVIK_ERR_PARAM_EMPTY, run.Start({}));
    }
}

TEST_F(DnsQueryTest, CancelInFlightStopsEveryLookup) {
    QueryRun run;
    OnWorker([&] {
        // Started and cancelled in one worker message: no answer can come
        // in between.
        EXPECT_EQ(0, run.Start({"agw.morv.test", "dual.morv.test"}));
        run.m_query->Cancel();
    });
    // Waits so that a late answer would have time to arrive before the call count and the cache
    // are checked.
    morv_test::Settle();
    EXPECT_EQ(0, run.m_calls);
    EXPECT_TRUE(Held("agw.morv.test").empty());
    EXPECT_TRUE(Held("dual.morv.test").empty());
    // Cancelling does not make the query reusable.
    EXPECT_EQ(TARVIK_ERR_QUERY_START_TWICE, run.StartAgain());
}

TEST_F(DnsQueryTest, DestroyedInFlightDeliversNothing) {
    QueryRun run;
    OnWorker([&] {
        EXPECT_EQ(0, run.Start({"agw.morv.test"}));
        // The query is destroyed on the worker thread while its lookup is pending. Neither the
        // callback nor the cache may be touched afterwards.
        run.m_query.reset();
    });
    morv_test::Settle();
    EXPECT_EQ(0, run.m_calls);
    EXPECT_TRUE(Held("agw.morv.test").empty());
}

TEST_F(DnsQueryTest, SecondStartAfterTheResultIsRefused) {
    QueryRun run;
    ASSERT_EQ(0, run.Start({"agw.morv.test"}));
    ASSERT_TRUE(run.WaitResult());
    EXPECT_EQ(TARVIK_ERR_QUERY_START_TWICE, run.StartAgain());
    morv_test::Settle(100);
    // The count stays at 1: the refused start neither repeats the first result nor delivers one of
    // its own.
    EXPECT_EQ(1, run.m_calls);
}

}  // namespace
