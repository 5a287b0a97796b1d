// Running out of memory in the address cache and the GSLB answer readers:
// every allocation of an update or a parse fails in turn. The cache must
// stay whole (each listed address has its record and index entry, no empty
// list is left) and a reader must say 3400, not that the answer was bad.
// The shared empty answer that failures carry needs no memory at all.
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_text.h"
#include "common/shared_bytes.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/protocol_query_gslb.h"
#include "support/failing_new.h"
#include "tarvik_errcode.h"

namespace {

using tarvik::GSLBAddr;
using tarvik::HostIPCache;

const int32_t kStatic = HostIPCache::E_IP_SOURCE_GSLB_STATIC;
// A long IPv6 text: its copies need memory of their own.
const GSLBAddr kNew6("2001:db8:1234:5678:9abc:def0:1234:5678", 0, 0);
const GSLBAddr kNew4("192.0.2.7", 0, 0);
const GSLBAddr kShared("192.0.2.8", 0, 0);
const GSLBAddr kHeld("192.0.2.9", 0, 0);

// Runs `work` with the n-th allocation failing, for n = 1, 2, ... until a
// run makes no more allocations than that; `check` sees each outcome.
void ForEachFailingAllocation(const std::function<void()>& setup, const std::function<void()>& work,
                              const std::function<void(long n, bool threw)>& check) {
    for (long n = 1;; ++n) {
        setup();
        bool threw = false;
        morv_test::FailNthAllocation(n);
        try {
            work();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool failed = morv_test::AllocationFailed();
        morv_test::Disarm();
        if (!failed) {
            ASSERT_FALSE(threw) << n;
            return;
        }
        check(n, threw);
    }
}

// Drops every address of `host` by failed connections: an address the
// index does not know stays behind.
void FailEveryAddr(const std::string& host) {
    for (const GSLBAddr& addr : HostIPCache::GetHostAddrs(host)) {
        HostIPCache::UpdateAddrProperty(addr, 4, HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
    }
}

// First in this program: the shared empty answer that failures carry must
// not need memory on its first use, which may be the report of a process's
// very first failure.
TEST(NoBytesAllocFailure, FirstUseAllocatesNothing) {
    const tarvik::SharedBytes* none = nullptr;
    bool threw = false;
    morv_test::FailNthAllocation(1, morv_test::E_FAIL_FROM_ON);
    try {
        none = &tarvik::NoBytes();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    const bool failed = morv_test::AllocationFailed();
    morv_test::Disarm();
    EXPECT_FALSE(threw);
    EXPECT_FALSE(failed);
    ASSERT_NE(none, nullptr);
    ASSERT_TRUE(*none);
    EXPECT_TRUE((*none)->empty());
}

TEST(CacheAllocFailure, AnUpdateEntersEachAddressWholeOrNotAtAll) {
    struct Case {
        const char* name;
        std::vector<GSLBAddr> before;  // what "h" holds first
    };
    const Case cases[] = {
        {"a host seen for the first time", {}},
        {"a host with an address", {kHeld}},
    };
    const std::vector<GSLBAddr> answer = {kNew4, kShared, kNew6, kHeld};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto setup = [&] {
            HostIPCache::Clear();
            HostIPCache::Update("other", {kShared}, kStatic);
            if (!c.before.empty()) {
                HostIPCache::Update("h", c.before, kStatic);
            }
        };
        ForEachFailingAllocation(
            setup, [&] { HostIPCache::Update("h", answer, kStatic); },
            [&](long n, bool /*threw*/) {
                SCOPED_TRACE(n);
                for (const GSLBAddr& addr : HostIPCache::GetHostAddrs("h")) {
                    EXPECT_TRUE(HostIPCache::GetAddrProperty(addr, nullptr)) << addr.ip;
                }
                // Answered again, every address is served and kept.
                HostIPCache::Update("h", answer, kStatic);
                EXPECT_EQ(HostIPCache::GetHostAddrs("h").size(), answer.size());
                EXPECT_NE(HostIPCache::GetAddr("h", 0, kStatic).ip, "");
                // Every address can still be removed, from both hosts.
                FailEveryAddr("h");
                EXPECT_TRUE(HostIPCache::GetHostAddrs("h").empty());
                EXPECT_TRUE(HostIPCache::GetHostAddrs("other").empty());
                EXPECT_EQ(HostIPCache::GetAddr("h", 0, kStatic).ip, "");
            });
    }
    HostIPCache::Clear();
}

std::string Answer(const std::string& inner, int version) {
    std::vector<char> data(4 * ((inner.size() + 2) / 3) + 1);
    tarvik::Base64Encode(reinterpret_cast<const unsigned char*>(inner.data()),
                         static_cast<int>(inner.size()), data.data());
    return "{\"header\":{\"version\":" + std::to_string(version) +
           ",\"sequence\":1,\"command_id\":1,\"result\":0},\"data\":\"" + data.data() + "\"}";
}

TEST(GslbAnswerAllocFailure, ReadersSayOutOfMemoryNotBadAnswer) {
    const std::string one_host = Answer(
        "{\"host\":\"h\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"http\",\"port\":80}]}", 2);
    const std::string several = Answer(
        "{\"dns\":[{\"host\":\"a\",\"ips\":[{\"ip\":\"192.0.2.1\",\"protocol\":\"any\",\"port\":0}]"
        "},"
        "{\"host\":\"b\",\"ips\":[{\"ip\":\"192.0.2.2\",\"protocol\":\"any\",\"port\":0}]}]}",
        2);
    struct Case {
        const char* name;
        std::function<int()> read;
    };
    const Case cases[] = {
        {"one host",
         [&] {
             tarvik::GSLBSingleHostResponse result;
             return tarvik::ProtocolQueryGSLB::ParseSingleHost(one_host, &result);
         }},
        {"several hosts",
         [&] {
             tarvik::GSLBMultiHostResponse result;
             return tarvik::ProtocolQueryGSLB::ParseMultiHost(several, &result);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.read(), 0);
        int code = -1;
        ForEachFailingAllocation([] {}, [&] { code = c.read(); },
                                 [&](long n, bool threw) {
                                     EXPECT_FALSE(threw) << n;
                                     EXPECT_EQ(code, TARVIK_ERR_OUT_OF_MEMORY) << n;
                                 });
    }
}

TEST(GslbAnswerAllocFailure, TheJsonReaderPassesOutOfMemoryOn) {
    const std::string text = "{\"a\":[1,2,{\"b\":\"a text longer than a short string\"}]}";
    ForEachFailingAllocation([] {},
                             [&] {
                                 Json::Value value;
                                 tarvik::JsonText::Parse(text, &value);
                             },
                             [&](long n, bool threw) { EXPECT_TRUE(threw) << n; });
}

}  // namespace
