// The address cache's cost as it grows: lookups and answers against 1e3 and
// 1e5 hosts, and a history update on one address that many hosts hold
// (every holder is re-sorted).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "http_dns_task/host_ip_cache.h"

namespace {

using tarvik::GSLBAddr;
using tarvik::HostIPCache;

const int kAddrsPerHost = 3;

std::string HostName(int64_t i) {
    return "host" + std::to_string(i) + ".bench.test";
}

std::vector<GSLBAddr> HostAddrs(int64_t i) {
    std::vector<GSLBAddr> addrs;
    for (int k = 0; k < kAddrsPerHost; ++k) {
        const int64_t n = i * kAddrsPerHost + k;
        addrs.emplace_back("10." + std::to_string((n >> 16) & 0xFF) + "." +
                               std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF),
                           GSLBAddr::E_IP_PROTOCOL_ANY, 0);
    }
    return addrs;
}

void Fill(int64_t hosts) {
    HostIPCache::Clear();
    for (int64_t i = 0; i < hosts; ++i) {
        HostIPCache::Update(HostName(i), HostAddrs(i), HostIPCache::E_IP_SOURCE_DNS);
    }
}

void BM_GetAddr(benchmark::State& state) {
    const int64_t hosts = state.range(0);
    Fill(hosts);
    std::vector<std::string> names;
    for (int64_t i = 0; i < hosts; ++i) {
        names.push_back(HostName(i));
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HostIPCache::GetAddr(names[next], GSLBAddr::E_IP_PROTOCOL_ANY,
                                                      HostIPCache::E_IP_SOURCE_ALL));
        next = (next + 7919) % names.size();
    }
    state.SetItemsProcessed(state.iterations());
    HostIPCache::Clear();
}

// An answer that repeats what the host holds: lookups, no growth, one sort.
void BM_UpdateKnownHost(benchmark::State& state) {
    const int64_t hosts = state.range(0);
    Fill(hosts);
    std::vector<std::string> names;
    std::vector<std::vector<GSLBAddr>> answers;
    for (int64_t i = 0; i < hosts; ++i) {
        names.push_back(HostName(i));
        answers.push_back(HostAddrs(i));
    }
    size_t next = 0;
    for (auto _ : state) {
        HostIPCache::Update(names[next], answers[next], HostIPCache::E_IP_SOURCE_DNS);
        next = (next + 7919) % names.size();
    }
    state.SetItemsProcessed(state.iterations());
    HostIPCache::Clear();
}

// An answer for a host the cache does not know yet, into a cache of N hosts.
void BM_UpdateNewHost(benchmark::State& state) {
    const int64_t hosts = state.range(0);
    Fill(hosts);
    int64_t next = hosts;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = HostName(next);
        const std::vector<GSLBAddr> answer = HostAddrs(next);
        ++next;
        state.ResumeTiming();
        HostIPCache::Update(name, answer, HostIPCache::E_IP_SOURCE_DNS);
    }
    state.SetItemsProcessed(state.iterations());
    HostIPCache::Clear();
}

// One success report on an address held by N hosts: N re-sorts.
void BM_UpdateAddrPropertyShared(benchmark::State& state) {
    const int64_t holders = state.range(0);
    HostIPCache::Clear();
    const GSLBAddr shared("192.0.2.1", GSLBAddr::E_IP_PROTOCOL_HTTP, 80);
    for (int64_t i = 0; i < holders; ++i) {
        std::vector<GSLBAddr> addrs = HostAddrs(i);
        for (GSLBAddr& addr : addrs) {
            addr.protocol = GSLBAddr::E_IP_PROTOCOL_HTTP;
            addr.port = 80;
        }
        addrs.push_back(shared);
        HostIPCache::Update(HostName(i), addrs, HostIPCache::E_IP_SOURCE_GSLB_AGW);
    }
    int64_t now = 1;
    for (auto _ : state) {
        HostIPCache::UpdateAddrProperty(shared, 1, HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
        HostIPCache::UpdateAddrProperty(shared, static_cast<uint64_t>(++now),
                                        HostIPCache::E_ADDR_PROPERTY_LAST_SUCCESS_TIME);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["holders"] = static_cast<double>(holders);
    HostIPCache::Clear();
}

}  // namespace

BENCHMARK(BM_GetAddr)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UpdateKnownHost)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UpdateNewHost)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UpdateAddrPropertyShared)->Arg(1)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();
