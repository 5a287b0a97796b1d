// The fixture the HttpClient tests share: a worker thread, one stub server
// on 127.0.0.1, a client made on the loop per request and a recorder for
// what its callback reports.
#ifndef TARVIK_TESTS_NETWORK_HTTP_TEST_SUPPORT_H
#define TARVIK_TESTS_NETWORK_HTTP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_helper.h"
#include "network/http_client.h"
#include "stub_server/stub_server.h"

namespace tarvik {
namespace http_test {

// Generous bound for anything that should happen at once on loopback.
const int kWaitMs = 5000;
// How long a test watches for a second callback that must not come.
const int kSettleMs = 150;

struct Result {
    std::string body;
    int err;
    int stage;
};

// Results arrive on the loop thread; the test thread waits for them.
class Results {
  public:
    void Add(const Result& r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(r);
        m_cond.notify_all();
    }
    bool WaitFor(size_t n, int timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return m_results.size() >= n; });
    }
    std::vector<Result> Get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.clear();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Result> m_results;
};

inline void Settle(int ms = kSettleMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline morv_stub::Action Reply(const std::string& response, std::vector<size_t> chunks = {},
                               bool keep_open = false, int gap_ms = 20) {
    morv_stub::Action a;
    a.kind = morv_stub::Action::E_REPLY;
    a.response = response;
    a.chunks = std::move(chunks);
    a.keep_open = keep_open;
    a.chunk_gap_ms = gap_ms;
    return a;
}

inline HttpRequest MakeRequest(const std::string& host, const std::string& path,
                               bool keep_alive = false) {
    HttpRequest r;
    r.host = host;
    r.path = path;
    r.keep_alive = keep_alive;
    return r;
}

inline std::vector<char> Bytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

class HttpClientFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, m_thread.Init());
        ASSERT_TRUE(m_server.Start("127.0.0.1", 0));
    }

    void TearDown() override {
        OnLoop([this] { ReleaseClient(); });
        m_thread.Uninit();
#ifdef MORV_TEST_SEAMS
        HttpClient::SetResponseTimeoutForTest(0);
#endif
    }

    void OnLoop(const std::function<void()>& fn) {
        ASSERT_GT(m_thread.Send(fn, __FILE__, __LINE__), 0);
    }

    void ReleaseClient() {
        if (m_client) {
            m_client->Close();
            m_client.reset();
        }
    }

    HttpResponseCallback Recorder() {
        return [this](const std::vector<char>& data, int err, int stage) {
            m_results.Add({std::string(data.begin(), data.end()), err, stage});
            if (m_close_in_callback) {
                ReleaseClient();
            }
        };
    }

    // Starts one request on the loop on a fresh client; Get's or Post's code.
    int Start(bool post, const std::string& ip, int32_t port, const HttpRequest& request,
              const std::string& body = "", int64_t timeout = -1) {
        int ret = -1;
        OnLoop([&] {
            ReleaseClient();
            m_client = std::shared_ptr<HttpClient>(new HttpClient(&m_thread));
            m_client->m_timeout = timeout;
            if (m_max_body_bytes >= 0) {
                m_client->SetMaxBodyBytes(m_max_body_bytes);
            }
            ret = post ? m_client->Post(ip, port, request, Bytes(body), Recorder())
                       : m_client->Get(ip, port, request, Bytes(body), Recorder());
        });
        return ret;
    }

    int GetFromServer(const HttpRequest& request = MakeRequest("h", "p")) {
        return Start(false, "127.0.0.1", m_server.Port(), request);
    }

    // Waits for the one result and makes sure no second one follows.
    Result OneResult(int wait_ms = kWaitMs) {
        EXPECT_TRUE(m_results.WaitFor(1, wait_ms));
        Settle();
        std::vector<Result> all = m_results.Get();
        EXPECT_EQ(1u, all.size());
        return all.empty() ? Result{"", -1, -1} : all[0];
    }

    int32_t ClientStatus() {
        int32_t status = -1;
        OnLoop([&] { status = m_client ? m_client->GetStatus() : -1; });
        return status;
    }

    ThreadHelper m_thread;
    morv_stub::StubServer m_server;
    Results m_results;
    std::shared_ptr<HttpClient> m_client;  // touched on the loop thread only
    bool m_close_in_callback = false;
    int32_t m_max_body_bytes = -1;  // the body bound of the next clients; -1: their default
};

}  // namespace http_test
}  // namespace tarvik

#endif  // TARVIK_TESTS_NETWORK_HTTP_TEST_SUPPORT_H
