// The process-wide address cache: each host's known addresses, ranked best
// first, and one connection-history record per address.
#ifndef TARVIK_HTTP_DNS_TASK_HOST_IP_CACHE_H
#define TARVIK_HTTP_DNS_TASK_HOST_IP_CACHE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "http_dns_task/gslb_addr.h"

namespace tarvik {

// Lives on g_worker_thread: every operation runs there and none takes a
// lock. It is one set of static containers, built empty at load and
// destroyed at unload; nobody creates or deletes an instance.
class HostIPCache {
  public:
    // Bit flags of where an address came from; lookups take a mask.
    enum ENUM_IP_SOURCE {
        E_IP_SOURCE_UNKNOWN = 0,      // made by a connection report
        E_IP_SOURCE_DNS = 1,          // system resolver
        E_IP_SOURCE_GSLB_STATIC = 2,  // GSLB answers of protocol version 1
        E_IP_SOURCE_GSLB_AGW = 4,     // GSLB answers of protocol version 2
        E_IP_SOURCE_ALL = 7,
    };

    enum ENUM_ADDR_PROPERTY {
        E_ADDR_PROPERTY_SUCCESS_COUNT = 2,      // success_count += value
        E_ADDR_PROPERTY_FAIL_COUNT = 3,         // fail_count += value
        E_ADDR_PROPERTY_LAST_SUCCESS_TIME = 4,  // last_success_time = value
    };

    // A hostile answer can name thousands of fresh addresses for one host.
    // Past this many the lowest-ranked addresses without history go first,
    // and new addresses are always those: a full host takes no new one.
    static constexpr size_t kMaxHostAddrs = 64;

    struct AddrProperty {
        uint64_t success_count = 0;
        uint64_t fail_count = 0;
        int64_t last_success_time = 0;
        int32_t source_type = E_IP_SOURCE_UNKNOWN;
    };

    // Enters an answer for `host` from `source` (1, 2 or 4; others change
    // nothing). Held addresses keep place and history (a DNS record named
    // by a GSLB_STATIC answer becomes GSLB_STATIC); new ones are appended
    // with a fresh record, which resets their history for every host.
    // New ones past kMaxHostAddrs are left out and touch nothing. Then
    // re-ranks this host only.
    static void Update(const std::string& host, const std::vector<GSLBAddr>& addrs, int32_t source);
    // The best address of `host` whose protocol equals `protocol` exactly
    // and whose record's source shares a bit with `source_mask`; the empty
    // address when none fits.
    static GSLBAddr GetAddr(const std::string& host, int32_t protocol, int32_t source_mask);
    // Applies one history update (`kind` of ENUM_ADDR_PROPERTY; others
    // change nothing), then drops the address from every host when its
    // failures exceed its successes by more than 3, else re-ranks every
    // host that holds it.
    static void UpdateAddrProperty(const GSLBAddr& addr, uint64_t value, int32_t kind);
    static void Clear();
    // Source of the address's record; 0 when it has none.
    static int32_t GetAddrSourceType(const GSLBAddr& addr);

    // Read-only views for tests and diagnostics.
    static std::vector<GSLBAddr> GetHostAddrs(const std::string& host);
    static bool GetAddrProperty(const GSLBAddr& addr, AddrProperty* property);

#ifdef MORV_TEST_SEAMS
    // True when the lists, the records and the holder index agree: every
    // listed address has a record, the index counts exactly the list
    // occurrences, and no host keeps an empty list.
    static bool ConsistentForTest();
#endif

  private:
    static void RemoveAddr(const GSLBAddr& addr);
    static void SortHostAddrs(const std::string& host);
    // True when `a` ranks before `b`.
    static bool CompareAddr(const GSLBAddr& a, const GSLBAddr& b);

    static const AddrProperty* FindProperty(const GSLBAddr& addr);
    // Appends the new addresses of `host` with fresh records and index
    // entries, as many as its list has room for. Running out of memory
    // keeps every address entered so far whole and leaves the one it was
    // entering out.
    static void AddFreshAddrs(const std::string& host, const std::vector<const GSLBAddr*>& fresh,
                              int32_t source);
    // The index count of `host` for `addr`, made (as 0) when missing.
    static size_t& ReserveHolder(const GSLBAddr& addr, const std::string& host);
    // Undoes a ReserveHolder whose count stayed 0.
    static void ReleaseHolder(const GSLBAddr& addr, const std::string& host);

    static std::map<std::string, std::vector<GSLBAddr>> m_host_addr_map;
    static std::map<GSLBAddr, AddrProperty> m_addr_property_map;
    // Address -> the hosts holding it -> how many times each host's list
    // holds it: a report finds its hosts without scanning their lists.
    static std::map<GSLBAddr, std::map<std::string, size_t>> m_addr_host_map;
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_HOST_IP_CACHE_H
