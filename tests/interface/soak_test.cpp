// The soak: several host threads drive the exported functions at once for a
// bounded time, against stub GSLB servers and gateways that inject a fault
// into most connections, while the threads cancel, report connections and
// uninitialise and initialise again. Checked throughout: exactly one
// callback for every request that was neither cancelled nor ended by the
// last uninitialisation; no callback of a cancelled task once a later
// request of the same thread has called back; no callback of a cycle after
// its last uninitialisation returned; every code a known one; every address
// one that the servers gave for that host; every answer the payload sent;
// every export returns, within a bound.
//
// MORV_SOAK_SECONDS sets the duration (default: MORV_SOAK_DEFAULT_SECONDS
// from the build, else 20); MORV_SOAK_SEED the seed.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "communication_task/communication_task.h"
#include "http_dns_task/http_query.h"
#include "interface/soak_faults.h"
#include "network/http_client.h"
#include "stub_server/stub_server.h"
#include "tarvik.h"

// libuv closes its descriptors with a raw close system call, which
// ThreadSanitizer does not see; when a stub server's thread is handed the
// same number again it reports the descriptor's reuse as a race with its
// creation on the worker thread. Only reports whose stack has one of these
// descriptor-creating calls at its top are dropped.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:accept4\nrace:epoll_create1\nrace:eventfd\n";
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHostThreads = 4;
constexpr int kResolvable = 200;  // r0..r199.soak.test; every tenth is unknown to GSLB
constexpr int kGateways = 6;      // gw0..gw5.soak.test; gw5 is unknown to GSLB
const char kServicePath[] = "/svc/1/name";
// A call of an export, init and uninit included, that takes this long hangs.
constexpr auto kCallBound = std::chrono::seconds(30);
// After the run: how long a thread waits for its outstanding callbacks.
// The slowest task (three lookups, three posts, each against a held
// connection) takes well under this with the shortened time-outs below.
constexpr auto kDrainBound = std::chrono::seconds(90);
// Shortened fixed delays, so that held connections end in seconds.
constexpr int64_t kResponseTimeoutMs = 1500;
constexpr int64_t kConnectStepMs = 500;
constexpr int64_t kGatewayConnectMs = 1000;

enum Kind { E_ADDR, E_PROTOCOL, E_LIST, E_COMM, E_MARKER };
const char* const kKindNames[] = {"getaddrinfo", "getaddrinfo_protocol", "getaddrinfo_list",
                                  "communication", "marker"};

soak::Violations g_violations;
soak::Tally g_injected;
soak::Tally g_requests;
soak::Tally g_results;
soak::Endpoints g_ends;

// One request and what came back for it. `issue` is held by the issuing
// thread across the export, so a callback that races ahead of the task id
// waits for it; everything else is guarded by g_mu.
struct TaskRec {
    std::mutex issue;
    Kind kind = E_ADDR;
    int thread = -1;
    std::vector<std::string> hosts;
    size_t expected = 1;                // callbacks: the distinct hosts of a list, else one
    std::vector<std::string> distinct;  // a list's hosts, each once, in list order
    int protocol = 0;
    std::string payload;
    uint64_t id = 0;
    int export_result = -1;
    int cycle = -1;
    size_t callbacks = 0;
    bool cancelled = false;
    TaskRec* marker = nullptr;
    bool ended_by_uninit = false;
};

std::mutex g_mu;
std::deque<std::unique_ptr<TaskRec>> g_recs;
std::unordered_set<const TaskRec*> g_known;
// Number of last uninitialisations that have returned: a callback for a
// task of an earlier cycle comes too late.
int g_cycle = 0;
// Host addresses the GSLB table hands out, by host.
std::map<std::string, std::set<std::string>> g_allowed_any;
morv_stub::GslbTable g_table;

thread_local bool t_host_thread = false;

std::string ResolvableHost(int k) {
    return "r" + std::to_string(k) + ".soak.test";
}
std::string GatewayHost(int j) {
    return "gw" + std::to_string(j) + ".soak.test";
}

bool IsKnownCode(int code) {
    if (code == 0) {
        return true;
    }
    if (code < 0) {
        char name[64];
        uv_err_name_r(code, name, sizeof(name));
        return std::strncmp(name, "Unknown system error", 20) != 0;
    }
    return std::strcmp(tarvik::ErrorCodeToString(code), "unknown system error code=error") != 0;
}

void BuildTable() {
    const char* protocols[] = {"http", "https", "grpc", "grpc-ssl"};
    const uint32_t ports[] = {80, 443, 50051, 50052};
    for (int k = 0; k < kResolvable; ++k) {
        if (k % 10 == 9) {
            continue;
        }
        const std::string host = ResolvableHost(k);
        std::vector<morv_stub::GslbAddr> addrs;
        const std::string tail = std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
        // A version-2 answer holding port 0 is refused whole (4005).
        if (k % 5 == 0) {
            addrs.push_back({"127.1." + tail, "any", 0});
        }
        // Some answers lead with an address of a protocol nobody knows.
        if (k % 7 == 3) {
            addrs.push_back({"127.9." + tail, "quic", 4433});
        }
        for (int p = 0; p < 4; ++p) {
            addrs.push_back({"127." + std::to_string(p + 2) + "." + tail, protocols[p], ports[p]});
        }
        for (const auto& a : addrs) {
            g_allowed_any[host].insert(a.ip);
        }
        g_table[host] = addrs;
    }
    for (int j = 0; j + 1 < kGateways; ++j) {
        std::vector<morv_stub::GslbAddr> addrs;
        if (j % 3 == 2) {
            addrs.push_back({g_ends.refused_ip, "http", g_ends.refused_port});
        }
        addrs.push_back({g_ends.gateway_ips[j % 2], "http", g_ends.gateway_ports[j % 2]});
        g_table[GatewayHost(j)] = addrs;
    }
}

int ProtocolFlag(const std::string& name) {
    static const std::map<std::string, int> flags = {{"http", TARVIK_PROTOCOL_HTTP},
                                                     {"https", TARVIK_PROTOCOL_HTTPS},
                                                     {"grpc", TARVIK_PROTOCOL_GRPC},
                                                     {"grpc-ssl", TARVIK_PROTOCOL_GRPC_SSL},
                                                     {"any", TARVIK_PROTOCOL_ANY}};
    const auto it = flags.find(name);
    return it != flags.end() ? it->second : 0;
}

// ---- Callbacks (the library's callback thread) ----

// Finds the record and takes the checks that every callback shares; null
// when the user data names no request.
TaskRec* Enter(void* user_data, uint64_t task_id, int errcode, const char* what) {
    TaskRec* rec = static_cast<TaskRec*>(user_data);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_known.count(rec) == 0) {
            g_violations.Add(std::string(what) + ": callback with unknown user data");
            return nullptr;
        }
    }
    // Wait until the export that issued it has returned.
    { std::lock_guard<std::mutex> wait(rec->issue); }
    if (t_host_thread) {
        g_violations.Add(std::string(what) + ": callback ran on a host thread");
    }
    if (!IsKnownCode(errcode)) {
        g_violations.Add(std::string(what) + ": unknown code " + std::to_string(errcode));
    }
    g_results.Add(std::string(kKindNames[rec->kind]) + " -> " + std::to_string(errcode) + " " +
                  tarvik::ErrorCodeToString(errcode));
    std::lock_guard<std::mutex> lock(g_mu);
    const std::string tag = std::string(what) + " task " + std::to_string(rec->id) + ": ";
    if (rec->export_result != 0) {
        g_violations.Add(tag + "callback for a request the export refused");
    }
    if (task_id != rec->id) {
        g_violations.Add(tag + "callback carries task id " + std::to_string(task_id));
    }
    if (rec->callbacks >= rec->expected) {
        g_violations.Add(tag + "one callback too many");
    }
    if (rec->cancelled && rec->marker != nullptr && rec->marker->callbacks > 0) {
        g_violations.Add(tag + "callback after its cancel had run (a later request called back)");
    }
    if (rec->cycle < g_cycle) {
        g_violations.Add(tag + "callback after the last uninit of its cycle returned");
    }
    ++rec->callbacks;
    if (rec->cancelled) {
        g_results.Add("callback of a cancelled task, before its marker");
    }
    return rec;
}

// A request from inside a callback is refused: the callback thread is no
// initialised host thread.
void TryExportFromCallback(TaskRec* rec) {
    if (rec->id % 16 != 0) {
        return;
    }
    uint64_t id = 0;
    const int ret = tarvik_getaddrinfo("r1.soak.test", rec, &id,
                                       [](const char*, const char*, void*, uint64_t, int) {});
    if (ret != TARVIK_ERR_SDK_NOT_INITIAL || id != 0) {
        g_violations.Add("an export called from a callback returned " + std::to_string(ret));
    }
}

void OnAddr(const char* host, const char* ip, void* user_data, uint64_t task_id, int errcode) {
    TaskRec* rec = Enter(user_data, task_id, errcode, "getaddrinfo");
    if (rec == nullptr) {
        return;
    }
    const std::string h = host != nullptr ? host : "(null)";
    if (rec->kind == E_LIST) {
        // One callback per distinct host, in the order of the list.
        std::lock_guard<std::mutex> lock(g_mu);
        const size_t at = rec->callbacks - 1;
        if (at >= rec->distinct.size() || rec->distinct[at] != h) {
            g_violations.Add("list task " + std::to_string(rec->id) + ": callback " +
                             std::to_string(at + 1) + " is for " + h);
        }
    } else if (host == nullptr || h != rec->hosts[0]) {
        g_violations.Add("task " + std::to_string(rec->id) + ": callback for host " + h);
    }
    if ((errcode == 0) != (ip != nullptr)) {
        g_violations.Add("task " + std::to_string(rec->id) + ": code " + std::to_string(errcode) +
                         (ip != nullptr ? " with" : " without") + " an address");
    } else if (ip != nullptr) {
        const std::string addr = ip;
        const bool literal = h == addr;
        const auto it = g_allowed_any.find(h);
        if (!literal && (it == g_allowed_any.end() || it->second.count(addr) == 0)) {
            g_violations.Add("task " + std::to_string(rec->id) + ": " + h + " resolved to " + addr +
                             ", which no server gave for it");
        }
    }
    TryExportFromCallback(rec);
}

void OnProtocol(const char* host, const char* ip, int port, int protocol, void* user_data,
                uint64_t task_id, int errcode) {
    TaskRec* rec = Enter(user_data, task_id, errcode, "getaddrinfo_protocol");
    if (rec == nullptr) {
        return;
    }
    const std::string tag = "task " + std::to_string(rec->id) + ": ";
    const std::string h = host != nullptr ? host : "(null)";
    if (h != rec->hosts[0]) {
        g_violations.Add(tag + "callback for host " + h);
    }
    if (errcode != 0) {
        if (ip != nullptr || port != 0 || protocol != 0) {
            g_violations.Add(tag + "failure " + std::to_string(errcode) + " with an address");
        }
        return;
    }
    if (ip == nullptr || protocol != rec->protocol) {
        g_violations.Add(tag + "success without an address of protocol " +
                         std::to_string(rec->protocol));
        return;
    }
    // A literal is its own answer, with port 0.
    bool given = h == ip && port == 0;
    const auto it = g_table.find(h);
    if (it != g_table.end()) {
        for (const auto& a : it->second) {
            given = given || (a.ip == ip && static_cast<int>(a.port) == port &&
                              ProtocolFlag(a.protocol) == protocol);
        }
    }
    if (!given) {
        g_violations.Add(tag + h + " resolved to " + ip + ":" + std::to_string(port) +
                         " protocol " + std::to_string(protocol) + ", which no server gave");
    }
}

void OnData(const char* data, int data_len, uint64_t task_id, void* user_data, int errcode) {
    TaskRec* rec = Enter(user_data, task_id, errcode, "communication");
    if (rec == nullptr) {
        return;
    }
    const std::string tag = "task " + std::to_string(rec->id) + ": ";
    if (errcode != 0) {
        if (data != nullptr || data_len != 0) {
            g_violations.Add(tag + "failure " + std::to_string(errcode) + " with data");
        }
        return;
    }
    // A gateway that announces fewer bytes than it echoes gives a prefix.
    if (data == nullptr || data_len <= 0 || static_cast<size_t>(data_len) > rec->payload.size() ||
        std::memcmp(data, rec->payload.data(), static_cast<size_t>(data_len)) != 0) {
        g_violations.Add(tag + "answer of " + std::to_string(data_len) +
                         " bytes is not the start of the payload sent");
    }
}

// ---- Host threads ----

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// What each host thread is inside of, for the watchdog.
struct Watch {
    std::atomic<int64_t> since_ms{0};
    std::atomic<const char*> what{""};
};
Watch g_watch[kHostThreads];

class CallScope {
  public:
    CallScope(int thread, const char* what) : m_thread(thread) {
        g_watch[thread].what = what;
        g_watch[thread].since_ms = NowMs();
    }
    ~CallScope() { g_watch[m_thread].since_ms = 0; }

  private:
    int m_thread;
};

// Initialisations and uninitialisations are serialised here, so that the
// soak knows which uninitialisation is the last one: that one ends every
// task still running, of every thread.
std::mutex g_init_mu;
int g_users = 0;
// Set now and then by the chaos thread: every host thread lets go, so that
// a last uninitialisation ends the tasks still running, and comes back
// once it is cleared.
std::atomic<bool> g_blackout{false};
std::atomic<int64_t> g_max_init_ms{0};
std::atomic<int64_t> g_max_uninit_ms{0};
std::string g_data_dir;

void KeepMax(std::atomic<int64_t>* slot, int64_t value) {
    int64_t seen = slot->load();
    while (value > seen && !slot->compare_exchange_weak(seen, value)) {
    }
}

class HostThread {
  public:
    HostThread(int index, uint32_t seed, Clock::time_point deadline)
        : m_index(index), m_rng(seed), m_deadline(deadline) {}

    void Run() {
        t_host_thread = true;
        Init();
        while (Clock::now() < m_deadline) {
            if (g_blackout) {
                SitOutBlackout();
                continue;
            }
            Step();
            const int pause = Between(0, 3);
            if (pause > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause * 400));
            }
        }
        Drain();
        Uninit();
    }

  private:
    int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    void Step() {
        const int op = Between(0, 999);
        if (op < 300) {
            ResolveAny();
        } else if (op < 450) {
            ResolveProtocol();
        } else if (op < 520) {
            ResolveList();
        } else if (op < 670) {
            Communicate();
        } else if (op < 770) {
            Cancel();
        } else if (op < 870) {
            Report(false);
        } else if (op < 920) {
            Report(true);
        } else if (op < 970) {
            Notify();
        } else if (op < 990) {
            RefusedArguments();
        } else {
            Cycle();
        }
    }

    std::string AnyHost() {
        const int pick = Between(0, 99);
        if (pick < 70) {
            return ResolvableHost(Between(0, kResolvable - 1));
        }
        if (pick < 80) {
            return "127.0.0." + std::to_string(Between(1, 254));
        }
        if (pick < 85) {
            return "::1";
        }
        return "u" + std::to_string(Between(0, 999)) + ".nowhere.test";
    }

    TaskRec* NewRec(Kind kind) {
        std::unique_ptr<TaskRec> rec(new TaskRec());
        rec->kind = kind;
        rec->thread = m_index;
        TaskRec* raw = rec.get();
        std::lock_guard<std::mutex> lock(g_mu);
        g_recs.push_back(std::move(rec));
        g_known.insert(raw);
        return raw;
    }

    void Issued(TaskRec* rec, int ret, uint64_t id) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            rec->export_result = ret;
            rec->id = id;
            rec->cycle = g_cycle;
        }
        g_requests.Add(kKindNames[rec->kind]);
        if (ret != 0) {
            g_violations.Add(std::string(kKindNames[rec->kind]) + " refused with " +
                             std::to_string(ret) + " on an initialised thread");
            return;
        }
        if (rec->kind != E_MARKER) {
            m_recent.push_back(rec);
            if (m_recent.size() > 64) {
                m_recent.pop_front();
            }
        }
        m_mine.push_back(rec);
    }

    TaskRec* ResolveHost(Kind kind, const std::string& host) {
        TaskRec* rec = NewRec(kind);
        rec->hosts = {host};
        // The export copies the host: the text is overwritten right after.
        std::vector<char> text(host.begin(), host.end());
        text.push_back('\0');
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(rec->issue);
        int ret;
        {
            CallScope scope(m_index, "tarvik_getaddrinfo");
            ret = tarvik_getaddrinfo(text.data(), rec, &id, OnAddr);
        }
        std::fill(text.begin(), text.end() - 1, 'X');
        Issued(rec, ret, id);
        return rec;
    }

    void ResolveAny() { ResolveHost(E_ADDR, AnyHost()); }

    void ResolveProtocol() {
        TaskRec* rec = NewRec(E_PROTOCOL);
        rec->hosts = {Between(0, 9) == 0 ? AnyHost() : ResolvableHost(Between(0, kResolvable - 1))};
        const int flags[] = {TARVIK_PROTOCOL_HTTP, TARVIK_PROTOCOL_HTTPS, TARVIK_PROTOCOL_GRPC,
                             TARVIK_PROTOCOL_GRPC_SSL, TARVIK_PROTOCOL_ANY};
        rec->protocol = flags[Between(0, 19) == 0 ? 4 : Between(0, 3)];
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(rec->issue);
        int ret;
        {
            CallScope scope(m_index, "tarvik_getaddrinfo_protocol");
            ret = tarvik_getaddrinfo_protocol(rec->hosts[0].c_str(), rec->protocol, rec, &id,
                                              OnProtocol);
        }
        Issued(rec, ret, id);
    }

    void ResolveList() {
        TaskRec* rec = NewRec(E_LIST);
        const int count = Between(1, 4);
        for (int i = 0; i < count; ++i) {
            rec->hosts.push_back(i > 0 && Between(0, 4) == 0 ? rec->hosts[0] : AnyHost());
        }
        for (const std::string& h : rec->hosts) {
            if (std::find(rec->distinct.begin(), rec->distinct.end(), h) == rec->distinct.end()) {
                rec->distinct.push_back(h);
            }
        }
        rec->expected = rec->distinct.size();
        // Copies the export must take: overwritten right after the call.
        std::vector<std::string> copies = rec->hosts;
        std::vector<const char*> texts;
        for (const std::string& h : copies) {
            texts.push_back(h.c_str());
        }
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(rec->issue);
        int ret;
        {
            CallScope scope(m_index, "tarvik_getaddrinfo_list");
            ret = tarvik_getaddrinfo_list(texts.data(), count, rec, &id, OnAddr);
        }
        for (std::string& h : copies) {
            std::fill(h.begin(), h.end(), 'X');
        }
        Issued(rec, ret, id);
    }

    void Communicate() {
        TaskRec* rec = NewRec(E_COMM);
        rec->hosts = {GatewayHost(Between(0, kGateways - 1))};
        rec->payload =
            "payload " + std::to_string(m_index) + "/" + std::to_string(++m_serial) + " ";
        rec->payload.append(static_cast<size_t>(Between(1, 3000)),
                            static_cast<char>('a' + m_index));
        TAG_TARVIK_COMMUNICATION_PARAM param;
        std::memset(&param, 0, sizeof(param));
        std::strcpy(param.service, "svc");
        std::strcpy(param.interface_name, "name");
        std::strcpy(param.interface_version, "1");
        param.channel_type =
            Between(0, 1) == 0 ? TARVIK_CHANNEL_TYPE_HTTP_UDEF : TARVIK_CHANNEL_TYPE_HTTP_JSON;
        // The export copies the payload: the buffer is overwritten right after.
        std::vector<char> buffer(rec->payload.begin(), rec->payload.end());
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(rec->issue);
        int ret;
        {
            CallScope scope(m_index, "tarvik_start_communication_task");
            ret = tarvik_start_communication_task(rec->hosts[0].c_str(), &param, buffer.data(),
                                                  static_cast<int64_t>(buffer.size()), rec, &id,
                                                  OnData);
        }
        std::fill(buffer.begin(), buffer.end(), '#');
        std::memset(&param, 0, sizeof(param));
        Issued(rec, ret, id);
    }

    // A task still waiting for its answer, if one of the recent ones is.
    TaskRec* PendingTask() {
        std::lock_guard<std::mutex> lock(g_mu);
        for (int tries = 0; tries < 8 && !m_recent.empty(); ++tries) {
            TaskRec* rec =
                m_recent[static_cast<size_t>(Between(0, static_cast<int>(m_recent.size()) - 1))];
            if (rec->callbacks < rec->expected && !rec->cancelled) {
                return rec;
            }
        }
        return nullptr;
    }

    void Cancel() {
        // Half of the cancels follow their request at once.
        if (Between(0, 1) == 0) {
            Between(0, 1) == 0 ? ResolveAny() : Communicate();
            if (!m_recent.empty()) {
                CancelTask(m_recent.back());
            }
            return;
        }
        TaskRec* rec = PendingTask();
        if (rec != nullptr) {
            CancelTask(rec);
        }
    }

    void CancelTask(TaskRec* rec) {
        int ret;
        {
            CallScope scope(m_index, "tarvik_cancel_getaddrinfo");
            ret = Between(0, 1) == 0 ? tarvik_cancel_getaddrinfo(rec->id)
                                     : tarvik_stop_communication_task(rec->id);
        }
        g_requests.Add("cancel");
        if (ret != 0) {
            g_violations.Add("cancel refused with " + std::to_string(ret));
            return;
        }
        // A literal is answered without a query; its callback is posted
        // after the cancel has run, so the cancelled task must not call
        // back once it has.
        TaskRec* marker = NewRec(E_MARKER);
        {
            std::lock_guard<std::mutex> lock(g_mu);
            rec->cancelled = true;
            rec->marker = marker;
        }
        marker->hosts = {"127.0.0.1"};
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(marker->issue);
        {
            CallScope scope(m_index, "tarvik_getaddrinfo (marker)");
            ret = tarvik_getaddrinfo("127.0.0.1", marker, &id, OnAddr);
        }
        Issued(marker, ret, id);
    }

    void Report(bool with_protocol) {
        // Addresses the servers hand out, the GSLB servers' own included:
        // failures drop them from the cache, which sends the next requests
        // back to the servers.
        std::string ip;
        int port = 0;
        int protocol = TARVIK_PROTOCOL_ANY;
        const int pick = Between(0, 9);
        if (pick == 0) {
            ip = g_ends.gslb_ips[Between(0, 1)];
            port = 80;
            protocol = TARVIK_PROTOCOL_HTTP;
        } else if (pick == 1) {
            const int g = Between(0, 1);
            ip = g_ends.gateway_ips[g];
            port = g_ends.gateway_ports[g];
            protocol = TARVIK_PROTOCOL_HTTP;
        } else {
            const auto& addrs = g_table[ResolvableHost(Between(0, 8))];
            const auto& a =
                addrs[static_cast<size_t>(Between(0, static_cast<int>(addrs.size()) - 1))];
            ip = a.ip;
            port = static_cast<int>(a.port);
            protocol = ProtocolFlag(a.protocol);
        }
        const bool success = Between(0, 2) == 0;
        const int64_t when = success ? static_cast<int64_t>(std::time(nullptr)) : 0;
        int ret;
        CallScope scope(m_index, "tarvik_report_connect_status");
        if (with_protocol && protocol != 0) {
            ret = tarvik_report_connect_status_protocol(ip.c_str(), port, protocol, success, when);
        } else {
            ret = tarvik_report_connect_status(ip.c_str(), success, when);
        }
        g_requests.Add(success ? "report success" : "report failure");
        if (ret != 0) {
            g_violations.Add("connection report refused with " + std::to_string(ret));
        }
    }

    void Notify() {
        CallScope scope(m_index, "tarvik_notify_*");
        int ret;
        switch (Between(0, 2)) {
            case 0:
                ret = tarvik_notify_network_type(Between(-5, 5));
                break;
            case 1:
                ret = tarvik_notify_network_carrier(Between(0, 3));
                break;
            default:
                ret = tarvik_notify_wifi_bssid(Between(0, 1) == 0 ? "00:11:22:33:44:55" : "x");
                break;
        }
        g_requests.Add("notify");
        if (ret != 0) {
            g_violations.Add("notify refused with " + std::to_string(ret));
        }
    }

    // Refusals come back at once and draw no task id.
    void RefusedArguments() {
        CallScope scope(m_index, "refused arguments");
        uint64_t id = 0;
        int ret = tarvik_getaddrinfo("", nullptr, &id, OnAddr);
        if (ret != TARVIK_ERR_PARAM_EMPTY || id != 0) {
            g_violations.Add("an empty host gave " + std::to_string(ret));
        }
        ret = tarvik_cancel_getaddrinfo(0);
        if (ret != TARVIK_ERR_TASK_ID_INVALID) {
            g_violations.Add("cancel of id 0 gave " + std::to_string(ret));
        }
        ret = tarvik_getaddrinfo_protocol("r1.soak.test", 3, nullptr, &id, OnProtocol);
        if (ret != TARVIK_ERR_PARAM_EMPTY || id != 0) {
            g_violations.Add("protocol 3 gave " + std::to_string(ret));
        }
        g_requests.Add("refused arguments");
    }

    void Init() {
        const TAG_TARVIK_INIT_PARAM param = InitParam();
        std::lock_guard<std::mutex> lock(g_init_mu);
        const int64_t start = NowMs();
        int ret;
        {
            CallScope scope(m_index, "tarvik_init");
            ret = tarvik_init(&param);
        }
        KeepMax(&g_max_init_ms, NowMs() - start);
        g_requests.Add(g_users == 0 ? "init (first user)" : "init");
        if (ret != 0) {
            g_violations.Add("tarvik_init gave " + std::to_string(ret));
            return;
        }
        ++g_users;
    }

    void Uninit() {
        std::lock_guard<std::mutex> lock(g_init_mu);
        const bool last = g_users == 1;
        if (last) {
            std::lock_guard<std::mutex> state(g_mu);
            for (const auto& rec : g_recs) {
                if (rec->export_result == 0 && rec->callbacks < rec->expected &&
                    rec->cycle == g_cycle) {
                    rec->ended_by_uninit = true;
                }
            }
        }
        const int64_t start = NowMs();
        int ret;
        {
            CallScope scope(m_index, "tarvik_uninit");
            ret = tarvik_uninit();
        }
        KeepMax(&g_max_uninit_ms, NowMs() - start);
        --g_users;
        if (last) {
            std::lock_guard<std::mutex> state(g_mu);
            ++g_cycle;
        }
        g_requests.Add(last ? "uninit (last user)" : "uninit");
        if (ret != 0) {
            g_violations.Add("tarvik_uninit gave " + std::to_string(ret));
        }
        m_recent.clear();
    }

    void SitOutBlackout() {
        Uninit();
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (g_blackout && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Init();
    }

    void Cycle() {
        Uninit();
        std::this_thread::sleep_for(std::chrono::milliseconds(Between(0, 20)));
        Init();
    }

    // Every request of this thread that was neither cancelled nor ended by
    // a last uninitialisation calls back before the thread lets go.
    void Drain() {
        const auto until = Clock::now() + kDrainBound;
        for (;;) {
            std::vector<std::string> missing;
            {
                std::lock_guard<std::mutex> lock(g_mu);
                for (const TaskRec* rec : m_mine) {
                    if (!rec->cancelled && !rec->ended_by_uninit &&
                        rec->callbacks < rec->expected && missing.size() < 10) {
                        missing.push_back(std::string(kKindNames[rec->kind]) + " task " +
                                          std::to_string(rec->id) + " (" + rec->hosts[0] + ")");
                    }
                }
            }
            if (missing.empty()) {
                return;
            }
            if (Clock::now() > until) {
                for (const std::string& m : missing) {
                    g_violations.Add("no callback within the drain bound: " + m);
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TAG_TARVIK_INIT_PARAM InitParam() const {
        TAG_TARVIK_INIT_PARAM param;
        std::memset(&param, 0, sizeof(param));
        std::snprintf(param.channel, sizeof(param.channel), "soak-%d", m_index);
        std::snprintf(param.data_dir, sizeof(param.data_dir), "%s", g_data_dir.c_str());
        return param;
    }

    const int m_index;
    std::mt19937 m_rng;
    const Clock::time_point m_deadline;
    std::deque<TaskRec*> m_recent;
    std::vector<TaskRec*> m_mine;
    int m_serial = 0;
};

// ---- Servers, outages and the watchdog ----

class Peers {
  public:
    explicit Peers(uint32_t seed) : m_rnd(seed) {}

    bool Start() {
        for (int i = 0; i < 2; ++i) {
            if (!StartGslb(i) || !StartGateway(i)) {
                return false;
            }
        }
        return m_reset.Start(g_ends.reset_ip, g_ends.reset_port, &g_injected);
    }

    // Takes one server away for a moment: its connects are refused.
    void Outage(int which, int ms) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool gslb = which < 2;
        const int i = which % 2;
        (gslb ? m_gslb[i] : m_gateway[i])->Stop();
        g_injected.Add(gslb ? "gslb server outage" : "gateway outage");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (gslb ? StartGslb(i) : StartGateway(i)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_violations.Add("a stub server could not be restarted");
    }

    void Stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < 2; ++i) {
            m_gslb[i]->Stop();
            m_gateway[i]->Stop();
        }
        m_reset.Stop();
    }

  private:
    bool StartGslb(int i) {
        m_gslb[i].reset(new morv_stub::StubServer());
        m_gslb[i]->SetHandler(
            soak::GslbFaultHandler(g_table, i, g_ends, &m_rnd, &g_injected, &g_violations));
        return m_gslb[i]->Start(g_ends.gslb_ips[i], 80);
    }
    bool StartGateway(int i) {
        m_gateway[i].reset(new morv_stub::StubServer());
        m_gateway[i]->SetHandler(
            soak::GatewayFaultHandler(i, g_ends, kServicePath, &m_rnd, &g_injected, &g_violations));
        return m_gateway[i]->Start(g_ends.gateway_ips[i], g_ends.gateway_ports[i]);
    }

    std::mutex m_mutex;
    soak::SharedRandom m_rnd;
    std::unique_ptr<morv_stub::StubServer> m_gslb[2];
    std::unique_ptr<morv_stub::StubServer> m_gateway[2];
    soak::ResetPeer m_reset;
};

// Every host thread lets go, which makes one of them the last user.
void Blackout() {
    g_injected.Add("blackout (every host thread uninitialises)");
    g_blackout = true;
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_init_mu);
            if (g_users == 0 || Clock::now() > until) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_blackout = false;
}

void PrintTally(const char* title, const soak::Tally& tally) {
    std::printf("%s:\n", title);
    for (const auto& entry : tally.Snapshot()) {
        std::printf("  %8" PRIu64 "  %s\n", entry.second, entry.first.c_str());
    }
}

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

TEST(Soak, FaultsThroughTheExports) {
#ifndef MORV_TEST_SEAMS
    GTEST_SKIP() << "the soak needs the test seams to shorten the library's time-outs";
#else
    const int seconds = EnvInt("MORV_SOAK_SECONDS", EnvInt("MORV_SOAK_DEFAULT_SECONDS", 20));
    const uint32_t seed = static_cast<uint32_t>(
        EnvInt("MORV_SOAK_SEED", static_cast<int>(std::random_device()() & 0x7fffffff)));
    std::printf("soak: %d s, %d host threads, seed %u (MORV_SOAK_SECONDS, MORV_SOAK_SEED)\n",
                seconds, kHostThreads, seed);

    tarvik::HttpClient::SetResponseTimeoutForTest(kResponseTimeoutMs);
    tarvik::HttpQuery::SetConnectTimeoutStepForTest(kConnectStepMs);
    tarvik::CommunicationTask::SetConnectTimeoutForTest(kGatewayConnectMs);

    char tmpl[] = "/tmp/morv-soak-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_data_dir = tmpl;
    BuildTable();
    Peers peers(seed);
    ASSERT_TRUE(peers.Start()) << "stub servers did not start (run inside the test namespace)";

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(seconds);
    std::atomic<bool> done{false};

    // Any export still inside its call after kCallBound hangs.
    std::thread watchdog([&done] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (int t = 0; t < kHostThreads; ++t) {
                const int64_t since = g_watch[t].since_ms;
                if (since != 0 && NowMs() - since > std::chrono::milliseconds(kCallBound).count()) {
                    std::fprintf(stderr, "soak: host thread %d hangs in %s for %lld ms\n", t,
                                 g_watch[t].what.load(), static_cast<long long>(NowMs() - since));
                    PrintTally("injected", g_injected);
                    std::abort();
                }
            }
        }
    });
    std::thread chaos([&peers, deadline, seed] {
        std::mt19937 rng(seed ^ 0x5eed);
        // In turn: an outage of the resolved GSLB server, a blackout, an
        // outage of the second gateway.
        for (int event = 0; Clock::now() + std::chrono::seconds(1) < deadline; ++event) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 1500)(rng)));
            const int pick = event % 3;
            if (pick == 1) {
                Blackout();
                continue;
            }
            peers.Outage(pick == 0 ? 1 : 3, std::uniform_int_distribution<int>(100, 500)(rng));
        }
    });

    std::vector<std::unique_ptr<HostThread>> hosts;
    std::vector<std::thread> threads;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back(new HostThread(t, seed + 977u * static_cast<uint32_t>(t + 1), deadline));
    }
    for (int t = 0; t < kHostThreads; ++t) {
        threads.emplace_back([&hosts, t] { hosts[static_cast<size_t>(t)]->Run(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    chaos.join();
    // Nothing may call back once every thread has let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    watchdog.join();
    peers.Stop();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    size_t issued = 0, completed = 0, cancelled = 0, cancelled_called = 0, ended = 0,
           ended_called = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& rec : g_recs) {
            if (rec->export_result != 0) {
                continue;
            }
            ++issued;
            const std::string tag = std::string(kKindNames[rec->kind]) + " task " +
                                    std::to_string(rec->id) + " (" + rec->hosts[0] + "): ";
            if (rec->cancelled) {
                ++cancelled;
                cancelled_called += rec->callbacks > 0 ? 1 : 0;
                if (rec->callbacks != 0 && rec->callbacks != rec->expected) {
                    g_violations.Add(tag + "cancelled with " + std::to_string(rec->callbacks) +
                                     " of " + std::to_string(rec->expected) + " callbacks");
                }
            } else if (rec->ended_by_uninit) {
                ++ended;
                ended_called += rec->callbacks > 0 ? 1 : 0;
            } else if (rec->callbacks != rec->expected) {
                g_violations.Add(tag + std::to_string(rec->callbacks) + " callbacks, " +
                                 std::to_string(rec->expected) + " expected");
            }
            completed += rec->callbacks == rec->expected ? 1 : 0;
        }
    }

    std::printf("\nsoak ran %.1f s: %zu requests accepted, %zu answered in full\n", elapsed, issued,
                completed);
    std::printf("  cancelled: %zu (%zu called back before their cancel ran)\n", cancelled,
                cancelled_called);
    std::printf("  ended by a last uninit: %zu (%zu had called back before it)\n", ended,
                ended_called);
    std::printf("  longest tarvik_init: %lld ms, longest tarvik_uninit: %lld ms\n",
                static_cast<long long>(g_max_init_ms.load()),
                static_cast<long long>(g_max_uninit_ms.load()));
    PrintTally("calls", g_requests);
    PrintTally("injected", g_injected);
    PrintTally("came back", g_results);
    const std::vector<std::string> first = g_violations.First();
    for (const std::string& v : first) {
        std::printf("VIOLATION: %s\n", v.c_str());
    }
    std::fflush(stdout);

    EXPECT_EQ(g_violations.Count(), 0u) << "see the VIOLATION lines above";
    // A soak that did next to nothing proves nothing.
    EXPECT_GT(completed, 100u);
#endif
}

}  // namespace
