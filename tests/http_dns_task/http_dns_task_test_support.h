// Shared by the task tests: runs work on the worker thread, waits for task
// results, and keeps the GSLB side of a test on one stub address.
#ifndef MORV_TESTS_HTTP_DNS_TASK_TEST_SUPPORT_H
#define MORV_TESTS_HTTP_DNS_TASK_TEST_SUPPORT_H

#include <unistd.h>

#include <chrono>
#include <cstdint>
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
#include "support/runtime_support.h"

namespace morv_test {

// The address every GSLB request of these tests goes to: the built-in list
// is narrowed to it, and it is what the GSLB host resolves to.
constexpr const char* kGslbIp = "127.0.0.81";

// The built-in GSLB list narrowed to kGslbIp, as GSLBParser's fixed list.
inline std::string TestGslbList() {
    return std::string("{\"gslb_host\":\"") + tarvik::g_gslb_host + "\",\"gslb_ips\":[\"" +
           kGslbIp + "\"]}";
}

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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_result = std::move(r);
            ++m_calls;
        }
        m_first_call.Open();
    }
    // Waits (generously) for the first call.
    bool Wait(int timeout_ms = 20000) {
        return m_first_call.Wait(std::chrono::milliseconds(timeout_ms));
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
    runtime_test::Gate m_first_call;
    int m_calls = 0;
    Result m_result{};
};

// Task ids for the tasks one test program creates.
inline uint64_t NextTaskId() {
    static uint64_t id = 0;
    return ++id;
}

// One task of type TaskT, created, driven and deleted on the worker thread,
// as the registry does. The owner creates m_task on the worker in its
// constructor and sets the result callback through StartTask; the result
// slot and the user data outlive the task's deletion here.
template <typename TaskT, typename Result>
class TaskDriver {
  public:
    TaskDriver() : m_id(NextTaskId()) {}
    ~TaskDriver() {
        OnWorker([this] {
            if (m_task != nullptr) {
                m_task->Cancel();
                delete m_task;
            }
        });
    }
    TaskDriver(const TaskDriver&) = delete;
    TaskDriver& operator=(const TaskDriver&) = delete;

    bool Init() {
        bool ok = false;
        OnWorker([&] { ok = m_task->Init(); });
        return ok;
    }
    // Runs `f` with the task on the worker thread.
    void Do(const std::function<void(TaskT*)>& f) {
        OnWorker([&] { f(m_task); });
    }
    int32_t State() {
        int32_t s = -1;
        OnWorker([&] { s = m_task == nullptr ? -1 : m_task->GetState(); });
        return s;
    }

    uint64_t Id() const { return m_id; }
    bool CalledInsideStart() const { return m_called_inside_start; }

    Outcome<Result> outcome;

  protected:
    // Sets the result callback, as the registry does after Init, and
    // starts. `then` runs in the same worker message right after Start.
    template <typename Callback>
    int StartTask(const Callback& on_result, const std::function<void(TaskT*)>& then) {
        int r = -1;
        OnWorker([&] {
            m_task->m_result_callback = on_result;
            m_in_start = true;
            r = m_task->Start();
            m_in_start = false;
            if (then) {
                then(m_task);
            }
        });
        return r;
    }
    // Called first thing in a result callback.
    void NoteResult() {
        if (m_in_start) {
            m_called_inside_start = true;
        }
    }
    // The registry removes the task from inside its result.
    void DeleteTask() {
        m_task->Cancel();
        delete m_task;
        m_task = nullptr;
    }

    const uint64_t m_id;
    TaskT* m_task = nullptr;
    int m_user_data = 0;

  private:
    bool m_in_start = false;
    bool m_called_inside_start = false;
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
            tarvik::GSLBParser::SetFixedListForTest(TestGslbList());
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
