// The GSLB server finder against the namespace's resolver, where the GSLB
// host resolves to 127.0.0.81 and the built-in list holds 127.0.0.80. Every
// finder case runs in a fresh process: the cache file is read once per
// process, and the waiting set and the address cache are process-wide.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/json_text.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/gslb_test_support.h"
#include "http_dns_task/host_ip_cache.h"
#include "tarvik_errcode.h"

namespace {

using morv_test::OnWorker;
using morv_test::WaitOnWorker;
using tarvik::g_gslb_host;
using tarvik::g_waiting_parsers;
using tarvik::g_worker_thread;
using tarvik::GSLBAddr;
using tarvik::GSLBParser;
using tarvik::HostIPCache;

// The two addresses differ, so the address a finder returns tells whether it came from a lookup or
// from the compiled list.
const char kResolvedIp[] = "127.0.0.81";
const char kBuiltInIp[] = "127.0.0.80";

// Built-in, cached and resolved servers are all expected as HTTP on port 80, so cases vary just
// the ip.
GSLBAddr Server(const std::string& ip) {
    return GSLBAddr(ip, GSLBAddr::E_IP_PROTOCOL_HTTP, 80);
}

// Call it from code that already runs on the worker thread, as the cases do, because it reads the
// process-wide cache without a hop of its own. Protocol and port are checked here, so callers can
// compare plain ip lists; the order is the cache's.
std::vector<std::string> CachedServerIps() {
    std::vector<std::string> ips;
    for (const GSLBAddr& addr : HostIPCache::GetHostAddrs(g_gslb_host)) {
        EXPECT_EQ(GSLBAddr::E_IP_PROTOCOL_HTTP, addr.protocol) << addr.ip;
        EXPECT_EQ(80, addr.port) << addr.ip;
        ips.push_back(addr.ip);
    }
    return ips;
}

// One finder made, used and deleted on the worker thread.
class Finder {
  public:
    Finder() {
        OnWorker([this] { m_parser.reset(new GSLBParser(&g_worker_thread)); });
    }
    // Deleting the parser also takes it out of the waiting set, so a finder that leaves its scope
    // does not keep WaitSetEmpty from succeeding.
    ~Finder() {
        OnWorker([this] { m_parser.reset(); });
    }
    // No thread hop happens here: calls made through the arrow belong inside an OnWorker body.
    GSLBParser* operator->() const { return m_parser.get(); }
    GSLBParser* get() const { return m_parser.get(); }
    // The way every caller uses a finder: start it, ask it once. `then`
    // runs in the same worker message, before any answer can arrive.
    GSLBAddr StartAndGet(const std::function<void()>& then = nullptr) {
        GSLBAddr addr;
        // Capturing the local by reference works because OnWorker returns after the function has
        // run.
        OnWorker([&] {
            m_parser->Start();
            addr = m_parser->GetGSLBAddr();
            if (then) {
                then();
            }
        });
        return addr;
    }
    // WaitingNow and BusyNow read the state directly and are meant for code already on the worker;
    // Waiting and Busy wrap them in a message for the test thread. The two states are separate: a
    // finder with no attempts left can wait in the set with neither a lookup nor a retry timer.
    bool WaitingNow() const { return g_waiting_parsers.count(m_parser.get()) != 0; }
    bool BusyNow() const {
        return m_parser->LookupPendingForTest() || m_parser->RetryPendingForTest();
    }
    bool Waiting() const {
        bool in = false;
        OnWorker([&] { in = WaitingNow(); });
        return in;
    }
    bool Busy() const {
        bool busy = false;
        OnWorker([&] { busy = BusyNow(); });
        return busy;
    }

  private:
    std::unique_ptr<GSLBParser> m_parser;
};

// The count covers the lookups of every finder in the process, which is why cases that check it
// start in a fresh process.
int64_t Lookups() {
    return GSLBParser::LookupsStartedForTest();
}

// An empty set does not mean success: a finder also leaves it after its fifth failure, or when
// cancelled or destroyed. Cases therefore check the cache or the file afterwards.
bool WaitSetEmpty() {
    return WaitOnWorker([] { return g_waiting_parsers.empty(); });
}

// Counts the resolver answers that reach any finder and lets a test change
// them; installed on the worker thread.
struct AnswerScript {
    // Atomic because the filter raises it on the worker while the test thread reads it.
    std::atomic<int> answers{0};
    // `n` counts from 1, so a script can change the first answer and let the second through. Set
    // this before Install, since the filter may read it on the worker from then on; left empty,
    // answers are counted but not changed.
    std::function<void(int n, std::vector<std::string>*, std::vector<std::string>*, int*)> change;

    void Install() {
        OnWorker([this] {
            GSLBParser::SetAnswerFilterForTest(
                [this](std::vector<std::string>* v4, std::vector<std::string>* v6, int* code) {
                    int n = ++answers;
                    if (change) {
                        change(n, v4, v6, code);
                    }
                });
        });
    }
    // The filter holds `this`, so it must be gone before the object is. Cases declare the script
    // ahead of their finders, so the finders are destroyed first and the filter outlives their
    // lookups.
    ~AnswerScript() {
        OnWorker([] { GSLBParser::SetAnswerFilterForTest(nullptr); });
    }
};

// The marker keeps a file that was not written apart from one that is empty.
std::string FileText(const morv_test::TempDataDir& dir) {
    std::string text;
    if (!morv_test::ReadFile(dir.CacheFile(), &text)) {
        return "<no file>";
    }
    return text;
}

// ---- The built-in list ---------------------------------------------------

TEST(GslbBuiltInList, CompiledListNamesTheBuiltInHostAndAddresses) {
    Json::Value list;
    ASSERT_TRUE(tarvik::JsonText::Parse(GSLBParser::FixedListText(), &list));
    EXPECT_EQ(MORV_GSLB_HOST, list["gslb_host"].asString());
    ASSERT_TRUE(list["gslb_ips"].isArray());
    // With a single address the random pick below has one possible result.
    ASSERT_EQ(1u, list["gslb_ips"].size());
    EXPECT_EQ(kBuiltInIp, list["gslb_ips"][0].asString());
    EXPECT_EQ(Server(kBuiltInIp), GSLBParser::PickFromList(GSLBParser::FixedListText()));
}

TEST(GslbBuiltInList, UnusableListsGiveNoAddress) {
    const std::string host = std::string("\"") + MORV_GSLB_HOST + "\"";
    const std::vector<std::string> unusable = {
        "",
        "not json",
        "[\"127.0.0.80\"]",
        "{\"gslb_ips\":[\"127.0.0.80\"]}",
        "{\"gslb_host\":\"other.morv.test\",\"gslb_ips\":[\"127.0.0.80\"]}",
        "{\"gslb_host\":7,\"gslb_ips\":[\"127.0.0.80\"]}",
        "{\"gslb_host\":" + host + "}",
        "{\"gslb_host\":" + host + ",\"gslb_ips\":[]}",
        "{\"gslb_host\":" + host + ",\"gslb_ips\":\"127.0.0.80\"}",
        "{\"gslb_host\":" + host + ",\"gslb_ips\":[\"127.0.0.80\",\"\"]}",
        "{\"gslb_host\":" + host + ",\"gslb_ips\":[\"127.0.0.80\",5]}",
        "{\"gslb_host\":" + host + ",\"gslb_ips\":[null,\"127.0.0.80\"]}",
    };
    for (const std::string& text : unusable) {
        EXPECT_TRUE(GSLBParser::PickFromList(text).ip.empty()) << text;
    }
}

TEST(GslbBuiltInList, EveryPickIsDrawnAfresh) {
    const std::string text = std::string("{\"gslb_host\":\"") + MORV_GSLB_HOST +
                             "\",\"gslb_ips\":[\"127.0.0.80\",\"127.0.0.82\",\"::1\"]}";
    std::map<std::string, int> seen;
    for (int i = 0; i < 600; ++i) {
        GSLBAddr addr = GSLBParser::PickFromList(text);
        EXPECT_EQ(GSLBAddr::E_IP_PROTOCOL_HTTP, addr.protocol);
        EXPECT_EQ(80, addr.port);
        ++seen[addr.ip];
    }
    ASSERT_EQ(3u, seen.size());
    // The standard deviation of each count is sqrt(600 * 1/3 * 2/3), about 11.5, so the bounds lie
    // some 8.7 deviations from 200.
    for (const auto& entry : seen) {
        // 200 expected each; the bounds are many standard deviations wide.
        EXPECT_GT(entry.second, 100) << entry.first;
        EXPECT_LT(entry.second, 300) << entry.first;
    }
}

// ---- First start of the process -------------------------------------------

TEST(GslbFinderFirstStart, WithoutCacheFileUsesBuiltInListAndOneLookup) {
    // Must come first: the parent process returns inside the macro, so the directory and the
    // finder below are made in the child alone.
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    Finder finder;
    // The built-in address comes back at once; the finder does not hold its caller until the
    // lookup answers.
    EXPECT_EQ(Server(kBuiltInIp), finder.StartAndGet([&] {
        // Start began the lookup; the miss of GetGSLBAddr only joined the set.
        EXPECT_EQ(1, Lookups());
        EXPECT_TRUE(finder.WaitingNow());
        EXPECT_TRUE(finder.BusyNow());
    }));

    ASSERT_TRUE(WaitSetEmpty());
    EXPECT_FALSE(finder.Busy());
    OnWorker([] { EXPECT_EQ(std::vector<std::string>{kResolvedIp}, CachedServerIps()); });
    EXPECT_EQ("{\"iplist\":[\"127.0.0.81\"]}\n", FileText(dir));

    // Later finders hit the cache and start nothing.
    Finder later;
    EXPECT_EQ(Server(kResolvedIp), later.StartAndGet());
    // Still the one lookup from above: Start looks up by itself just on the first start in the
    // process, and a cache hit needs none.
    EXPECT_EQ(1, Lookups());
    EXPECT_FALSE(later.Waiting());
    EXPECT_FALSE(later.Busy());
}

TEST(GslbFinderFirstStart, WithCacheFileUsesItsFirstAddressAndStillLooksUp) {
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    morv_test::WriteFile(dir.CacheFile(), "{\"iplist\":[\"127.0.0.91\",\"127.0.0.92\"]}\n");
    Finder finder;
    // A cache hit does not spare the first start its lookup, so the finder is in the waiting set
    // although it already has an address.
    EXPECT_EQ(Server("127.0.0.91"), finder.StartAndGet([&] {
        EXPECT_EQ((std::vector<std::string>{"127.0.0.91", "127.0.0.92"}), CachedServerIps());
        EXPECT_EQ(1, Lookups());
        EXPECT_TRUE(finder.WaitingNow());
    }));

    ASSERT_TRUE(WaitSetEmpty());
    OnWorker([] {
        // The resolver's address is added behind those read from the file, whereas the file is
        // rewritten with the resolver's answer alone.
        EXPECT_EQ((std::vector<std::string>{"127.0.0.91", "127.0.0.92", kResolvedIp}),
                  CachedServerIps());
    });
    EXPECT_EQ("{\"iplist\":[\"127.0.0.81\"]}\n", FileText(dir));
}

TEST(GslbFinderFirstStart, NoSecondReadAfterTheCacheIsCleared) {
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    morv_test::WriteFile(dir.CacheFile(), "{\"iplist\":[\"127.0.0.91\"]}\n");
    {
        // The scope destroys this finder before the cache is cleared, so the one below starts on
        // its own.
        Finder first;
        EXPECT_EQ(Server("127.0.0.91"), first.StartAndGet());
        ASSERT_TRUE(WaitSetEmpty());
    }
    // What the hourly refresh and a new initialisation cycle do.
    OnWorker([] { HostIPCache::Clear(); });
    morv_test::WriteFile(dir.CacheFile(), "{\"iplist\":[\"127.0.0.92\"]}\n");
    Finder next;
    EXPECT_EQ(Server(kBuiltInIp), next.StartAndGet());
    // One lookup came from the first Start, the other from the cache miss in the second finder's
    // GetGSLBAddr.
    EXPECT_EQ(2, Lookups());
    ASSERT_TRUE(WaitSetEmpty());
    OnWorker([] { EXPECT_EQ(std::vector<std::string>{kResolvedIp}, CachedServerIps()); });
    EXPECT_EQ("{\"iplist\":[\"127.0.0.81\"]}\n", FileText(dir));
}

// ---- The cache file's content ---------------------------------------------

struct CacheFileCase {
    const char* name;
    std::string content;
    std::vector<std::string> cached;  // what the read puts into the cache
};

// The head has 24 bytes, so Padded(1023) adds 998 spaces and the closing brace. The brace is the
// very last byte, so cutting off the tail would break the JSON. `total` must be at least 25, or
// the unsigned subtraction wraps.
std::string Padded(size_t total) {
    std::string head = "{\"iplist\":[\"127.0.0.91\"]";
    return head + std::string(total - head.size() - 1, ' ') + "}";
}

std::string ManyAddresses(int count) {
    std::string text = "{\"iplist\":[";
    for (int i = 1; i <= count; ++i) {
        text += (i > 1 ? ",\"127.0.2." : "\"127.0.2.") + std::to_string(i) + "\"";
    }
    return text + "]}\n";
}

std::vector<std::string> ManyIps(int count) {
    std::vector<std::string> ips;
    for (int i = 1; i <= count; ++i) {
        ips.push_back("127.0.2." + std::to_string(i));
    }
    return ips;
}

class GslbCacheFile : public ::testing::TestWithParam<CacheFileCase> {};

TEST_P(GslbCacheFile, ReadOnFirstStart) {
    // The child is started with this case's full name, parameter included, so each row below gets
    // a process that has not yet read a cache file.
    MORV_IN_FRESH_PROCESS();
    const CacheFileCase& c = GetParam();
    morv_test::TempDataDir dir;
    morv_test::WriteFile(dir.CacheFile(), c.content);
    Finder finder;
    // Read inside Start, before the lookup can answer.
    OnWorker([&] {
        finder->Start();
        // Start alone must fill the cache; GetGSLBAddr is left out so that the read cannot be put
        // down to it.
        EXPECT_EQ(c.cached, CachedServerIps());
    });
    // The first lookup starts whether or not the file was usable.
    EXPECT_EQ(1, Lookups());
    ASSERT_TRUE(WaitSetEmpty());
}

// The brackets are left unclosed, so the text is not valid JSON at any depth a parser allows.
std::string DeepNesting() {
    return "{\"iplist\":" + std::string(1001, '[') + "}";
}

// Three kinds of row: a text that is too long or has no usable list gives nothing; an object or
// array as an element discards the whole list; other elements that are not addresses are skipped
// one by one. The zero-byte row passes its length, 25 bytes of JSON plus the zero and four more,
// because a plain C string would end at the zero. The names become part of the test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GslbCacheFile,
    ::testing::Values(
        CacheFileCase{"Bytes1023Used", Padded(1023), {"127.0.0.91"}},
        CacheFileCase{"Bytes1024Ignored", Padded(1024), {}}, CacheFileCase{"EmptyIgnored", "", {}},
        CacheFileCase{"ArrayRootIgnored", "[\"127.0.0.91\"]\n", {}},
        CacheFileCase{"EmptyListIgnored", "{\"iplist\":[]}\n", {}},
        CacheFileCase{"NullListIgnored", "{\"iplist\":null}\n", {}},
        CacheFileCase{"MissingListIgnored", "{\"ips\":[\"127.0.0.91\"]}\n", {}},
        CacheFileCase{"NotJsonIgnored", "127.0.0.91\n", {}},
        CacheFileCase{"DeepNestingIgnored", DeepNesting(), {}},
        CacheFileCase{"ObjectElementIgnoresAll",
                      "{\"iplist\":[\"127.0.0.91\",{\"ip\":\"127.0.0.92\"}]}\n",
                      {}},
        CacheFileCase{"ArrayElementIgnoresAll", "{\"iplist\":[\"127.0.0.91\",[]]}\n", {}},
        CacheFileCase{"NonAddressesSkipped",
                      "{\"iplist\":[\"\",null,5,true,\"gslb.morv.test\",\"127.0.0.91\",\"::1\"]}\n",
                      {"127.0.0.91", "::1"}},
        CacheFileCase{"TextEndsAtZeroByte",
                      std::string("{\"iplist\":[\"127.0.0.91\"]}\0junk", 30),
                      {"127.0.0.91"}},
        CacheFileCase{"CrLfLineEnd", "{\"iplist\":[\"127.0.0.91\"]}\r\n", {"127.0.0.91"}},
        CacheFileCase{"MoreThanTwentyAllRead", ManyAddresses(25), ManyIps(25)}),
    [](const ::testing::TestParamInfo<CacheFileCase>& info) { return info.param.name; });

// ---- Lookups and the waiting set -------------------------------------------

// Lets the process's first lookup (begun by the first start) finish, then
// empties the cache so that the next finders miss.
void FinishFirstLookupAndClear() {
    {
        Finder first;
        first.StartAndGet();
        ASSERT_TRUE(WaitSetEmpty());
    }
    OnWorker([] { HostIPCache::Clear(); });
}

TEST(GslbFinderLookup, TwoFindersOneSuccessEndsBoth) {
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    FinishFirstLookupAndClear();
    AnswerScript script;
    script.Install();
    Finder a;
    Finder b;
    // Both finders start in one worker message, so no answer can fill the cache before the second
    // has missed it.
    OnWorker([&] {
        a->Start();
        EXPECT_EQ(Server(kBuiltInIp), a->GetGSLBAddr());
        b->Start();
        EXPECT_EQ(Server(kBuiltInIp), b->GetGSLBAddr());
        // One lookup from the helper above and one for each finder here.
        EXPECT_EQ(3, Lookups());
        EXPECT_TRUE(a.WaitingNow());
        EXPECT_TRUE(b.WaitingNow());
    });

    ASSERT_TRUE(WaitSetEmpty());
    // Leaves time for a second answer, which would show in the count below if the other lookup
    // were still running.
    morv_test::Settle();
    EXPECT_FALSE(a.Busy());
    EXPECT_FALSE(b.Busy());
    // The other lookup was stopped: one answer, one write of the file.
    EXPECT_EQ(1, script.answers.load());
    EXPECT_EQ("{\"iplist\":[\"127.0.0.81\"]}\n", FileText(dir));
}

TEST(GslbFinderLookup, AnswerWithoutAddressesIsRetried) {
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    // Long enough for the checks below to find the timer still pending.
    GSLBParser::SetRetryIntervalForTest(1000);
    AnswerScript script;
    script.change = [](int n, std::vector<std::string>* v4, std::vector<std::string>* v6, int*) {
        // Only the first answer is emptied and its code stays as it was, so the missing addresses
        // alone must cause the retry.
        if (n == 1) {
            v4->clear();
            v6->clear();
        }
    };
    script.Install();
    Finder finder;
    finder.StartAndGet();
    ASSERT_TRUE(WaitOnWorker([&] { return script.answers.load() == 1; }));
    // 5101: the retry timer waits, the finder stays in the waiting set.
    OnWorker([&] {
        EXPECT_TRUE(finder->RetryPendingForTest());
        EXPECT_FALSE(finder->LookupPendingForTest());
        EXPECT_EQ(1u, g_waiting_parsers.count(finder.get()));
        EXPECT_TRUE(CachedServerIps().empty());
    });
    EXPECT_EQ("<no file>", FileText(dir));

    ASSERT_TRUE(WaitSetEmpty());
    EXPECT_EQ(2, Lookups());
    EXPECT_EQ(2, script.answers.load());
    OnWorker([] { EXPECT_EQ(std::vector<std::string>{kResolvedIp}, CachedServerIps()); });
    EXPECT_EQ("{\"iplist\":[\"127.0.0.81\"]}\n", FileText(dir));
}

TEST(GslbFinderLookup, FifthFailureReleasesEveryWaitingFinder) {
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    GSLBParser::SetRetryIntervalForTest(100);
    AnswerScript script;
    script.change = [](int, std::vector<std::string>* v4, std::vector<std::string>* v6, int* code) {
        v4->clear();
        v6->clear();
        *code = UV_EAI_NONAME;
    };
    script.Install();
    Finder first;
    first.StartAndGet();
    // By now the first finder has used at least three of its five attempts, so the later one,
    // starting from none, is still short of five when the first gives up.
    ASSERT_TRUE(WaitOnWorker([] { return Lookups() >= 3; }));
    // A later finder misses the cache and starts lookups of its own.
    Finder later;
    later.StartAndGet([&] { EXPECT_TRUE(later.WaitingNow()); });

    ASSERT_TRUE(WaitSetEmpty());
    morv_test::Settle();
    EXPECT_FALSE(first.Busy());
    EXPECT_FALSE(later.Busy());
    // Five of the first finder, at least one and fewer than five of the later.
    int64_t total = Lookups();
    // The least is 5 + 1 = 6 and the most 5 + 4 = 9; a total of 10 would mean that the later
    // finder had used up its own attempts instead of being released.
    EXPECT_GE(total, 6);
    EXPECT_LE(total, 9);
    // A lookup of the later finder may have been stopped in flight.
    EXPECT_GE(script.answers.load(), total - 1);
    EXPECT_LE(script.answers.load(), total);
    OnWorker([] { EXPECT_TRUE(CachedServerIps().empty()); });
    EXPECT_EQ("<no file>", FileText(dir));

    // The first finder has no attempt left: asking again only waits. The
    // later one was released with attempts left.
    first.StartAndGet();
    EXPECT_EQ(total, Lookups());
    EXPECT_TRUE(first.Waiting());
    later.StartAndGet();
    EXPECT_EQ(total + 1, Lookups());
    // Both wait again after the calls above, and the later one has a new lookup running; Cancel
    // ends that before the finders go.
    OnWorker([&] {
        first->Cancel();
        later->Cancel();
    });
}

TEST(GslbFinderLookup, CancelledOrDestroyedFinderGetsNoAnswer) {
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    AnswerScript script;
    script.Install();
    Finder cancelled;
    OnWorker([&] {
        cancelled->Start();
        EXPECT_EQ(Server(kBuiltInIp), cancelled->GetGSLBAddr());
        // Made and deleted within this one message, so its lookup has no chance to answer in
        // between.
        std::unique_ptr<GSLBParser> destroyed(new GSLBParser(&g_worker_thread));
        destroyed->Start();
        EXPECT_EQ(Server(kBuiltInIp), destroyed->GetGSLBAddr());
        EXPECT_EQ(2u, g_waiting_parsers.size());
        cancelled->Cancel();
        EXPECT_EQ(1u, g_waiting_parsers.size());
        EXPECT_FALSE(cancelled.BusyNow());
        destroyed.reset();
        EXPECT_TRUE(g_waiting_parsers.empty());
    });
    morv_test::Settle();
    // The first finder's Start began the process's first lookup, which its own miss just joined;
    // the second finder's miss began the other.
    EXPECT_EQ(2, Lookups());
    EXPECT_EQ(0, script.answers.load());
    OnWorker([] { EXPECT_TRUE(CachedServerIps().empty()); });
    EXPECT_EQ("<no file>", FileText(dir));
}

TEST(GslbFinderLookup, UnusableBuiltInListGivesEmptyAddress) {
    MORV_IN_FRESH_PROCESS();
    morv_test::TempDataDir dir;
    FinishFirstLookupAndClear();
    // The list is replaced after the first lookup has finished and the cache is empty, so
    // GetGSLBAddr has nothing but this list to pick from.
    OnWorker([] { GSLBParser::SetFixedListForTest("{}"); });
    Finder finder;
    // An empty address is returned, yet the miss still puts the finder in the waiting set and
    // starts its lookup.
    EXPECT_TRUE(finder.StartAndGet([&] { EXPECT_TRUE(finder.WaitingNow()); }).ip.empty());
    ASSERT_TRUE(WaitSetEmpty());
    // The lookup still refills the cache for the next finder.
    Finder next;
    EXPECT_EQ(Server(kResolvedIp), next.StartAndGet());
    // The replaced list is shared by the whole process, so it is put back on the worker thread.
    OnWorker([] { GSLBParser::RestoreFixedListForTest(); });
}

}  // namespace
