// Shared by the task tests: runs work on the worker thread, waits for task
// results, and keeps the GSLB side of a test on one stub address.
#ifndef MORV_TESTS_HTTP_DNS_TASK_TEST_SUPPORT_H
#define MORV_TESTS_HTTP_DNS_TASK_TEST_SUPPORT_H

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/global_info.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"

namespace morv_test {

// The address every GSLB request of these tests goes to: the built-in list
// is narrowed to it, and it is what the GSLB host resolves to.
constexpr const char* kGslbIp = "127.0.0.81";

// Runs `f` on the worker thread and returns once it has run.
inline void OnWorker(const std::function<void()>& f) {
    ASSERT_GT(tarvik::g_worker_thread.Send(f, __FILE__, __LINE__), 0);
}

// Lets every message the worker has queued so far (and the libuv callbacks
// that came in meanwhile) run before the caller looks.
inline void FlushWorker() {
    for (int i = 0; i < 5; ++i) {
        OnWorker([] {});
    }
}

// One outcome slot, filled on the worker thread, read on the test thread.
template <typename Result>
class Outcome {
  public:
    void Set(Result r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = std::move(r);
        ++m_calls;
        m_cond.notify_all();
    }
    // Waits (generously) for the first call.
    bool Wait(int timeout_ms = 20000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [this] { return m_calls > 0; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    Result Get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_result;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_calls = 0;
    Result m_result{};
};

// Starts the worker once per test program, keeps the GSLB cache file in a
// private directory and points the built-in GSLB list at kGslbIp.
class WorkerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(tarvik::g_worker_thread.Init(), 0);
        char tmpl[] = "/tmp/morv-tasks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        const std::string dir = m_dir;
        OnWorker([dir] {
            tarvik::g_global_info.m_data_dir = dir;
            tarvik::GSLBParser::SetFixedListForTest(std::string("{\"gslb_host\":\"") +
                                                    tarvik::g_gslb_host + "\",\"gslb_ips\":[\"" +
                                                    kGslbIp + "\"]}");
        });
    }
    void TearDown() override {
        OnWorker([] { tarvik::HostIPCache::Clear(); });
        tarvik::g_worker_thread.Uninit();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

  private:
    std::string m_dir;
};

}  // namespace morv_test

#endif  // MORV_TESTS_HTTP_DNS_TASK_TEST_SUPPORT_H
