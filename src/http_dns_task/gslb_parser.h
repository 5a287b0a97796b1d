#ifndef TARVIK_HTTP_DNS_TASK_GSLB_PARSER_H
#define TARVIK_HTTP_DNS_TASK_GSLB_PARSER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http_dns_task/gslb_addr.h"

namespace tarvik {

class ThreadHelper;
class Timer;
class DNSParser;
class GSLBParser;

// The built-in GSLB host name: the cache key of the GSLB server addresses,
// the name the finder resolves and the Host header of every GSLB request.
extern const std::string g_gslb_host;
// Finders waiting for the outcome of a lookup of the GSLB host.
extern std::set<GSLBParser*> g_waiting_parsers;
// Set once the cache file has been read (or tried); never cleared.
extern bool g_gslb_cache_loaded;

// Finds the address of a GSLB server: from the address cache, else from the
// built-in list, and keeps the cache fresh by resolving the GSLB host.
// Lives on the worker thread. HttpQuery owns one per attempt through a
// shared_ptr, the task registry one through a plain pointer; destroying a
// finder cancels it. It reports nothing to its owner: GetGSLBAddr may give an
// empty address.
class GSLBParser {
  public:
    // Lookups one finder may start.
    static constexpr int kDnsRetryCount = 5;
    // Pause between a failed lookup and the next attempt.
    static constexpr int64_t kDnsRetryIntervalMs = 10000;
    // The cache file keeps at most this many addresses.
    static constexpr size_t kCacheFileMaxAddrs = 20;
    // A cache file of this size or more is ignored.
    static constexpr size_t kCacheFileMaxBytes = 1024;

    explicit GSLBParser(ThreadHelper* thread);
    ~GSLBParser();
    GSLBParser(const GSLBParser&) = delete;
    GSLBParser& operator=(const GSLBParser&) = delete;

    void Start();
    GSLBAddr GetGSLBAddr();
    void Cancel();

    // Ends the waiting of every finder in g_waiting_parsers; with code 0 each
    // takes `addr` as its address.
    static void NotifyAll(const GSLBAddr& addr, int errcode);

    // One random address of a built-in list text, or an empty address when
    // the text is not a usable list.
    static GSLBAddr PickFromList(const std::string& list_text);
    // The built-in list text compiled into the library.
    static const std::string& FixedListText();

#ifdef MORV_TEST_SEAMS
    static void SetRetryIntervalForTest(int64_t ms);
    // Replaces the built-in list text; RestoreFixedListForTest undoes it.
    static void SetFixedListForTest(const std::string& text);
    static void RestoreFixedListForTest();
    // Lets a test change each resolver answer before the finder reads it.
    using AnswerFilter = std::function<void(std::vector<std::string>* ipv4,
                                            std::vector<std::string>* ipv6, int* code)>;
    static void SetAnswerFilterForTest(AnswerFilter filter);
    // Lookups started by all finders of the process.
    static int64_t LookupsStartedForTest();
    bool LookupPendingForTest() const {
        return m_dns_parser != nullptr;
    }
    bool RetryPendingForTest() const {
        return m_retry_timer != nullptr;
    }
#endif

  private:
    void StopDNS();
    void StopTimer();
    void CheckStart();
    void LoadCacheFile();
    void SaveCacheFile(const std::vector<std::string>& ipv4);
    GSLBAddr GetFixedListAddr();
    void StartDNS();
    void OnDNSResult(const std::string& host, const std::vector<std::string>& ipv4,
                     const std::vector<std::string>& ipv6, int errcode);
    // Puts an answer into the cache and ends every finder's waiting: true,
    // or false with `*errcode` set when the answer holds no address.
    bool TakeAnswer(const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6,
                    int* errcode);
    // After a failed lookup with attempts left: the retry timer, or, when it
    // cannot start, the end of every finder's waiting with `errcode`.
    void RetryLater(int errcode);
    // False when the timer could not start; nothing is pending then.
    bool StartRetryTimer();
    void OnRetryTimer(int errcode);

    static std::string CacheFilePath();

    ThreadHelper* m_thread;
    GSLBAddr m_gslb_addr;
    int32_t m_dns_retry_count;
    std::shared_ptr<DNSParser> m_dns_parser;
    std::shared_ptr<Timer> m_retry_timer;
};

}  // namespace tarvik

#endif  // TARVIK_HTTP_DNS_TASK_GSLB_PARSER_H
