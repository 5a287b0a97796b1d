// The address cache: updates, lookups, history, removal and ranking. The
// cache is process-wide, so every test starts and ends with it cleared.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_dns_task/host_ip_cache.h"

namespace {

using tarvik::GSLBAddr;
using tarvik::HostIPCache;

// These three sources are passed to Update as the origin of an answer and to GetAddr as a mask. A
// lookup can therefore join several, as E_IP_SOURCE_ALL does.
const int32_t kDns = HostIPCache::E_IP_SOURCE_DNS;
const int32_t kStatic = HostIPCache::E_IP_SOURCE_GSLB_STATIC;
const int32_t kAgw = HostIPCache::E_IP_SOURCE_GSLB_AGW;
// ANY is a protocol value of its own and no wildcard: a lookup for it does not find an HTTP or
// HTTPS address.
const int32_t kAny = GSLBAddr::E_IP_PROTOCOL_ANY;
const int32_t kHttp = GSLBAddr::E_IP_PROTOCOL_HTTP;

GSLBAddr Any(const std::string& ip) {
    return GSLBAddr(ip, kAny, 0);
}

// The count is added to what the record holds, so Succeed(a, 2) equals two single successes. A
// report on an address without a record creates one, even with n = 0.
void Succeed(const GSLBAddr& addr, uint64_t n = 1) {
    HostIPCache::UpdateAddrProperty(addr, n, HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
}

// All n failures count in one step. An address is dropped once its failures exceed its successes
// by more than 3, so Fail(a, 4) on a fresh record removes it at once.
void Fail(const GSLBAddr& addr, uint64_t n = 1) {
    HostIPCache::UpdateAddrProperty(addr, n, HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
}

// Unlike the two counts, the time replaces the stored value: after 100 and then 200 the record
// holds 200.
void SetTime(const GSLBAddr& addr, int64_t t) {
    HostIPCache::UpdateAddrProperty(addr, static_cast<uint64_t>(t),
                                    HostIPCache::E_ADDR_PROPERTY_LAST_SUCCESS_TIME);
}

// Gives the ips in rank order, best first. Protocol and port are lost here, so tests that mix
// protocols must compare whole addresses instead.
std::vector<std::string> Ips(const std::string& host) {
    std::vector<std::string> ips;
    for (const GSLBAddr& addr : HostIPCache::GetHostAddrs(host)) {
        ips.push_back(addr.ip);
    }
    return ips;
}

// The expectation is not fatal. If the record is missing the test is marked failed but goes on
// with a default property, so follow-up mismatches may appear as well.
HostIPCache::AddrProperty Record(const GSLBAddr& addr) {
    HostIPCache::AddrProperty property;
    EXPECT_TRUE(HostIPCache::GetAddrProperty(addr, &property)) << addr.ip;
    return property;
}

// GetAddrProperty takes a null output when just the existence of the record is asked for.
bool HasRecord(const GSLBAddr& addr) {
    return HostIPCache::GetAddrProperty(addr, nullptr);
}

using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture object per test, but the cache outlives it, hence the clearing
// on both sides. The four addresses ascend by their last digit, so expected orders are easy to
// read.
class HostIPCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { HostIPCache::Clear(); }
    void TearDown() override { HostIPCache::Clear(); }

    const GSLBAddr a_ = Any("192.0.2.1");
    const GSLBAddr b_ = Any("192.0.2.2");
    const GSLBAddr c_ = Any("192.0.2.3");
    const GSLBAddr d_ = Any("192.0.2.4");
};

TEST_F(HostIPCacheTest, NewAddressesKeepAnswerOrderAndGetFreshRecords) {
    HostIPCache::Update("h", {a_, b_}, kDns);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.1", "192.0.2.2"}));
    const HostIPCache::AddrProperty record = Record(b_);
    EXPECT_EQ(record.success_count, 0u);
    EXPECT_EQ(record.fail_count, 0u);
    EXPECT_EQ(record.last_success_time, 0);
    EXPECT_EQ(record.source_type, kDns);
    // With equal, empty histories the answer order decides, and GetAddr returns the first match in
    // that order.
    EXPECT_EQ(HostIPCache::GetAddr("h", kAny, kDns), a_);

    // One success ranks B first.
    Succeed(b_);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.2", "192.0.2.1"}));
    EXPECT_EQ(HostIPCache::GetAddr("h", kAny, kDns), b_);
}

// An answer is merged into the list and does not replace it: a and b stay although the second
// answer omits them, and the new c goes behind them.
TEST_F(HostIPCacheTest, AnAnswerNeverShortensTheList) {
    HostIPCache::Update("h", {a_, b_}, kDns);
    HostIPCache::Update("h", {c_}, kDns);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

TEST_F(HostIPCacheTest, FourthFailureWithoutSuccessDropsTheAddressEverywhere) {
    HostIPCache::Update("h1", {a_}, kDns);
    HostIPCache::Update("h2", {b_, a_}, kDns);
    // Three failures against no success are still tolerated, since 3 is not more than 0 + 3. The
    // next one makes 4 > 3.
    for (int i = 0; i < 3; ++i) {
        Fail(a_);
    }
    EXPECT_EQ(Ips("h1"), (Strings{"192.0.2.1"}));
    EXPECT_EQ(Record(a_).fail_count, 3u);

    Fail(a_);
    EXPECT_FALSE(HasRecord(a_));
    EXPECT_TRUE(HostIPCache::GetHostAddrs("h1").empty());
    // GetAddr reports "nothing found" through an address with an empty ip.
    EXPECT_TRUE(HostIPCache::GetAddr("h1", kAny, HostIPCache::E_IP_SOURCE_ALL).ip.empty());
    // The failures were reported for the address and not for a host, so h2 loses it too and keeps
    // b.
    EXPECT_EQ(Ips("h2"), (Strings{"192.0.2.2"}));

    // A later answer brings it back with a fresh record.
    HostIPCache::Update("h1", {a_}, kStatic);
    EXPECT_EQ(Record(a_).fail_count, 0u);
    EXPECT_EQ(Record(a_).source_type, kStatic);
}

// Each success buys one more failure: with 2 successes the limit is 2 + 3 = 5, so five failures
// are kept and the sixth, 6 > 5, drops the address.
TEST_F(HostIPCacheTest, TwoSuccessesDelayTheDropToTheSixthFailure) {
    HostIPCache::Update("h", {a_}, kDns);
    Succeed(a_, 2);
    for (int i = 0; i < 5; ++i) {
        Fail(a_);
    }
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.1"}));
    Fail(a_);
    EXPECT_FALSE(HasRecord(a_));
    EXPECT_TRUE(HostIPCache::GetHostAddrs("h").empty());
}

// Whether an address is already held is judged against the list as it was before the answer, so
// both copies of a enter. They share one record, and one drop removes both.
TEST_F(HostIPCacheTest, AnAddressTwiceInOneAnswerIsHeldTwiceAndDroppedTwice) {
    HostIPCache::Update("h", {a_, b_, a_}, kDns);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.1"}));
    Fail(a_, 4);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.2"}));
    Fail(b_, 4);
    EXPECT_TRUE(HostIPCache::GetHostAddrs("h").empty());
}

// Ranking has tiers before ratios: b's 100 successes in 101 tries, about 0.990, do not lift it
// above a, which has never been tried.
TEST_F(HostIPCacheTest, NoHistorySitsBetweenOnlySuccessesAndAnyFailure) {
    HostIPCache::Update("h", {a_, b_, c_}, kDns);
    Succeed(b_, 100);
    Fail(b_, 1);
    Succeed(c_, 1);
    // c: only a success; a: no history; b: 100 successes and a failure.
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.3", "192.0.2.1", "192.0.2.2"}));
}

TEST_F(HostIPCacheTest, NearEqualRatiosRankByLatestSuccess) {
    HostIPCache::Update("h", {a_, b_}, kDns);
    // a: 199/200 = 0.995, b: 1.0; within 0.01 of each other.
    Succeed(a_, 199);
    Fail(a_, 1);
    Succeed(b_, 1);
    SetTime(a_, 100);
    SetTime(b_, 50);
    // The ratios differ by 0.005, so they count as equal and the later success decides: a's 100
    // beats b's 50 although b has the better ratio.
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.1", "192.0.2.2"}));
    SetTime(b_, 200);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.2", "192.0.2.1"}));
    // Equal times: the present order stays, whichever it is.
    SetTime(a_, 200);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.2", "192.0.2.1"}));
}

// The gap between 0.9 and 1.0 is far beyond 0.01, so the times, 1000 against 1, are not consulted.
TEST_F(HostIPCacheTest, ClearlyHigherRatioWinsOverLaterSuccess) {
    HostIPCache::Update("h", {a_, b_}, kDns);
    Succeed(a_, 9);
    Fail(a_, 1);  // 0.9
    Succeed(b_, 1);
    SetTime(a_, 1000);
    SetTime(b_, 1);  // 1.0 but older
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.2", "192.0.2.1"}));
}

// Both ratios are 0 and give no order, so the failure counts decide: b's 1 goes before a's 2.
TEST_F(HostIPCacheTest, OnlyFailedAddressesRankByFewerFailures) {
    HostIPCache::Update("h", {a_, b_}, kDns);
    Fail(a_, 2);
    Fail(b_, 1);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.2", "192.0.2.1"}));
}

TEST_F(HostIPCacheTest, RankingExampleIsTheSameFromEveryStartingOrder) {
    std::vector<GSLBAddr> order = {a_, b_, c_, d_};
    // next_permutation stops after the highest order, so it reaches all of them only when it
    // starts from the lowest.
    std::sort(order.begin(), order.end());
    int permutations = 0;
    do {
        // Lists and counts from the previous round would otherwise add up and hide the effect of
        // the starting order.
        HostIPCache::Clear();
        HostIPCache::Update("h", order, kDns);
        // This gives one address per tier: a has 10 of 10, b has no history, c has 50 of 51, about
        // 0.98, and d has 0 of 2. The expected order is a, b, c, d.
        Succeed(a_, 10);
        Succeed(c_, 50);
        Fail(c_, 1);
        Fail(d_, 2);
        EXPECT_EQ(Ips("h"), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}))
            << "start " << order[0].ip << " " << order[1].ip << " " << order[2].ip << " "
            << order[3].ip;
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    // Four distinct addresses have 4! = 24 orders. A smaller number would mean that some starting
    // orders were skipped.
    EXPECT_EQ(permutations, 24);
}

// For an address the host already holds, an answer changes neither rank nor counts: b stays first
// with 3 successes although the answer names a first.
TEST_F(HostIPCacheTest, RepeatedAddressKeepsPlaceAndHistory) {
    HostIPCache::Update("h", {a_, b_}, kDns);
    Succeed(b_, 3);
    SetTime(b_, 77);
    HostIPCache::Update("h", {a_, b_}, kDns);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.2", "192.0.2.1"}));
    EXPECT_EQ(Record(b_).success_count, 3u);
    EXPECT_EQ(Record(b_).last_success_time, 77);
}

TEST_F(HostIPCacheTest, OnlyStaticAnswersTurnDnsRecordsIntoStatic) {
    struct Case {
        int32_t first;
        int32_t second;
        int32_t expected;
    };
    // Each row gives the first source, the second source and the source expected in the record.
    // The first row is the one where the second answer changes it.
    const Case cases[] = {
        {kDns, kStatic, kStatic}, {kDns, kAgw, kDns},    {kStatic, kDns, kStatic},
        {kAgw, kDns, kAgw},       {kAgw, kStatic, kAgw}, {kStatic, kAgw, kStatic},
    };
    for (const Case& c : cases) {
        HostIPCache::Clear();
        HostIPCache::Update("h", {a_}, c.first);
        Succeed(a_, 2);
        HostIPCache::Update("h", {a_}, c.second);
        EXPECT_EQ(Record(a_).source_type, c.expected) << c.first << " then " << c.second;
        // The surviving successes show that the source is changed inside the existing record and
        // that no fresh record took its place.
        EXPECT_EQ(Record(a_).success_count, 2u) << c.first << " then " << c.second;
        EXPECT_EQ(HostIPCache::GetAddr("h", kAny, c.expected), a_);
        // The mask holds all sources but the expected one, so a record that matched a second
        // source would be found here.
        EXPECT_TRUE(
            HostIPCache::GetAddr("h", kAny, HostIPCache::E_IP_SOURCE_ALL & ~c.expected).ip.empty());
    }
}

// Records belong to addresses, not to hosts. When h2 names b for the first time, b gets a new
// record, and the 5 successes earned through h1 are gone for h1 as well.
TEST_F(HostIPCacheTest, FreshRecordReplacesHistoryForEveryHost) {
    HostIPCache::Update("h1", {a_, b_}, kDns);
    Succeed(b_, 5);
    EXPECT_EQ(Ips("h1"), (Strings{"192.0.2.2", "192.0.2.1"}));

    HostIPCache::Update("h2", {b_}, kAgw);
    EXPECT_EQ(Record(b_).success_count, 0u);
    EXPECT_EQ(Record(b_).source_type, kAgw);
    // h1 is not re-sorted by h2's answer...
    EXPECT_EQ(Ips("h1"), (Strings{"192.0.2.2", "192.0.2.1"}));
    // ...and its DNS lookup no longer sees b, whose record is now GSLB_AGW.
    EXPECT_EQ(HostIPCache::GetAddr("h1", kAny, kDns), a_);

    // h1's next sort reads b's fresh record: a's success now ranks it first.
    Succeed(a_);
    EXPECT_EQ(Ips("h1"), (Strings{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(HostIPCacheTest, LookupsMatchProtocolAndSourceExactly) {
    const GSLBAddr http("192.0.2.1", kHttp, 80);
    const GSLBAddr https("192.0.2.1", GSLBAddr::E_IP_PROTOCOL_HTTPS, 443);
    HostIPCache::Update("h", {a_}, kDns);
    HostIPCache::Update("g", {http}, kStatic);
    HostIPCache::Update("g", {https}, kAgw);

    // The source mask admits everything here, so the empty result comes from the protocol alone: h
    // holds just an ANY address.
    EXPECT_TRUE(HostIPCache::GetAddr("h", kHttp, HostIPCache::E_IP_SOURCE_ALL).ip.empty());
    EXPECT_TRUE(HostIPCache::GetAddr("g", kAny, HostIPCache::E_IP_SOURCE_ALL).ip.empty());
    EXPECT_EQ(HostIPCache::GetAddr("g", kHttp, HostIPCache::E_IP_SOURCE_ALL), http);
    EXPECT_TRUE(HostIPCache::GetAddr("g", kHttp, kDns).ip.empty());
    EXPECT_TRUE(HostIPCache::GetAddr("g", kHttp, kAgw).ip.empty());
    EXPECT_EQ(HostIPCache::GetAddr("g", GSLBAddr::E_IP_PROTOCOL_HTTPS, kAgw), https);
    // A mask of 0 matches no source, even though the address and protocol exist.
    EXPECT_TRUE(HostIPCache::GetAddr("g", GSLBAddr::E_IP_PROTOCOL_HTTPS, 0).ip.empty());
    // Host names are keys as given.
    EXPECT_TRUE(HostIPCache::GetAddr("H", kAny, kDns).ip.empty());
    EXPECT_TRUE(HostIPCache::GetAddr("nobody", kAny, kDns).ip.empty());

    // Two protocols of one ip are separate addresses with separate records.
    Fail(http, 4);
    // One ip is left, but its text fits both addresses. The next check compares the whole address
    // to show that the HTTPS one survived.
    EXPECT_EQ(Ips("g"), (Strings{"192.0.2.1"}));
    EXPECT_EQ(HostIPCache::GetHostAddrs("g")[0], https);
}

TEST_F(HostIPCacheTest, ConnectionReportRecordIsInvisibleUntilAnAnswerNamesIt) {
    // A report of zero successes still creates a record. No host holds the address, so its source
    // stays unknown.
    Succeed(a_, 0);
    EXPECT_EQ(Record(a_).source_type, HostIPCache::E_IP_SOURCE_UNKNOWN);
    EXPECT_EQ(HostIPCache::GetAddrSourceType(a_), 0);
    // The drop rule also applies to records no host holds: three failures keep the record and the
    // fourth removes it.
    Fail(a_, 3);
    EXPECT_TRUE(HasRecord(a_));
    Fail(a_);
    EXPECT_FALSE(HasRecord(a_));

    // These 3 failures start a new record. The answer then brings a into a host for the first
    // time, which resets the count to 0, so old reports do not push a new address towards its
    // drop.
    Fail(a_, 3);
    HostIPCache::Update("h", {a_}, kDns);
    EXPECT_EQ(Record(a_).fail_count, 0u);
    EXPECT_EQ(Record(a_).source_type, kDns);
    EXPECT_EQ(HostIPCache::GetAddrSourceType(a_), kDns);
}

// Unknown values must be ignored completely: a source must not add to the host's list, and a
// property kind must not create a record or alter one that exists.
TEST_F(HostIPCacheTest, UnknownSourceOrKindAndEmptyAnswersChangeNothing) {
    for (int32_t source : {0, 3, 7, 8, -1}) {
        HostIPCache::Update("h", {a_}, source);
        EXPECT_TRUE(HostIPCache::GetHostAddrs("h").empty()) << source;
    }
    HostIPCache::Update("h", {}, kDns);
    EXPECT_TRUE(HostIPCache::GetHostAddrs("h").empty());

    for (int32_t kind : {0, 1, 5, -2}) {
        HostIPCache::UpdateAddrProperty(b_, 9, kind);
        EXPECT_FALSE(HasRecord(b_)) << kind;
    }
    HostIPCache::Update("h", {a_}, kDns);
    // The same unknown kind is tried on a record that exists, because the loop above covers just
    // addresses without one.
    HostIPCache::UpdateAddrProperty(a_, 9, 1);
    EXPECT_EQ(Record(a_).success_count, 0u);
    EXPECT_EQ(Record(a_).fail_count, 0u);
}

TEST_F(HostIPCacheTest, ClearEmptiesEverything) {
    HostIPCache::Update("h", {a_, b_}, kDns);
    // c gets a record without belonging to a host, so the test also shows that Clear reaches
    // records outside the lists.
    Succeed(c_);
    HostIPCache::Clear();
    EXPECT_TRUE(HostIPCache::GetAddr("h", kAny, HostIPCache::E_IP_SOURCE_ALL).ip.empty());
    EXPECT_TRUE(HostIPCache::GetHostAddrs("h").empty());
    EXPECT_FALSE(HasRecord(a_));
    EXPECT_FALSE(HasRecord(c_));
}

// Adding 3 to UINT64_MAX - 1 in 64 bits wraps to 1, and 4 failures would then exceed the limit.
// The comparison must hold without that wrap, so the address stays.
TEST_F(HostIPCacheTest, HugeSuccessCountDoesNotWrapIntoADrop) {
    HostIPCache::Update("h", {a_}, kDns);
    Succeed(a_, UINT64_MAX - 1);
    Fail(a_, 4);
    EXPECT_EQ(Ips("h"), (Strings{"192.0.2.1"}));
}

// Splits the index over the last two octets, so 300 with prefix "10.0." becomes 10.0.1.44. The
// addresses stay distinct and valid up to 65536 of them.
std::vector<GSLBAddr> Numbered(const std::string& prefix, size_t count) {
    std::vector<GSLBAddr> addrs;
    for (size_t i = 0; i < count; ++i) {
        addrs.push_back(Any(prefix + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    }
    return addrs;
}

// The bound on one host's list: held addresses never make way for new ones,
// new ones are taken in answer order while there is room, and the ranking
// of what is kept is the usual one.
TEST_F(HostIPCacheTest, ANewAddressIsTakenOnlyWhileTheHostHasRoom) {
    const size_t kMax = HostIPCache::kMaxHostAddrs;
    struct Case {
        const char* name;
        size_t held;
        Strings answer;  // 10.0.x.y are held, 192.0.2.x new
        Strings kept;    // the new addresses the host holds afterwards
    };
    const Case cases[] = {
        {"room for all",
         kMax - 3,
         {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
         {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
        {"room for two",
         kMax - 2,
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"},
         {"192.0.2.1", "192.0.2.2"}},
        {"full host", kMax, {"192.0.2.1"}, {}},
        {"held names take no room",
         kMax - 1,
         {"10.0.0.0", "192.0.2.1", "192.0.2.2"},
         {"192.0.2.1"}},
        {"a repeated new address takes two places",
         kMax - 2,
         {"192.0.2.1", "192.0.2.1", "192.0.2.2"},
         {"192.0.2.1", "192.0.2.1"}},
    };
    for (const Case& c : cases) {
        HostIPCache::Clear();
        const std::vector<GSLBAddr> held = Numbered("10.0.", c.held);
        HostIPCache::Update("h", held, kDns);
        // The lowest-ranked held address has failed; a new one still does
        // not take its place.
        Fail(held[0]);
        // With one success held[1] ranks first, and with one failure held[0] ranks last. New
        // addresses without history must land between them, which the front and back checks below
        // rely on.
        Succeed(held[1]);
        std::vector<GSLBAddr> answer;
        for (const std::string& ip : c.answer) {
            answer.push_back(Any(ip));
        }
        HostIPCache::Update("h", answer, kStatic);

        const std::vector<GSLBAddr> got = HostIPCache::GetHostAddrs("h");
        // This must stop the test on failure, because front and back below need a list that is not
        // empty.
        ASSERT_EQ(got.size(), c.held + c.kept.size()) << c.name;
        EXPECT_EQ(got.front(), held[1]) << c.name;
        EXPECT_EQ(got.back(), held[0]) << c.name;
        Strings kept;
        for (const GSLBAddr& addr : got) {
            // New addresses start with "192." and the held ones with "10.", so four characters
            // tell them apart.
            if (addr.ip.compare(0, 4, "192.") == 0) {
                kept.push_back(addr.ip);
            }
        }
        EXPECT_EQ(kept, c.kept) << c.name;
        for (const GSLBAddr& addr : held) {
            // A count of exactly 1 shows both that no held address was pushed out and that naming
            // one again does not enter it twice.
            EXPECT_EQ(std::count(got.begin(), got.end(), addr), 1) << c.name << " " << addr.ip;
        }
        for (const GSLBAddr& addr : answer) {
            const bool is_kept = std::find(got.begin(), got.end(), addr) != got.end();
            // A refused address must leave no record behind, so list and records have to agree for
            // every address of the answer.
            EXPECT_EQ(HasRecord(addr), is_kept) << c.name << " " << addr.ip;
        }
    }
}

TEST_F(HostIPCacheTest, AFloodOfNewAddressesKeepsTheFirstUpToTheBound) {
    const std::vector<GSLBAddr> flood = Numbered("10.1.", 3360);
    HostIPCache::Update("h", flood, kAgw);
    // The flood has to be longer than the bound, since this range and the index below reach up to
    // kMaxHostAddrs. Without any history, rank order is answer order.
    const std::vector<GSLBAddr> expected(flood.begin(), flood.begin() + HostIPCache::kMaxHostAddrs);
    EXPECT_EQ(HostIPCache::GetHostAddrs("h"), expected);
    EXPECT_FALSE(HasRecord(flood[HostIPCache::kMaxHostAddrs]));
    EXPECT_FALSE(HasRecord(flood.back()));

    // A second flood of other addresses finds the host full.
    HostIPCache::Update("h", Numbered("10.2.", 3360), kAgw);
    EXPECT_EQ(HostIPCache::GetHostAddrs("h"), expected);

    // Dropping an address by its failures makes room for one more.
    Fail(expected[5], 4);
    HostIPCache::Update("h", {a_, b_}, kAgw);
    const std::vector<GSLBAddr> got = HostIPCache::GetHostAddrs("h");
    ASSERT_EQ(got.size(), HostIPCache::kMaxHostAddrs);
    EXPECT_EQ(got.back(), a_);
    EXPECT_FALSE(HasRecord(b_));
}

// An answer that cannot add an address must not reset the history that
// other hosts and reports gave it.
TEST_F(HostIPCacheTest, ANewAddressLeftOutTouchesNoRecord) {
    HostIPCache::Update("other", {a_}, kDns);
    Succeed(a_, 5);
    Fail(b_, 2);  // a record no host holds
    HostIPCache::Update("full", Numbered("10.0.", HostIPCache::kMaxHostAddrs), kDns);

    // With room in the host, this answer would have given a and b fresh static records. The checks
    // below show that a refusal leaves counts and sources as they were.
    HostIPCache::Update("full", {a_, b_}, kStatic);
    EXPECT_EQ(HostIPCache::GetHostAddrs("full").size(), HostIPCache::kMaxHostAddrs);
    EXPECT_EQ(Record(a_).success_count, 5u);
    EXPECT_EQ(Record(a_).source_type, kDns);
    EXPECT_EQ(Record(b_).fail_count, 2u);
    EXPECT_EQ(Record(b_).source_type, HostIPCache::E_IP_SOURCE_UNKNOWN);
    EXPECT_EQ(HostIPCache::GetAddr("other", kAny, kDns), a_);

    // Reports on it still reach only the host that holds it.
    Fail(a_, 9);
    EXPECT_TRUE(HostIPCache::GetHostAddrs("other").empty());
    EXPECT_EQ(HostIPCache::GetHostAddrs("full").size(), HostIPCache::kMaxHostAddrs);
}

// One address held by several hosts, once by some and twice by one: every
// report re-ranks each of them, a removal clears it from all, and a host
// that later names it again holds it anew.
TEST_F(HostIPCacheTest, ReportsOnASharedAddressReachEveryHolder) {
    HostIPCache::Update("h1", {a_, c_}, kDns);
    HostIPCache::Update("h2", {b_, c_, c_}, kStatic);
    HostIPCache::Update("h3", {c_}, kAgw);
    HostIPCache::Update("h4", {d_}, kDns);

    Succeed(c_);
    EXPECT_EQ(Ips("h1"), (Strings{"192.0.2.3", "192.0.2.1"}));
    EXPECT_EQ(Ips("h2"), (Strings{"192.0.2.3", "192.0.2.3", "192.0.2.2"}));
    // c now has 1 success in 3 tries and falls below the addresses without history, in h1 and in
    // h2 alike. Its two copies in h2 move together.
    Fail(c_, 2);
    EXPECT_EQ(Ips("h1"), (Strings{"192.0.2.1", "192.0.2.3"}));
    EXPECT_EQ(Ips("h2"), (Strings{"192.0.2.2", "192.0.2.3", "192.0.2.3"}));
    EXPECT_EQ(Ips("h3"), (Strings{"192.0.2.3"}));

    // 1 success: the fifth failure drops it.
    Fail(c_, 3);
    EXPECT_EQ(Ips("h1"), (Strings{"192.0.2.1"}));
    EXPECT_EQ(Ips("h2"), (Strings{"192.0.2.2"}));
    EXPECT_TRUE(HostIPCache::GetHostAddrs("h3").empty());
    EXPECT_EQ(Ips("h4"), (Strings{"192.0.2.4"}));
    EXPECT_FALSE(HasRecord(c_));

    // h2 alone names c again, so h1 must not get it back. The old counts are gone too, and c
    // starts behind b.
    HostIPCache::Update("h2", {c_}, kStatic);
    EXPECT_EQ(Ips("h2"), (Strings{"192.0.2.2", "192.0.2.3"}));
    Succeed(c_);
    EXPECT_EQ(Ips("h2"), (Strings{"192.0.2.3", "192.0.2.2"}));
    EXPECT_TRUE(HostIPCache::GetHostAddrs("h1") == std::vector<GSLBAddr>{a_});
    // The new record has one success, so its limit is 1 + 3 = 4 and five failures drop it.
    Fail(c_, 5);
    EXPECT_EQ(Ips("h2"), (Strings{"192.0.2.2"}));
}

// Ratios 1.0, 0.995 and 0.988 with times 1, 2, 3: x beats z by ratio, z
// beats y by time, y beats x by time. No order satisfies all three.
TEST_F(HostIPCacheTest, CyclicRankingStillKeepsEveryAddress) {
    const GSLBAddr x = Any("198.51.100.1");
    const GSLBAddr y = Any("198.51.100.2");
    const GSLBAddr z = Any("198.51.100.3");
    std::vector<GSLBAddr> addrs = {x, y, z, a_, b_, c_};
    std::sort(addrs.begin(), addrs.end());
    do {
        HostIPCache::Clear();
        HostIPCache::Update("h", addrs, kDns);
        // Successes go in before failures on purpose: 5 or 12 failures on a record without
        // successes would drop the address before its ratio is set up.
        Succeed(x, 1000);
        Succeed(y, 995);
        Fail(y, 5);
        Succeed(z, 988);
        Fail(z, 12);
        SetTime(x, 1);
        SetTime(y, 2);
        SetTime(z, 3);
        // This report sorts the list once more with the whole cycle in place. The addresses
        // without history and the failed a are there so that the cycle sits among other tiers.
        Fail(a_, 1);
        std::vector<GSLBAddr> held = HostIPCache::GetHostAddrs("h");
        // No particular order can be expected from a cycle, so both sides are sorted and just
        // their content is compared. The expected copy is separate because addrs must keep its
        // permutation for the next step.
        std::sort(held.begin(), held.end());
        std::vector<GSLBAddr> expected = addrs;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(held, expected);
    } while (std::next_permutation(addrs.begin(), addrs.end()));
}

// Random histories over a few hosts sharing addresses: every re-sort keeps
// each host's addresses, and the lists agree with what was entered.
TEST_F(HostIPCacheTest, RandomHistoriesKeepEveryHostsAddresses) {
    // The fixed seed makes a failing step number reproducible, as the output of mt19937 is set by
    // the standard.
    std::mt19937 rng(12345);
    std::vector<GSLBAddr> pool;
    for (int i = 0; i < 12; ++i) {
        pool.push_back(Any("203.0.113." + std::to_string(i)));
    }
    const std::vector<std::string> hosts = {"h0", "h1", "h2", "h3"};
    // A model of the lists without rank. It needs a multiset because one answer can name an
    // address twice. It knows no size bound: 12 addresses held at most twice give at most 24
    // entries per host.
    std::map<std::string, std::multiset<GSLBAddr>> expected;
    for (int step = 0; step < 4000; ++step) {
        const GSLBAddr& addr = pool[rng() % pool.size()];
        const unsigned action = rng() % 10;
        // Of ten values two enter an answer, four report successes, two set a time and two report
        // a failure, so addresses are both dropped and entered again during the run.
        if (action < 2) {
            const std::string& host = hosts[rng() % hosts.size()];
            std::vector<GSLBAddr> answer = {addr, pool[rng() % pool.size()]};
            HostIPCache::Update(host, answer, kDns);
            // The copy is needed so that both entries of an answer are checked against the earlier
            // state. Checked against the live set, the second copy of a repeated address would be
            // missed.
            const std::multiset<GSLBAddr> before = expected[host];
            for (const GSLBAddr& entered : answer) {
                if (before.count(entered) == 0) {
                    expected[host].insert(entered);
                }
            }
        } else if (action < 6) {
            Succeed(addr, rng() % 3);
        } else if (action < 8) {
            SetTime(addr, static_cast<int64_t>(rng() % 50));
        } else {
            HostIPCache::AddrProperty before;
            // The record must be read before the failure is reported, as a drop removes it.
            // Without a record the report makes 1 failure against a limit of 3, so nothing is
            // dropped.
            const bool had = HostIPCache::GetAddrProperty(addr, &before);
            Fail(addr);
            if (had && before.fail_count + 1 > before.success_count + 3) {
                for (auto& entry : expected) {
                    // Erasing by value removes both copies of an address held twice, as the cache
                    // does.
                    entry.second.erase(addr);
                }
            }
        }
        // All hosts are checked after each step, because a report on a shared address can change
        // lists other than the one last updated.
        for (const std::string& host : hosts) {
            const std::vector<GSLBAddr> held = HostIPCache::GetHostAddrs(host);
            const std::multiset<GSLBAddr> got(held.begin(), held.end());
            ASSERT_EQ(got, expected[host]) << "step " << step << " host " << host;
            // A held address must have a record, since ranking and source lookups read it.
            for (const GSLBAddr& a : held) {
                ASSERT_TRUE(HasRecord(a)) << "step " << step;
            }
        }
    }
}

}  // namespace
