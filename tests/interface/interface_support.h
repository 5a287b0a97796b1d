// Shared by the tests of the exported functions and the task registry: init
// records, a recorder for host callbacks, the stub GSLB servers and a way to
// let the worker run what it has queued.
#ifndef MORV_TESTS_INTERFACE_INTERFACE_SUPPORT_H
#define MORV_TESTS_INTERFACE_INTERFACE_SUPPORT_H

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/global_info.h"
#include "common/thread_helper.h"
#include "interface/callback_support.h"
#include "stub_server/stub_server.h"
#include "support/runtime_support.h"
#include "tarvik.h"

namespace morv_test {

// The built-in GSLB list and the test hosts file name these two addresses.
constexpr const char* kBuiltInGslbIp = "127.0.0.80";
constexpr const char* kResolvedGslbIp = "127.0.0.81";
// In the test hosts file only: the resolver fallback finds it, GSLB does not.
constexpr const char* kResolverOnlyHost = "agw.morv.test";
constexpr const char* kResolverOnlyIp = "127.0.0.90";

// A private data directory for the library's cache file, removed with
// whatever the library left in it.
class TempDir {
  public:
    explicit TempDir(std::string tmpl = "/tmp/morv-iface-XXXXXX") {
        const char* dir = mkdtemp(&tmpl[0]);
        EXPECT_NE(dir, nullptr);
        m_path = dir != nullptr ? dir : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

inline void SetText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size));
}

// A record with a channel and a private data directory, so that no test
// reads or writes "gslb.data" in the working directory.
inline TAG_TARVIK_INIT_PARAM MakeInitParam(const std::string& channel,
                                           const std::string& data_dir) {
    TAG_TARVIK_INIT_PARAM param;
    std::memset(&param, 0, sizeof(param));
    SetText(param.channel, sizeof(param.channel), channel);
    SetText(param.data_dir, sizeof(param.data_dir), data_dir);
    return param;
}

inline TAG_TARVIK_COMMUNICATION_PARAM MakeCommParam(const std::string& service,
                                                    const std::string& name,
                                                    const std::string& version, int channel_type) {
    TAG_TARVIK_COMMUNICATION_PARAM param;
    std::memset(&param, 0, sizeof(param));
    SetText(param.service, sizeof(param.service), service);
    SetText(param.interface_name, sizeof(param.interface_name), name);
    SetText(param.interface_version, sizeof(param.interface_version), version);
    param.channel_type = channel_type;
    return param;
}

// Runs `f` on the worker thread and returns once it has run.
inline void OnWorker(const std::function<void()>& f) {
    ASSERT_GT(tarvik::g_worker_thread.Send(f, __FILE__, __LINE__), 0);
}

// Every message the worker queued so far, and what those post in turn for
// a few passes, has run once this returns.
inline void FlushWorker() {
    for (int i = 0; i < 5; ++i) {
        OnWorker([] {});
    }
}

// A copy of the settings record, taken on the worker thread that owns it.
inline tarvik::GlobalInfo SettingsSnapshot() {
    tarvik::GlobalInfo copy;
    OnWorker([&copy] { copy = tarvik::g_global_info; });
    return copy;
}

// Stub GSLB servers on port 80 of both addresses a finder may pick, each
// answering from one table (unknown hosts get result -2), optionally after
// a delay.
class GslbStubs {
  public:
    explicit GslbStubs(morv_stub::GslbTable table, int delay_ms = 0) : m_table(std::move(table)) {
        SetDelay(delay_ms);
        m_started = m_built_in.Start(kBuiltInGslbIp, 80) && m_resolved.Start(kResolvedGslbIp, 80);
    }
    // Answers from the table after `delay_ms` from now on.
    void SetDelay(int delay_ms) {
        const morv_stub::GslbTable table = m_table;
        auto handler = [table, delay_ms](const std::string& raw) {
            morv_stub::Action action = morv_stub::GslbAnswer(table, raw);
            action.delay_ms = delay_ms;
            return action;
        };
        for (morv_stub::StubServer* server : {&m_built_in, &m_resolved}) {
            server->SetHandler(handler);
        }
    }
    bool Started() const { return m_started; }
    size_t RequestCount() const { return m_built_in.RequestCount() + m_resolved.RequestCount(); }
    std::vector<std::string> Requests() const {
        std::vector<std::string> all = m_built_in.Requests();
        const std::vector<std::string> more = m_resolved.Requests();
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    // Holds every connection open without an answer from now on.
    void HoldAll() {
        for (morv_stub::StubServer* server : {&m_built_in, &m_resolved}) {
            server->SetHandler([](const std::string&) { return morv_stub::MakeHold(); });
        }
    }
    bool WaitForRequests(size_t n) const {
        return runtime_test::WaitFor([&] { return RequestCount() >= n; }, std::chrono::seconds(20));
    }

  private:
    morv_stub::GslbTable m_table;
    morv_stub::StubServer m_built_in;
    morv_stub::StubServer m_resolved;
    bool m_started = false;
};

}  // namespace morv_test

#endif  // MORV_TESTS_INTERFACE_INTERFACE_SUPPORT_H
