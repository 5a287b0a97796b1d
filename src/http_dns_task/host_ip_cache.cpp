#include "http_dns_task/host_ip_cache.h"

#include <algorithm>
#include <utility>

#include "common/assert_log.h"

namespace tarvik {

std::map<std::string, std::vector<GSLBAddr>> HostIPCache::m_host_addr_map;
std::map<GSLBAddr, HostIPCache::AddrProperty> HostIPCache::m_addr_property_map;
std::map<GSLBAddr, std::map<std::string, size_t>> HostIPCache::m_addr_host_map;

namespace {

// Ratios within this distance count as equal; the later success decides.
const double kRatioTolerance = 0.01;
// An address is dropped once its failures pass its successes by more.
const uint64_t kFailMargin = 3;

bool IsSource(int32_t source) {
    return source == HostIPCache::E_IP_SOURCE_DNS ||
           source == HostIPCache::E_IP_SOURCE_GSLB_STATIC ||
           source == HostIPCache::E_IP_SOURCE_GSLB_AGW;
}

// The ranking on the two records (null: no record).
bool RanksBefore(const HostIPCache::AddrProperty* a, const HostIPCache::AddrProperty* b) {
    if (a == nullptr) {
        return false;
    }
    if (b == nullptr) {
        return true;
    }
    const uint64_t total_a = a->success_count + a->fail_count;
    const uint64_t total_b = b->success_count + b->fail_count;
    if (total_a == 0) {
        if (total_b == 0) {
            return false;
        }
        return b->success_count == 0 || b->fail_count > 0;
    }
    if (total_b == 0) {
        return a->success_count > 0 && a->fail_count == 0;
    }
    if (a->success_count == 0 && b->success_count == 0) {
        return a->fail_count < b->fail_count;
    }
    const double ratio_a = static_cast<double>(a->success_count) / static_cast<double>(total_a);
    const double ratio_b = static_cast<double>(b->success_count) / static_cast<double>(total_b);
    if (ratio_a > ratio_b + kRatioTolerance) {
        return true;
    }
    if (ratio_b > ratio_a + kRatioTolerance) {
        return false;
    }
    return a->last_success_time > b->last_success_time;
}

}  // namespace

void HostIPCache::Update(const std::string& host, const std::vector<GSLBAddr>& addrs,
                         int32_t source) {
    TARVIK_ASSERT(!host.empty(), "host=[%s]", host.c_str());
    TARVIK_ASSERT(!addrs.empty(), "addrs=[%zu]", addrs.size());
    if (!IsSource(source) || addrs.empty()) {
        return;
    }
    // Newness is judged before anything is entered, so an address named
    // twice and not held is new both times. The list is short (the bound),
    // so a sorted view of it answers each held test in a few comparisons.
    std::vector<const GSLBAddr*> held;
    auto host_it = m_host_addr_map.find(host);
    if (host_it != m_host_addr_map.end()) {
        for (const GSLBAddr& addr : host_it->second) {
            held.push_back(&addr);
        }
    }
    auto by_key = [](const GSLBAddr* a, const GSLBAddr* b) { return *a < *b; };
    std::sort(held.begin(), held.end(), by_key);
    std::vector<const GSLBAddr*> fresh;
    for (const GSLBAddr& addr : addrs) {
        TARVIK_ASSERT(!addr.ip.empty(), "ip=[%s]", addr.ip.c_str());
        if (!std::binary_search(held.begin(), held.end(), &addr, by_key)) {
            fresh.push_back(&addr);
            continue;
        }
        auto prop_it = m_addr_property_map.find(addr);
        if (prop_it != m_addr_property_map.end() &&
            prop_it->second.source_type == E_IP_SOURCE_DNS && source == E_IP_SOURCE_GSLB_STATIC) {
            prop_it->second.source_type = E_IP_SOURCE_GSLB_STATIC;
        }
    }
    if (!fresh.empty()) {
        // New addresses have no history, and the sort moves one only past
        // addresses that have failed: they end up behind every held address
        // without history, in answer order, so past the bound the last new
        // ones are the lowest-ranked without history. A list never holds
        // more than the bound, so leaving those out always suffices, and
        // one left out touches no record.
        AddFreshAddrs(host, fresh, source);
    }
    SortHostAddrs(host);
}

void HostIPCache::AddFreshAddrs(const std::string& host, const std::vector<const GSLBAddr*>& fresh,
                                int32_t source) {
    auto host_it = m_host_addr_map.find(host);
    if (host_it == m_host_addr_map.end()) {
        host_it = m_host_addr_map.emplace(host, std::vector<GSLBAddr>()).first;
    }
    std::vector<GSLBAddr>& list = host_it->second;
    // Running out of memory must not leave a list that nobody will serve or
    // remove from: every allocation of an address comes before its entry in
    // the list, and a host whose list stays empty goes again.
    struct DropEmptyList {
        decltype(host_it) it;
        ~DropEmptyList() {
            if (it->second.empty()) {
                m_host_addr_map.erase(it);
            }
        }
    } drop_empty{host_it};
    const size_t room = list.size() < kMaxHostAddrs ? kMaxHostAddrs - list.size() : 0;
    const size_t taken = std::min(room, fresh.size());
    list.reserve(list.size() + taken);
    AddrProperty property;
    property.source_type = source;
    for (size_t i = 0; i < taken; ++i) {
        GSLBAddr addr = *fresh[i];
        size_t& held_count = ReserveHolder(addr, host);
        try {
            m_addr_property_map[addr] = property;
        } catch (...) {
            ReleaseHolder(addr, host);
            throw;
        }
        // Nothing below allocates: the list has room and the index entry exists.
        ++held_count;
        list.push_back(std::move(addr));
    }
}

GSLBAddr HostIPCache::GetAddr(const std::string& host, int32_t protocol, int32_t source_mask) {
    auto host_it = m_host_addr_map.find(host);
    if (host_it == m_host_addr_map.end()) {
        return GSLBAddr();
    }
    for (const GSLBAddr& addr : host_it->second) {
        if (addr.protocol != protocol) {
            continue;
        }
        auto prop_it = m_addr_property_map.find(addr);
        if (prop_it != m_addr_property_map.end() &&
            (prop_it->second.source_type & source_mask) != 0) {
            return addr;
        }
    }
    return GSLBAddr();
}

void HostIPCache::UpdateAddrProperty(const GSLBAddr& addr, uint64_t value, int32_t kind) {
    if (kind != E_ADDR_PROPERTY_SUCCESS_COUNT && kind != E_ADDR_PROPERTY_FAIL_COUNT &&
        kind != E_ADDR_PROPERTY_LAST_SUCCESS_TIME) {
        return;
    }
    AddrProperty& property = m_addr_property_map[addr];
    switch (kind) {
        case E_ADDR_PROPERTY_SUCCESS_COUNT:
            property.success_count += value;
            break;
        case E_ADDR_PROPERTY_FAIL_COUNT:
            property.fail_count += value;
            break;
        default:
            property.last_success_time = static_cast<int64_t>(value);
            break;
    }
    // Written as a difference so that a huge success count cannot wrap the
    // sum and drop a good address.
    if (property.fail_count > property.success_count &&
        property.fail_count - property.success_count > kFailMargin) {
        RemoveAddr(addr);
        return;
    }
    // Sorting leaves the index alone, so the holder map stays valid.
    auto holders_it = m_addr_host_map.find(addr);
    if (holders_it == m_addr_host_map.end()) {
        return;
    }
    for (const auto& holder : holders_it->second) {
        SortHostAddrs(holder.first);
    }
}

void HostIPCache::Clear() {
    m_host_addr_map.clear();
    m_addr_property_map.clear();
    m_addr_host_map.clear();
}

int32_t HostIPCache::GetAddrSourceType(const GSLBAddr& addr) {
    auto prop_it = m_addr_property_map.find(addr);
    return prop_it == m_addr_property_map.end() ? 0 : prop_it->second.source_type;
}

std::vector<GSLBAddr> HostIPCache::GetHostAddrs(const std::string& host) {
    auto host_it = m_host_addr_map.find(host);
    return host_it == m_host_addr_map.end() ? std::vector<GSLBAddr>() : host_it->second;
}

bool HostIPCache::GetAddrProperty(const GSLBAddr& addr, AddrProperty* property) {
    auto prop_it = m_addr_property_map.find(addr);
    if (prop_it == m_addr_property_map.end()) {
        return false;
    }
    if (property != nullptr) {
        *property = prop_it->second;
    }
    return true;
}

void HostIPCache::RemoveAddr(const GSLBAddr& addr) {
    auto holders_it = m_addr_host_map.find(addr);
    if (holders_it != m_addr_host_map.end()) {
        for (const auto& holder : holders_it->second) {
            auto host_it = m_host_addr_map.find(holder.first);
            if (host_it == m_host_addr_map.end()) {
                continue;
            }
            // The index counts every occurrence, so all of them go.
            std::vector<GSLBAddr>& list = host_it->second;
            list.erase(std::remove(list.begin(), list.end(), addr), list.end());
            if (list.empty()) {
                m_host_addr_map.erase(host_it);
            }
        }
        m_addr_host_map.erase(holders_it);
    }
    m_addr_property_map.erase(addr);
}

void HostIPCache::SortHostAddrs(const std::string& host) {
    auto host_it = m_host_addr_map.find(host);
    if (host_it == m_host_addr_map.end()) {
        return;
    }
    std::vector<GSLBAddr>& list = host_it->second;
    // Each address's record is looked up once, not once per comparison, and
    // positions are sorted instead of copies of the addresses.
    std::vector<std::pair<size_t, const AddrProperty*>> ranked;
    ranked.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        ranked.emplace_back(i, FindProperty(list[i]));
    }
    // The ratio tolerance makes the ranking non-transitive in rare cases, so
    // no library sort may be given it, and any other algorithm would give
    // another order in those cases. Insertion sort moves an element only
    // past ones it strictly ranks before: it is stable, keeps every element
    // and ends after at most n*(n-1)/2 steps whatever the comparison says;
    // a list it has sorted is a fixed point, so a re-rank after one report
    // costs about n steps. The bound on a list keeps n small.
    bool moved = false;
    for (size_t i = 1; i < ranked.size(); ++i) {
        for (size_t j = i; j > 0 && RanksBefore(ranked[j].second, ranked[j - 1].second); --j) {
            std::swap(ranked[j], ranked[j - 1]);
            moved = true;
        }
    }
    if (!moved) {
        return;
    }
    std::vector<GSLBAddr> sorted;
    sorted.reserve(list.size());
    for (const auto& entry : ranked) {
        sorted.push_back(std::move(list[entry.first]));
    }
    list.swap(sorted);
}

bool HostIPCache::CompareAddr(const GSLBAddr& a, const GSLBAddr& b) {
    return RanksBefore(FindProperty(a), FindProperty(b));
}

const HostIPCache::AddrProperty* HostIPCache::FindProperty(const GSLBAddr& addr) {
    auto prop_it = m_addr_property_map.find(addr);
    return prop_it == m_addr_property_map.end() ? nullptr : &prop_it->second;
}

size_t& HostIPCache::ReserveHolder(const GSLBAddr& addr, const std::string& host) {
    std::map<std::string, size_t>& holders = m_addr_host_map[addr];
    try {
        return holders[host];
    } catch (...) {
        if (holders.empty()) {
            m_addr_host_map.erase(addr);
        }
        throw;
    }
}

void HostIPCache::ReleaseHolder(const GSLBAddr& addr, const std::string& host) {
    auto holders_it = m_addr_host_map.find(addr);
    if (holders_it == m_addr_host_map.end()) {
        return;
    }
    auto count_it = holders_it->second.find(host);
    if (count_it != holders_it->second.end() && count_it->second == 0) {
        holders_it->second.erase(count_it);
    }
    if (holders_it->second.empty()) {
        m_addr_host_map.erase(holders_it);
    }
}

#ifdef MORV_TEST_SEAMS
bool HostIPCache::ConsistentForTest() {
    std::map<GSLBAddr, std::map<std::string, size_t>> counted;
    for (const auto& entry : m_host_addr_map) {
        if (entry.second.empty()) {
            return false;
        }
        for (const GSLBAddr& addr : entry.second) {
            if (m_addr_property_map.count(addr) == 0) {
                return false;
            }
            ++counted[addr][entry.first];
        }
    }
    return counted == m_addr_host_map;
}
#endif

}  // namespace tarvik
