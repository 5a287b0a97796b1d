// Runs in its own process: the message and timer id counters are
// process-wide and their first values are under test.
#include <gtest/gtest.h>

#include <vector>

#include "common/thread_helper.h"
#include "common/timer.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

TEST(ThreadHelperIdsTest, IdsStartAtOneAndGrowAcrossObjectsAndRestarts) {
    ThreadHelper first;
    ThreadHelper second;
    ASSERT_EQ(first.Init(), TARVIK_ERR_NO_ERRNO);
    ASSERT_EQ(second.Init(), TARVIK_ERR_NO_ERRNO);

    std::vector<int64_t> ids;
    // Has to be the first id drawn in the process, or the check for 1 fails; the two Init calls
    // draw none.
    ids.push_back(first.Post([] {}, __FILE__, __LINE__));
    EXPECT_EQ(ids.front(), 1);
    ids.push_back(second.Post([] {}, __FILE__, __LINE__));
    ids.push_back(first.Send([] {}, __FILE__, __LINE__));
    int64_t from_loop = 0;
    int64_t sent_on_loop = 0;
    // Send returns after the closure ran, so both locals are set before they are pushed. The outer
    // Send's own id is not recorded: the ids have to grow, not to be consecutive.
    second.Send(
        [&] {
            from_loop = second.Post([] {}, __FILE__, __LINE__);
            sent_on_loop = second.Send([] {}, __FILE__, __LINE__);
        },
        __FILE__, __LINE__);
    ids.push_back(from_loop);
    ids.push_back(sent_on_loop);

    // A restart must not set the counter back, and the other object must go on from the same
    // count.
    ASSERT_EQ(first.Uninit(), TARVIK_ERR_NO_ERRNO);
    ASSERT_EQ(first.Init(), TARVIK_ERR_NO_ERRNO);
    ids.push_back(first.Post([] {}, __FILE__, __LINE__));
    ids.push_back(second.Post([] {}, __FILE__, __LINE__));

    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_GT(ids[i], ids[i - 1]) << "at " << i;
    }

    int64_t timer_id = 0;
    // Timers count apart from messages, so this one still gets 1 after all the posts above.
    first.Send([&] { timer_id = Timer(&first).GetTimerId(); }, __FILE__, __LINE__);
    EXPECT_EQ(timer_id, 1);

    EXPECT_EQ(first.Uninit(), TARVIK_ERR_NO_ERRNO);
    EXPECT_EQ(second.Uninit(), TARVIK_ERR_NO_ERRNO);
}

}  // namespace
}  // namespace tarvik
