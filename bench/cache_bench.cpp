// The address cache's cost as it grows: lookups and answers against 1e3 and
// 1e5 hosts, a history update on one address that many hosts hold (every
// holder is re-sorted), and a host kept full by answers naming thousands of
// fresh addresses.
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

// What one hostile answer names: 3,360 addresses the host has never held.
const int kFloodAddrs = 3360;
const char kFullHost[] = "full.bench.test";

std::vector<GSLBAddr> FloodAnswer() {
    std::vector<GSLBAddr> addrs;
    for (int n = 0; n < kFloodAddrs; ++n) {
        addrs.emplace_back("172.16." + std::to_string(n >> 8) + "." + std::to_string(n & 0xFF),
                           GSLBAddr::E_IP_PROTOCOL_ANY, 0);
    }
    return addrs;
}

// Fills kFullHost to the bound with a mix of histories (beside `hosts`
// other hosts) and gives back its addresses.
std::vector<GSLBAddr> FillFullHost(int64_t hosts) {
    Fill(hosts);
    std::vector<GSLBAddr> held;
    for (size_t n = 0; n < HostIPCache::kMaxHostAddrs; ++n) {
        held.emplace_back("192.168.0." + std::to_string(n), GSLBAddr::E_IP_PROTOCOL_ANY, 0);
    }
    HostIPCache::Update(kFullHost, held, HostIPCache::E_IP_SOURCE_GSLB_AGW);
    for (size_t n = 0; n < held.size(); ++n) {
        if (n % 3 == 0) {
            continue;
        }
        HostIPCache::UpdateAddrProperty(held[n], 10 + n % 7,
                                        HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT);
        HostIPCache::UpdateAddrProperty(held[n], n % 4, HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
        HostIPCache::UpdateAddrProperty(held[n], static_cast<uint64_t>(n),
                                        HostIPCache::E_ADDR_PROPERTY_LAST_SUCCESS_TIME);
    }
    return held;
}

// One answer of 3,360 fresh addresses into a full host: none is taken, so
// every iteration meets the same cache.
void BM_FloodIntoFullHost(benchmark::State& state) {
    FillFullHost(state.range(0));
    const std::vector<GSLBAddr> answer = FloodAnswer();
    for (auto _ : state) {
        HostIPCache::Update(kFullHost, answer, HostIPCache::E_IP_SOURCE_GSLB_AGW);
    }
    state.counters["answer_addrs"] = static_cast<double>(answer.size());
    state.counters["held_addrs"] = static_cast<double>(HostIPCache::GetHostAddrs(kFullHost).size());
    HostIPCache::Clear();
}

// One connection report on an address of a full host, successes and
// failures in turn so that it moves through the ranking and is never
// dropped.
void BM_ReportOnFullHost(benchmark::State& state) {
    const std::vector<GSLBAddr> held = FillFullHost(state.range(0));
    const GSLBAddr& reported = held[held.size() / 2];
    bool success = true;
    for (auto _ : state) {
        HostIPCache::UpdateAddrProperty(reported, 1,
                                        success ? HostIPCache::E_ADDR_PROPERTY_SUCCESS_COUNT
                                                : HostIPCache::E_ADDR_PROPERTY_FAIL_COUNT);
        success = !success;
    }
    state.counters["held_addrs"] = static_cast<double>(HostIPCache::GetHostAddrs(kFullHost).size());
    HostIPCache::Clear();
}

}  // namespace

BENCHMARK(BM_GetAddr)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UpdateKnownHost)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UpdateNewHost)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UpdateAddrPropertyShared)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_FloodIntoFullHost)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportOnFullHost)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
