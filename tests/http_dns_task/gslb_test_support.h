// Shared pieces of the finder and query tests: the worker thread (started for
// every program that includes this), waits that poll on it, a query driver, a
// scratch data directory, and running one test case in a fresh process (the finder reads
// its cache file once per process).
#ifndef MORV_TESTS_HTTP_DNS_TASK_GSLB_TEST_SUPPORT_H
#define MORV_TESTS_HTTP_DNS_TASK_GSLB_TEST_SUPPORT_H

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/global_info.h"
#include "common/thread_helper.h"
#include "http_dns_task/gslb_addr.h"

extern char** environ;

namespace morv_test {

// Runs `fn` on the worker thread and returns after it ran.
inline void OnWorker(const std::function<void()>& fn) {
    tarvik::g_worker_thread.Send(fn, __FILE__, __LINE__);
}

// Polls `pred` on the worker thread until it holds; false after timeout_ms.
inline bool WaitOnWorker(const std::function<bool()>& pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        bool done = false;
        OnWorker([&] { done = pred(); });
        if (done) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Gives late messages (a result that must not come) the time to arrive.
inline void Settle(int ms = 300) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Starts the worker for the whole program and stops it at the end.
class WorkerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(0, tarvik::g_worker_thread.Init()); }
    void TearDown() override { tarvik::g_worker_thread.Uninit(); }
};

// Every program built on these helpers runs its cases with the worker up.
inline ::testing::Environment* const g_worker_environment =
    ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

// One query of type QueryT, made, started, cancelled and released on the
// worker thread; what its one result brought is kept for the test thread.
template <typename QueryT>
class QueryDriver {
  public:
    QueryDriver() = default;
    ~QueryDriver() { Release(); }
    QueryDriver(const QueryDriver&) = delete;
    QueryDriver& operator=(const QueryDriver&) = delete;

    bool WaitResult() {
        return WaitOnWorker([this] { return m_calls > 0; });
    }
    void Release() {
        OnWorker([this] {
            if (m_query) {
                m_query->Cancel();
                m_query.reset();
            }
        });
    }

    std::shared_ptr<QueryT> m_query;
    int m_calls = 0;
    std::vector<std::string> m_hosts;
    std::map<std::string, tarvik::GSLBAddr> m_map;
    int m_code = -1;

  protected:
    // Makes a new query, lets `setup` adjust it, and starts it with a
    // callback that records the result.
    int StartQuery(const std::vector<std::string>& hosts,
                   const std::map<std::string, int32_t>& protocols,
                   const std::function<void(QueryT*)>& setup = nullptr) {
        int ret = -1;
        OnWorker([&] {
            m_query = std::make_shared<QueryT>(&tarvik::g_worker_thread);
            if (setup) {
                setup(m_query.get());
            }
            ret = m_query->Start(
                hosts, protocols,
                [this](const std::vector<std::string>& answered_hosts,
                       const std::map<std::string, tarvik::GSLBAddr>& map, int code) {
                    ++m_calls;
                    m_hosts = answered_hosts;
                    m_map = map;
                    m_code = code;
                });
        });
        return ret;
    }
};

// A scratch directory, set as the library's data directory while it lives.
class TempDataDir {
  public:
    TempDataDir() {
        char pattern[] = "/tmp/morv-gslb-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
        std::string path = m_path;
        OnWorker([path] { tarvik::g_global_info.m_data_dir = path; });
    }
    ~TempDataDir() {
        DIR* dir = opendir(m_path.c_str());
        if (dir != nullptr) {
            while (struct dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    unlink((m_path + "/" + name).c_str());
                }
            }
            closedir(dir);
        }
        rmdir(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }
    std::string CacheFile() const { return m_path + "/gslb.data"; }

  private:
    std::string m_path;
};

inline bool ReadFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *content = text.str();
    return true;
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool InChildProcess() {
    return getenv("MORV_TEST_CHILD") != nullptr;
}

// Runs the current test case alone in a new process of this program; gives
// its exit status.
inline int RunCurrentTestInChild() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {&self[0], &filter[0], nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.push_back(*e);
    }
    env_text.push_back("MORV_TEST_CHILD=1");
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace morv_test

// The rest of the test body runs in a fresh process; the parent only checks
// that the child passed.
#define MORV_IN_FRESH_PROCESS()                                 \
    do {                                                        \
        if (!::morv_test::InChildProcess()) {                   \
            ASSERT_EQ(0, ::morv_test::RunCurrentTestInChild()); \
            return;                                             \
        }                                                       \
    } while (0)

#endif  // MORV_TESTS_HTTP_DNS_TASK_GSLB_TEST_SUPPORT_H
