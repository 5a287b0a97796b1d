// Task ids in a fresh process: the first accepted request gets 1, every
// accepted request of any kind and any thread the next one, and refused
// requests draw none. Its own program, as the counter is process-wide.
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/interface_agent.h"
#include "interface/interface_support.h"
#include "tarvik.h"

namespace {

using morv_test::Recorder;

TEST(TaskIdTest, IdsStartAtOneAndOnlyAcceptedRequestsDrawThem) {
    Recorder rec;
    uint64_t id = 0;
    // Refused before initialisation: by arguments and by state.
    EXPECT_EQ(tarvik_getaddrinfo("", &rec, &id, Recorder::OnAddr), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, Recorder::OnAddr),
              TARVIK_ERR_SDK_NOT_INITIAL);
    EXPECT_EQ(id, 0u);

    // A thread that counts as initialised while the worker does not run (as
    // after the last user's stop): the request is refused with a code, not
    // reported as accepted, and draws no id.
    tarvik::t_init_state = tarvik::E_INIT_STATE_INITED;
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, Recorder::OnAddr),
              TARVIK_ERR_THREAD_NOT_INITIAL);
    EXPECT_EQ(tarvik_notify_network_type(1), TARVIK_ERR_THREAD_NOT_INITIAL);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(tarvik_uninit(), TARVIK_ERR_THREAD_NOT_INITIAL);
    EXPECT_EQ(tarvik::t_init_state, tarvik::E_INIT_STATE_UNINITED);

    const morv_test::TempDir dir;
    const TAG_TARVIK_INIT_PARAM param = morv_test::MakeInitParam("ids", dir.Path());
    ASSERT_EQ(tarvik_init(&param), 0);

    // Refused after initialisation: by arguments.
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, nullptr), TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(tarvik_getaddrinfo_protocol("10.0.0.1", 3, &rec, &id, Recorder::OnProtocolAddr),
              TARVIK_ERR_PARAM_EMPTY);
    const char* none[] = {"a.test", ""};
    EXPECT_EQ(tarvik_getaddrinfo_list(none, 2, &rec, &id, Recorder::OnAddr),
              TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(id, 0u);

    ASSERT_EQ(tarvik_getaddrinfo("10.0.0.1", &rec, &id, Recorder::OnAddr), 0);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(tarvik_getaddrinfo_protocol("10.0.0.2", 1, &rec, &id, Recorder::OnProtocolAddr), 0);
    EXPECT_EQ(id, 2u);
    const char* hosts[] = {"10.0.0.3"};
    ASSERT_EQ(tarvik_getaddrinfo_list(hosts, 1, &rec, &id, Recorder::OnAddr), 0);
    EXPECT_EQ(id, 3u);
    // Requests without an id draw none.
    EXPECT_EQ(tarvik_cancel_getaddrinfo(99), 0);
    EXPECT_EQ(tarvik_notify_network_type(1), 0);
    EXPECT_EQ(tarvik_report_connect_status("10.0.0.1", false, 0), 0);
    // A refused communication request between two accepted ones.
    const TAG_TARVIK_COMMUNICATION_PARAM comm = morv_test::MakeCommParam("svc", "n", "1", 1);
    EXPECT_EQ(
        tarvik_start_communication_task("agw.test", &comm, "x", 0, &rec, &id, Recorder::OnData),
        TARVIK_ERR_PARAM_EMPTY);
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.4", &rec, &id, Recorder::OnAddr), 0);
    EXPECT_EQ(id, 4u);

    // A second initialised thread draws from the same counter.
    uint64_t other_id = 0;
    std::thread other([&] {
        const TAG_TARVIK_INIT_PARAM p = morv_test::MakeInitParam("", "");
        ASSERT_EQ(tarvik_init(&p), 0);
        EXPECT_EQ(tarvik_getaddrinfo("10.0.0.5", &rec, &other_id, Recorder::OnAddr), 0);
        EXPECT_EQ(tarvik_uninit(), 0);
    });
    other.join();
    EXPECT_EQ(other_id, 5u);

    ASSERT_TRUE(rec.WaitFor(5));
    std::set<uint64_t> delivered;
    for (const auto& r : rec.Records()) {
        delivered.insert(r.task_id);
        EXPECT_EQ(r.errcode, 0) << r.host;
    }
    EXPECT_EQ(delivered, (std::set<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(tarvik_uninit(), 0);

    // The counter goes on across a restart of the library.
    ASSERT_EQ(tarvik_init(&param), 0);
    EXPECT_EQ(tarvik_getaddrinfo("10.0.0.6", &rec, &id, Recorder::OnAddr), 0);
    EXPECT_EQ(id, 6u);
    ASSERT_TRUE(rec.WaitFor(6));
    EXPECT_EQ(tarvik_uninit(), 0);
}

}  // namespace
