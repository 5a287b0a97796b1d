// A host that files each request under the id the export gave it must find
// that id in place when the callback comes, even when the answer is
// immediate (a literal, a cache hit) and the calling thread loses its core
// right after the post. More host threads than cores make that common.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/interface_support.h"
#include "stub_server/stub_server.h"
#include "support/runtime_support.h"
#include "tarvik.h"

namespace {

using morv_stub::GslbAddr;
using morv_stub::GslbTable;

constexpr const char* kCachedHost = "www.example.test";

// The host's own record of one request: the export writes `id`, the
// callback reads it. Plain, not atomic: the library orders the two.
struct Slot {
    uint64_t id = 0;
};

std::atomic<int> g_callbacks{0};
std::atomic<int> g_mismatches{0};
std::atomic<int> g_errors{0};

void OnAddr(const char*, const char* ip, void* user_data, uint64_t task_id, int errcode) {
    const Slot* slot = static_cast<const Slot*>(user_data);
    if (slot->id != task_id) {
        g_mismatches.fetch_add(1);
    }
    if (errcode != 0 || ip == nullptr) {
        g_errors.fetch_add(1);
    }
    g_callbacks.fetch_add(1);
}

TEST(TaskIdOrderTest, TheIdIsWrittenBeforeAnImmediateCallbackCanRun) {
    morv_test::GslbStubs gslb(GslbTable{{kCachedHost, {GslbAddr{"127.0.0.10", "any", 0}}}});
    ASSERT_TRUE(gslb.Started());
    const morv_test::TempDir dir;
    const TAG_TARVIK_INIT_PARAM param = morv_test::MakeInitParam("order", dir.Path());
    ASSERT_EQ(tarvik_init(&param), 0);

    // Put the name into the cache first.
    Slot warm;
    ASSERT_EQ(tarvik_getaddrinfo(kCachedHost, &warm, &warm.id, OnAddr), 0);
    ASSERT_TRUE(
        runtime_test::WaitFor([] { return g_callbacks.load() == 1; }, std::chrono::seconds(20)));
    ASSERT_EQ(g_errors.load(), 0);

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int threads = static_cast<int>(6 * cores);
    constexpr int kPerThread = 1000;
    std::vector<std::unique_ptr<Slot[]>> slots;
    for (int t = 0; t < threads; ++t) {
        slots.emplace_back(new Slot[kPerThread]);
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            const TAG_TARVIK_INIT_PARAM p = morv_test::MakeInitParam("", "");
            if (tarvik_init(&p) != 0) {
                refused.fetch_add(kPerThread);
                return;
            }
            for (int i = 0; i < kPerThread; ++i) {
                Slot* slot = &slots[t][i];
                const char* host = i % 2 == 0 ? "10.1.2.3" : kCachedHost;
                if (tarvik_getaddrinfo(host, slot, &slot->id, OnAddr) != 0) {
                    refused.fetch_add(1);
                }
            }
            // The last uninit is the main thread's, so these never end work.
            EXPECT_EQ(tarvik_uninit(), 0);
        });
    }
    for (std::thread& h : hosts) {
        h.join();
    }
    EXPECT_EQ(refused.load(), 0);
    const int expected = 1 + threads * kPerThread;
    EXPECT_TRUE(runtime_test::WaitFor([&] { return g_callbacks.load() == expected; },
                                      std::chrono::seconds(120)))
        << g_callbacks.load() << " of " << expected;
    EXPECT_EQ(g_mismatches.load(), 0) << "callbacks that came before their id was written";
    EXPECT_EQ(g_errors.load(), 0);
    EXPECT_EQ(tarvik_uninit(), 0);
}

}  // namespace
