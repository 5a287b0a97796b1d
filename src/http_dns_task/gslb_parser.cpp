#include "http_dns_task/gslb_parser.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include <json/value.h>

#include "common/alloc_guard.h"
#include "common/assert_log.h"
#include "common/global_info.h"
#include "common/json_helper.h"
#include "common/json_text.h"
#include "common/platform.h"
#include "common/string_helper.h"
#include "common/thread_helper.h"
#include "common/timer.h"
#include "http_dns_task/host_ip_cache.h"
#include "network/dns_parser.h"
#include "tarvik_errcode.h"

namespace tarvik {

const std::string g_gslb_host = MORV_GSLB_HOST;
// Holds plain pointers that own nothing; Cancel, also run by the destructor, takes a finder out
// before it is gone.
std::set<GSLBParser*> g_waiting_parsers;
bool g_gslb_cache_loaded = false;

namespace {

const char kCacheFileName[] = "gslb.data";
const int kGslbServerPort = 80;

#ifdef MORV_TEST_SEAMS
std::atomic<int64_t> g_retry_interval_ms(GSLBParser::kDnsRetryIntervalMs);
std::atomic<int64_t> g_lookups_started(0);
// Both are set and read on the worker thread only.
bool g_fixed_list_overridden = false;
std::string g_fixed_list_override;
GSLBParser::AnswerFilter g_answer_filter;
#endif

int64_t RetryIntervalMs() {
#ifdef MORV_TEST_SEAMS
    return g_retry_interval_ms.load();
#else
    return GSLBParser::kDnsRetryIntervalMs;
#endif
}

// The built-in list as JSON, from the comma-separated build setting. Empty
// pieces are kept, so that a list setting with a stray comma is refused as a
// whole rather than quietly shortened.
std::string BuildFixedListText() {
    Json::Value root(Json::objectValue);
    root["gslb_host"] = MORV_GSLB_HOST;
    Json::Value ips(Json::arrayValue);
    std::string setting = MORV_GSLB_IPS;
    size_t start = 0;
    // The pass after the last comma still appends a piece: "a,,b" gives "a", "" and "b", and "a,"
    // gives "a" and "". PickFromList refuses a list with an empty entry.
    while (true) {
        size_t comma = setting.find(',', start);
        std::string piece =
            setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ips.append(StringHelper::Trim(piece, true, true));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    root["gslb_ips"] = ips;
    return JsonText::Compact(root);
}

uint32_t RandomSeed() {
    try {
        std::random_device device;
        return device();
    } catch (...) {
        // No random device on this platform: still a fresh pick per call.
        return static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(clock());
    }
}

}  // namespace

GSLBParser::GSLBParser(ThreadHelper* thread) : m_thread(thread), m_dns_retry_count(kDnsRetryCount) {
    TARVIK_ASSERT_NO_FORMAT(thread != nullptr);
}

GSLBParser::~GSLBParser() {
    Cancel();
}

// Restarting drops this finder's own lookup and timer but does not refill m_dns_retry_count, which
// is set only in the constructor.
void GSLBParser::Start() {
    StopDNS();
    StopTimer();
    CheckStart();
}

GSLBAddr GSLBParser::GetGSLBAddr() {
    m_gslb_addr = HostIPCache::GetAddr(g_gslb_host, GSLBAddr::E_IP_PROTOCOL_HTTP,
                                       HostIPCache::E_IP_SOURCE_DNS);
    if (!m_gslb_addr.ip.empty()) {
        return m_gslb_addr;
    }
    // The list address is stored before the lookup begins, and an immediate failure in StartDNS
    // leaves it as picked here.
    m_gslb_addr = GetFixedListAddr();
    StartDNS();
    return m_gslb_addr;
}

void GSLBParser::Cancel() {
    g_waiting_parsers.erase(this);
    StopDNS();
    StopTimer();
}

void GSLBParser::NotifyAll(const GSLBAddr& addr, int errcode) {
    // Walk the set moved out whole (a copy could run out of memory): it is
    // emptied whatever the finders do meanwhile.
    std::set<GSLBParser*> waiting(std::move(g_waiting_parsers));
    g_waiting_parsers.clear();
    for (GSLBParser* parser : waiting) {
        parser->StopDNS();
        parser->StopTimer();
        if (errcode == TARVIK_ERR_NO_ERRNO) {
            // A finder that cannot take the copy keeps the address it had.
            CatchAllocFailure([&] { parser->m_gslb_addr = addr; });
        }
    }
}

GSLBAddr GSLBParser::PickFromList(const std::string& list_text) {
    GSLBAddr none;
    Json::Value root;
    if (!JsonText::Parse(list_text, &root) || !root.isObject()) {
        return none;
    }
    // Read through a const reference: operator[] on a non-const Json::Value would add a missing
    // member as null.
    const Json::Value& list = root;
    std::string host;
    if (JsonHelper::GetString(list["gslb_host"], &host) != TARVIK_ERR_NO_ERRNO ||
        host != g_gslb_host) {
        return none;
    }
    const Json::Value& ips = list["gslb_ips"];
    if (!ips.isArray() || ips.empty()) {
        return none;
    }
    std::vector<std::string> texts;
    for (const Json::Value& element : ips) {
        std::string ip;
        if (JsonHelper::GetString(element, &ip) != TARVIK_ERR_NO_ERRNO || ip.empty()) {
            return none;
        }
        texts.push_back(ip);
    }
    std::mt19937 generator(RandomSeed());
    std::shuffle(texts.begin(), texts.end(), generator);
    GSLBAddr addr;
    addr.ip = texts.front();
    addr.protocol = GSLBAddr::E_IP_PROTOCOL_HTTP;
    addr.port = kGslbServerPort;
    return addr;
}

const std::string& GSLBParser::FixedListText() {
    static const std::string text = BuildFixedListText();
    return text;
}

void GSLBParser::StopDNS() {
    if (m_dns_parser) {
        m_dns_parser->Cancel();
        m_dns_parser.reset();
    }
}

void GSLBParser::StopTimer() {
    if (m_retry_timer) {
        m_retry_timer->Stop();
        m_retry_timer.reset();
    }
}

void GSLBParser::CheckStart() {
    // The flag is process-wide, so only the first Start reads the file and begins a lookup; after
    // that, lookups come from GetGSLBAddr and the retry timer.
    if (g_gslb_cache_loaded) {
        return;
    }
    LoadCacheFile();
    StartDNS();
}

std::string GSLBParser::CacheFilePath() {
    return g_global_info.m_data_dir + "/" + kCacheFileName;
}

void GSLBParser::LoadCacheFile() {
    // Before anything else: a read that fails is not tried again.
    g_gslb_cache_loaded = true;
    FILE* file = OpenRegularFile(CacheFilePath(), false);
    if (file == nullptr) {
        return;
    }
    char buffer[kCacheFileMaxBytes];
    memset(buffer, 0, sizeof(buffer));
    size_t count = fread(buffer, 1, sizeof(buffer), file);
    fclose(file);
    // A full buffer may hold only the start of a longer file, so 1023 bytes is the largest size
    // accepted.
    if (count == 0 || count >= kCacheFileMaxBytes) {
        return;
    }
    std::string text(buffer, strnlen(buffer, count));
    Json::Value root;
    if (!JsonText::Parse(text, &root) || !root.isObject()) {
        return;
    }
    const Json::Value& list = static_cast<const Json::Value&>(root)["iplist"];
    if (!list.isArray() || list.empty()) {
        return;
    }
    std::vector<GSLBAddr> addrs;
    for (const Json::Value& element : list) {
        // JsonCpp cannot convert arrays or objects to a string, so one of them drops the whole
        // file; numbers, booleans and null do convert and then fail the address test below.
        if (element.isArray() || element.isObject()) {
            return;
        }
        std::string ip = element.asString();
        // A text that is no address would rank first in the cache (no
        // history yet) and could never be connected to, so every GSLB query
        // would fail until the cache is cleared.
        if (!GSLBAddr::IsNumericIp(ip)) {
            continue;
        }
        GSLBAddr addr;
        addr.ip = ip;
        addr.protocol = GSLBAddr::E_IP_PROTOCOL_HTTP;
        addr.port = kGslbServerPort;
        addrs.push_back(addr);
    }
    if (!addrs.empty()) {
        HostIPCache::Update(g_gslb_host, addrs, HostIPCache::E_IP_SOURCE_DNS);
    }
}

void GSLBParser::SaveCacheFile(const std::vector<std::string>& ipv4) {
    Json::Value root(Json::objectValue);
    if (ipv4.empty()) {
        // LoadCacheFile reads a null list as having no addresses; this branch runs after an answer
        // with IPv6 only.
        root["iplist"] = Json::Value(Json::nullValue);
    } else {
        Json::Value list(Json::arrayValue);
        // Twenty IPv4 texts of at most 15 characters, quoted and comma-separated, need under 400
        // bytes with the wrapping, well within the size LoadCacheFile accepts.
        size_t count = std::min(ipv4.size(), kCacheFileMaxAddrs);
        for (size_t i = 0; i < count; ++i) {
            list.append(ipv4[i]);
        }
        root["iplist"] = list;
    }
    std::string text = JsonText::Compact(root);
    FILE* file = OpenRegularFile(CacheFilePath(), true);
    if (file == nullptr) {
        return;
    }
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

GSLBAddr GSLBParser::GetFixedListAddr() {
#ifdef MORV_TEST_SEAMS
    if (g_fixed_list_overridden) {
        return PickFromList(g_fixed_list_override);
    }
#endif
    return PickFromList(FixedListText());
}

void GSLBParser::StartDNS() {
    if (m_dns_parser) {
        g_waiting_parsers.insert(this);
        return;
    }
    int32_t before = m_dns_retry_count--;
    if (before <= 0) {
        g_waiting_parsers.insert(this);
        return;
    }
    int ret = TARVIK_ERR_NO_ERRNO;
    // A lookup half made would count as in flight for ever, and every later
    // start would only wait for it.
    const int alloc = CatchAllocFailure([&] {
        g_waiting_parsers.insert(this);
        m_dns_parser = std::make_shared<DNSParser>(m_thread);
#ifdef MORV_TEST_SEAMS
        ++g_lookups_started;
#endif
        ret = m_dns_parser->Resolve(
            g_gslb_host, [this](const std::string& host, const std::vector<std::string>& ipv4,
                                const std::vector<std::string>& ipv6,
                                int errcode) { OnDNSResult(host, ipv4, ipv6, errcode); });
    });
    if (alloc != TARVIK_ERR_NO_ERRNO) {
        ret = alloc;
    }
    if (ret == TARVIK_ERR_NO_ERRNO) {
        return;
    }
    StopDNS();
    if (m_dns_retry_count > 0) {
        g_waiting_parsers.erase(this);
        RetryLater(ret);
    } else {
        NotifyAll(GSLBAddr(), ret);
    }
}

void GSLBParser::OnDNSResult(const std::string& host, const std::vector<std::string>& ipv4_in,
                             const std::vector<std::string>& ipv6_in, int errcode) {
    (void)host;
    // The parser's message owns what it delivers; keep the parser itself
    // alive until this run ends.
    std::shared_ptr<DNSParser> done = std::move(m_dns_parser);
    bool learned = false;
    const int alloc = CatchAllocFailure([&] { learned = TakeAnswer(ipv4_in, ipv6_in, &errcode); });
    if (learned) {
        return;
    }
    if (alloc != TARVIK_ERR_NO_ERRNO) {
        errcode = alloc;
    }
    if (m_dns_retry_count > 0) {
        RetryLater(errcode);
    } else {
        NotifyAll(GSLBAddr(), errcode);
    }
}

bool GSLBParser::TakeAnswer(const std::vector<std::string>& ipv4_in,
                            const std::vector<std::string>& ipv6_in, int* errcode) {
    std::vector<std::string> ipv4 = ipv4_in;
    std::vector<std::string> ipv6 = ipv6_in;
#ifdef MORV_TEST_SEAMS
    if (g_answer_filter) {
        g_answer_filter(&ipv4, &ipv6, errcode);
    }
#endif
    if (*errcode == TARVIK_ERR_NO_ERRNO && ipv4.empty() && ipv6.empty()) {
        *errcode = TARVIK_ERR_DNS_IP_LIST_EMPTY;
    }
    if (*errcode != TARVIK_ERR_NO_ERRNO) {
        return false;
    }
    const std::vector<std::string>& texts = ipv4.empty() ? ipv6 : ipv4;
    std::vector<GSLBAddr> addrs;
    for (const std::string& ip : texts) {
        GSLBAddr addr;
        addr.ip = ip;
        addr.protocol = GSLBAddr::E_IP_PROTOCOL_HTTP;
        addr.port = kGslbServerPort;
        addrs.push_back(addr);
    }
    HostIPCache::Update(g_gslb_host, addrs, HostIPCache::E_IP_SOURCE_DNS);
    m_gslb_addr = HostIPCache::GetAddr(g_gslb_host, GSLBAddr::E_IP_PROTOCOL_HTTP,
                                       HostIPCache::E_IP_SOURCE_DNS);
    NotifyAll(m_gslb_addr, TARVIK_ERR_NO_ERRNO);
    // The answer is in; a cache file that could not be written waits for
    // the next answer.
    CatchAllocFailure([&] { SaveCacheFile(ipv4); });
    return true;
}

void GSLBParser::RetryLater(int errcode) {
    if (StartRetryTimer()) {
        return;
    }
    // No timer, so no further lookup: end the waiting as if the attempts
    // were used up rather than leave the finders waiting for nothing.
    NotifyAll(GSLBAddr(), errcode);
}

bool GSLBParser::StartRetryTimer() {
    StopTimer();
    StopDNS();
    int ret = TARVIK_ERR_NO_ERRNO;
    const int alloc = CatchAllocFailure([&] {
        m_retry_timer = std::make_shared<Timer>(m_thread);
        ret = m_retry_timer->Start(RetryIntervalMs(), 0,
                                   [this](int errcode) { OnRetryTimer(errcode); });
    });
    if (alloc != TARVIK_ERR_NO_ERRNO || ret != TARVIK_ERR_NO_ERRNO) {
        StopTimer();
        return false;
    }
    return true;
}

void GSLBParser::OnRetryTimer(int errcode) {
    (void)errcode;
    // The one-shot timer has fired; only its message is still running.
    StopTimer();
    StartDNS();
}

#ifdef MORV_TEST_SEAMS
void GSLBParser::SetRetryIntervalForTest(int64_t ms) {
    // Read when a timer is started, so a pause already running keeps its length.
    g_retry_interval_ms = ms;
}

void GSLBParser::SetFixedListForTest(const std::string& text) {
    g_fixed_list_overridden = true;
    g_fixed_list_override = text;
}

void GSLBParser::RestoreFixedListForTest() {
    g_fixed_list_overridden = false;
    g_fixed_list_override.clear();
}

void GSLBParser::SetAnswerFilterForTest(AnswerFilter filter) {
    g_answer_filter = std::move(filter);
}

int64_t GSLBParser::LookupsStartedForTest() {
    // Counted before Resolve is called, so lookups that could not start are included.
    return g_lookups_started.load();
}
#endif

}  // namespace tarvik
