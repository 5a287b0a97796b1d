// The communication task running out of memory at each allocation of a run
// in turn: a started task still delivers exactly one result (its own or
// 3400), none after Cancel. The runs end without the network: the cached
// gateway address is no address, or there is no GSLB server to ask.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <uv.h>

#include "common/alloc_guard.h"
#include "communication_task/communication_task.h"
#include "http_dns_task/armed_task_run.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/http_dns_task_test_support.h"
#include "support/failing_new.h"
#include "tarvik_errcode.h"

namespace {

using morv_test::FlushWorker;
using morv_test::OnWorker;
using tarvik::CatchAllocFailure;
using tarvik::CommunicationParam;
using tarvik::CommunicationTask;
using tarvik::GSLBAddr;
using tarvik::GSLBParser;
using tarvik::HostIPCache;

const ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new morv_test::WorkerEnvironment);

const char kAgwHost[] = "agw.morv.test";
// Far more allocations than one run makes; reaching it means the sweep
// never got past the run.
constexpr int64_t kSweepEnd = 5000;
constexpr int kWaitMs = 10000;

struct Seen {
    morv_test::Outcome<int> first;  // the code of the first result
    int calls = 0;
    size_t bytes = 0;
};

class CommunicationOutOfMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        OnWorker([] {
            HostIPCache::Clear();
            // No GSLB server address: a lookup of the gateway cannot start.
            GSLBParser::SetFixedListForTest("{}");
        });
    }
    void TearDown() override {
        morv_test::Disarm();
        OnWorker([] {
            HostIPCache::Clear();
            GSLBParser::SetFixedListForTest(morv_test::TestGslbList());
        });
    }
};

TEST_F(CommunicationOutOfMemoryTest, OneResultWhereverMemoryRunsOut) {
    struct Case {
        const char* name;
        bool gateway_cached;
        bool cancel_after_start;
        int code;  // of a run that never ran out
    } cases[] = {
        {"cached gateway address that is no address", true, false, UV_EINVAL},
        {"no gateway address and no GSLB server", false, false, UV_EINVAL},
        {"cancelled after the start", true, true, 0},
    };
    for (const Case& c : cases) {
        OnWorker([&] {
            HostIPCache::Clear();
            if (c.gateway_cached) {
                HostIPCache::Update(kAgwHost,
                                    {GSLBAddr("not-an-ip", GSLBAddr::E_IP_PROTOCOL_HTTP, 8080)},
                                    HostIPCache::E_IP_SOURCE_GSLB_AGW);
            }
        });
        for (morv_test::FailMode mode : {morv_test::E_FAIL_ONCE, morv_test::E_FAIL_FROM_ON}) {
            int64_t n = 1;
            for (; n < kSweepEnd; ++n) {
                SCOPED_TRACE(std::string(c.name) +
                             (mode == morv_test::E_FAIL_ONCE ? ", once" : ", from then on") +
                             ", allocation " + std::to_string(n));
                Seen seen;
                morv_test::ArmedTaskRun<CommunicationTask> run;
                OnWorker([&] {
                    run.Start(
                        n, mode, c.cancel_after_start,
                        [] {
                            tarvik::TaskParam param;
                            param.task_type = tarvik::Task::E_TASK_COMMUNICATION;
                            std::strncpy(param.host, kAgwHost, sizeof(param.host) - 1);
                            CommunicationParam cp;
                            cp.service = "svc";
                            cp.interface_version = "2";
                            cp.interface_name = "name";
                            cp.channel_type = tarvik::E_CHANNEL_TYPE_HTTP_UDEF;
                            return new CommunicationTask(
                                &param, 1, cp, std::make_shared<const std::vector<char>>(5, 'x'),
                                nullptr, nullptr);
                        },
                        [&](CommunicationTask* task) {
                            task->m_result_callback = [&](uint64_t, const tarvik::SharedBytes& data,
                                                          int code) {
                                morv_test::Disarm();
                                ++seen.calls;
                                seen.bytes = data ? data->size() : 0;
                                run.End();
                                seen.first.Set(code);
                            };
                        });
                });
                const int64_t failures = run.Conclude(seen, kWaitMs);
                if (run.ResultDue() && seen.calls == 1) {
                    const int code = seen.first.Get();
                    EXPECT_TRUE(code == c.code || code == TARVIK_ERR_OUT_OF_MEMORY)
                        << "code " << code;
                    EXPECT_EQ(seen.bytes, 0u);
                }
                if (failures == 0 || ::testing::Test::HasFailure()) {
                    break;
                }
            }
            EXPECT_LT(n, kSweepEnd);
        }
    }
}

}  // namespace
