// Message throughput and latency of one ThreadHelper: posts from other
// threads, posts from the loop thread itself, and the round trip of a Send.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "common/thread_helper.h"

namespace {

tarvik::ThreadHelper g_bench_thread;

constexpr int kBatch = 256;

// Each iteration posts a batch from the benchmark's thread(s) and waits
// until the loop has run it (a Send queued behind the batch), so the figure
// is delivered messages, not a growing queue.
void BM_CrossThreadPost(benchmark::State& state) {
    std::atomic<int64_t> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            g_bench_thread.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }, __FILE__,
                                __LINE__);
        }
        g_bench_thread.Send([] {}, __FILE__, __LINE__);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (ran.load() != state.iterations() * kBatch) {
        state.SkipWithError("messages lost");
    }
}
BENCHMARK(BM_CrossThreadPost)->Threads(1)->Threads(4)->UseRealTime();

// A message on the loop thread posts a batch to its own queue; they run in
// the next pass, before the following Send.
void BM_LoopThreadPost(benchmark::State& state) {
    int64_t ran = 0;  // loop thread only
    for (auto _ : state) {
        g_bench_thread.Send(
            [&ran] {
                for (int i = 0; i < kBatch; ++i) {
                    g_bench_thread.Post([&ran] { ++ran; }, __FILE__, __LINE__);
                }
            },
            __FILE__, __LINE__);
        g_bench_thread.Send([] {}, __FILE__, __LINE__);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (ran != state.iterations() * kBatch) {
        state.SkipWithError("messages lost");
    }
}
BENCHMARK(BM_LoopThreadPost)->UseRealTime();

// One Send from another thread: queue, wake, run, wake the sender.
void BM_CrossThreadSendRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_bench_thread.Send([] {}, __FILE__, __LINE__));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrossThreadSendRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (g_bench_thread.Init() != 0) {
        std::fprintf(stderr, "cannot start the loop thread\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    g_bench_thread.Uninit();
    benchmark::Shutdown();
    return 0;
}
