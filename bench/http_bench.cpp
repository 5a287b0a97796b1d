// HTTP GET round trips against a stub server on 127.0.0.1, each request on
// a fresh HttpClient and so a fresh connection, as the library makes them:
// one at a time (latency per request) and 32 in flight (requests/s).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/thread_helper.h"
#include "network/http_client.h"
#include "stub_server/stub_server.h"

namespace {

using tarvik::HttpClient;
using tarvik::HttpRequest;
using tarvik::ThreadHelper;

// One loop thread, one stub server and the clients in flight. The client
// slots are touched on the loop thread only; the counters under the mutex.
class Rig {
  public:
    Rig() {
        m_ok = m_thread.Init() == 0 && m_server.Start("127.0.0.1", 0);
        morv_stub::Action reply;
        reply.response = morv_stub::HttpResponse(200, "0123456789");
        m_server.SetDefault(reply);
        m_request.host = "bench.morv.test";
        m_request.path = "nubra/hostquery?version=1&host=a.morv.test";
    }
    ~Rig() {
        m_thread.Uninit();
        m_server.Stop();
    }
    bool Ok() const { return m_ok; }

    // Runs `count` requests at once and waits for all of them; false if any failed.
    bool RunBatch(size_t count) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending = count;
            m_failed = 0;
        }
        m_thread.Post([this, count] { StartAll(count); }, __FILE__, __LINE__);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_pending == 0; });
        return m_failed == 0;
    }

  private:
    void StartAll(size_t count) {
        m_clients.resize(count);
        for (size_t i = 0; i < count; ++i) {
            m_clients[i].reset(new HttpClient(&m_thread));
            m_clients[i]->m_timeout = 5000;
            int ret = m_clients[i]->Get(
                "127.0.0.1", m_server.Port(), m_request, {},
                [this, i](const std::vector<char>&, int err, int) { Done(i, err); });
            if (ret != 0) {
                Done(i, ret);
            }
        }
    }

    void Done(size_t i, int err) {
        m_clients[i]->Close();
        m_clients[i].reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (err != 0) {
            ++m_failed;
        }
        if (--m_pending == 0) {
            m_cond.notify_all();
        }
    }

    bool m_ok = false;
    ThreadHelper m_thread;
    morv_stub::StubServer m_server;
    HttpRequest m_request;
    std::vector<std::shared_ptr<HttpClient>> m_clients;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    size_t m_pending = 0;
    size_t m_failed = 0;
};

void RunRoundTrips(benchmark::State& state, size_t in_flight) {
    Rig rig;
    if (!rig.Ok()) {
        state.SkipWithError("cannot start the loop thread or the stub server");
        return;
    }
    for (auto _ : state) {
        if (!rig.RunBatch(in_flight)) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.counters["requests/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * in_flight), benchmark::Counter::kIsRate);
}

void BM_HttpGetOneAtATime(benchmark::State& state) {
    RunRoundTrips(state, 1);
}

void BM_HttpGet32Concurrent(benchmark::State& state) {
    RunRoundTrips(state, 32);
}

BENCHMARK(BM_HttpGetOneAtATime)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_HttpGet32Concurrent)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
