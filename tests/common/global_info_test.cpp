/*
 * Checks the process-wide defaults, the task id counter and the assert macros. The first and third
 * of these tests depend on process state: they expect that nothing has yet changed the global
 * settings or drawn a task id, so code that does either must not run before them.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/assert_log.h"
#include "common/global_info.h"
#include "common/task_id.h"

namespace tarvik {
namespace {

TEST(GlobalInfoTest, DefaultsBeforeAnyInitialisation) {
    EXPECT_EQ(g_global_info.m_channel, "android_brenmo");
    EXPECT_EQ(g_global_info.m_data_dir, ".");
    EXPECT_EQ(g_global_info.m_network_type, 5);
    EXPECT_EQ(g_global_info.m_network_carrier, 0);
    EXPECT_TRUE(g_global_info.m_wifi_bssid.empty());
}

TEST(GlobalInfoTest, ClientVersionIsFixed) {
    EXPECT_EQ(g_global_info.GetClientVersion(), "1.17.0101.1");
    EXPECT_EQ(g_global_info.GetClientVersion(), "1.17.0101.1");
    // The getter must return a reference to the member itself, not to a copy.
    EXPECT_EQ(&g_global_info.GetClientVersion(), &g_global_info.m_client_version);
}

// Runs first in this process (declaration order), so it sees the counter's
// first value.
TEST(TaskIdTest, IdsStartAtOneAndNeverRepeatAcrossThreads) {
    EXPECT_EQ(GenerateTaskId(), 1u);
    EXPECT_EQ(GenerateTaskId(), 2u);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own inner vector, and the outer one is sized beforehand,
        // so no lock is needed. The index is captured by value because the loop goes on changing
        // it.
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kPerThread; ++i) {
                drawn[t].push_back(GenerateTaskId());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<uint64_t> all;
    for (const auto& ids : drawn) {
        all.insert(ids.begin(), ids.end());
    }
    // A repeated id would collapse in the set and make it smaller than 4000. With the limits 3 and
    // 4002 below, 4000 distinct ids also leave no gap.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(2 + kThreads * kPerThread));
}

TEST(AssertLogTest, FalseConditionReturnsNormally) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A failed condition neither aborts nor prints to the captured streams.
    TARVIK_ASSERT(1 == 2, "value=[%d]", 3);
    TARVIK_ASSERT_NO_FORMAT(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tarvik
