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
// Memory stays flat however long it runs: only the tasks that may still
// call back are kept (with a window of recently settled ones, to name the
// fault of a late callback), the rest are counts, and the stub servers keep
// no request bytes.
//
// MORV_SOAK_SECONDS sets the duration (default: MORV_SOAK_DEFAULT_SECONDS
// from the build, else 20); MORV_SOAK_SEED the seed.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "communication_task/communication_task.h"
#include "http_dns_task/http_query.h"
#include "interface/interface_support.h"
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
// After the run a thread waits for its outstanding callbacks until none at
// all has come for this long. The slowest single task (three lookups, three
// posts, each against a held connection) takes well under this with the
// shortened time-outs below; the backlog that a sanitizer's slowdown leaves
// at the deadline keeps callbacks coming, however long it takes to clear.
constexpr int64_t kDrainQuietMs = 60000;
// Settled tasks remembered, so that a late callback for one names its fault.
constexpr size_t kSettledWindow = 16384;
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
    uint64_t key = 0;  // the user data of its callbacks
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
    uint64_t cancel_of = 0;  // a marker: the key of the task whose cancel it follows
    bool ended_by_uninit = false;
};

std::mutex g_mu;
// Tasks that may still call back, by key. A task leaves once none may come
// any more: all came, the marker of its cancel called back, the last
// uninitialisation of its cycle returned, or its export refused it.
std::unordered_map<uint64_t, std::shared_ptr<TaskRec>> g_live;
uint64_t g_next_key = 1;
// The most recently settled keys, with the reason.
std::unordered_map<uint64_t, const char*> g_settled;
std::deque<uint64_t> g_settled_order;
struct Counts {
    size_t issued = 0;
    size_t completed = 0;
    size_t cancelled = 0;
    size_t cancelled_called = 0;  // called back before their cancel ran
    size_t ended = 0;             // ended by a last uninit
    size_t ended_called = 0;      // of those, called back before it
};
Counts g_counts;
std::atomic<int64_t> g_last_callback_ms{0};
// Number of last uninitialisations that have returned: a callback for a
// task of an earlier cycle comes too late.
int g_cycle = 0;
// Host addresses the GSLB table hands out, by host.
std::map<std::string, std::set<std::string>> g_allowed_any;
morv_stub::GslbTable g_table;

thread_local bool t_host_thread = false;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

void* UserData(const TaskRec& rec) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(rec.key));
}

std::string Tag(const TaskRec& rec) {
    return std::string(kKindNames[rec.kind]) + " task " + std::to_string(rec.id) + " (" +
           (rec.hosts.empty() ? std::string() : rec.hosts[0]) + "): ";
}

// The rest of this block runs under g_mu.

void Settle(const std::shared_ptr<TaskRec>& rec, const char* why) {
    if (g_live.erase(rec->key) == 0) {
        return;
    }
    g_settled.emplace(rec->key, why);
    g_settled_order.push_back(rec->key);
    if (g_settled_order.size() > kSettledWindow) {
        g_settled.erase(g_settled_order.front());
        g_settled_order.pop_front();
    }
}

// A list's callbacks all come, or none.
void CheckCancelled(const TaskRec& rec) {
    if (rec.callbacks != 0 && rec.callbacks != rec.expected) {
        g_violations.Add(Tag(rec) + "cancelled with " + std::to_string(rec.callbacks) + " of " +
                         std::to_string(rec.expected) + " callbacks");
    }
}

// The marker of a cancel has called back: the cancelled task must not.
void SettleCancelled(uint64_t key) {
    const auto it = g_live.find(key);
    if (it == g_live.end()) {
        return;
    }
    const std::shared_ptr<TaskRec> rec = it->second;
    CheckCancelled(*rec);
    Settle(rec, "its cancel had run (a later request had called back)");
}

// The last uninitialisation of `cycle` has returned: no task of it may call
// back from now on.
void SettleCycle(int cycle) {
    std::vector<std::shared_ptr<TaskRec>> ended;
    for (const auto& entry : g_live) {
        if (entry.second->cycle >= 0 && entry.second->cycle <= cycle) {
            ended.push_back(entry.second);
        }
    }
    for (const auto& rec : ended) {
        if (rec->cancelled) {
            CheckCancelled(*rec);
        } else if (rec->ended_by_uninit) {
            ++g_counts.ended;
            g_counts.ended_called += rec->callbacks > 0 ? 1 : 0;
        } else if (rec->callbacks != rec->expected) {
            g_violations.Add(Tag(*rec) + std::to_string(rec->callbacks) + " callbacks, " +
                             std::to_string(rec->expected) + " expected");
        }
        Settle(rec, "the last uninit of its cycle had returned");
    }
}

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
// when the user data names no task that may call back.
std::shared_ptr<TaskRec> Enter(void* user_data, uint64_t task_id, int errcode, const char* what) {
    g_last_callback_ms = NowMs();
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    std::shared_ptr<TaskRec> rec;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        const auto it = g_live.find(key);
        if (it == g_live.end()) {
            const auto settled = g_settled.find(key);
            if (settled != g_settled.end()) {
                g_violations.Add(std::string(what) + ": callback for a task after " +
                                 settled->second);
            } else if (key == 0 || key >= g_next_key) {
                g_violations.Add(std::string(what) + ": callback with unknown user data");
            } else {
                g_violations.Add(std::string(what) + ": callback for a task settled long before");
            }
            return nullptr;
        }
        rec = it->second;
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
    if (rec->cycle < g_cycle) {
        g_violations.Add(tag + "callback after the last uninit of its cycle returned");
    }
    ++rec->callbacks;
    if (rec->cancelled) {
        g_results.Add("callback of a cancelled task, before its marker");
        g_counts.cancelled_called += rec->callbacks == 1 ? 1 : 0;
    }
    if (rec->callbacks == rec->expected) {
        ++g_counts.completed;
        if (rec->ended_by_uninit && !rec->cancelled) {
            ++g_counts.ended;
            ++g_counts.ended_called;
        }
        Settle(rec, "all its callbacks");
        if (rec->kind == E_MARKER) {
            SettleCancelled(rec->cancel_of);
        }
    }
    return rec;
}

// A request from inside a callback is refused: the callback thread is no
// initialised host thread.
void TryExportFromCallback(const TaskRec& rec) {
    if (rec.id % 16 != 0) {
        return;
    }
    uint64_t id = 0;
    const int ret = tarvik_getaddrinfo("r1.soak.test", UserData(rec), &id,
                                       [](const char*, const char*, void*, uint64_t, int) {});
    if (ret != TARVIK_ERR_SDK_NOT_INITIAL || id != 0) {
        g_violations.Add("an export called from a callback returned " + std::to_string(ret));
    }
}

void OnAddr(const char* host, const char* ip, void* user_data, uint64_t task_id, int errcode) {
    const std::shared_ptr<TaskRec> rec = Enter(user_data, task_id, errcode, "getaddrinfo");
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
    TryExportFromCallback(*rec);
}

void OnProtocol(const char* host, const char* ip, int port, int protocol, void* user_data,
                uint64_t task_id, int errcode) {
    const std::shared_ptr<TaskRec> rec = Enter(user_data, task_id, errcode, "getaddrinfo_protocol");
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
    const std::shared_ptr<TaskRec> rec = Enter(user_data, task_id, errcode, "communication");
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
std::atomic<int64_t> g_max_drain_ms{0};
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

    std::shared_ptr<TaskRec> NewRec(Kind kind) {
        auto rec = std::make_shared<TaskRec>();
        rec->kind = kind;
        rec->thread = m_index;
        std::lock_guard<std::mutex> lock(g_mu);
        rec->key = g_next_key++;
        g_live.emplace(rec->key, rec);
        return rec;
    }

    void Issued(const std::shared_ptr<TaskRec>& rec, int ret, uint64_t id) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            rec->export_result = ret;
            rec->id = id;
            rec->cycle = g_cycle;
            if (ret == 0) {
                ++g_counts.issued;
            } else {
                Settle(rec, "its export refused it");
            }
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
    }

    std::shared_ptr<TaskRec> ResolveHost(Kind kind, const std::string& host) {
        const std::shared_ptr<TaskRec> rec = NewRec(kind);
        rec->hosts = {host};
        // The export copies the host: the text is overwritten right after.
        std::vector<char> text(host.begin(), host.end());
        text.push_back('\0');
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(rec->issue);
        int ret;
        {
            CallScope scope(m_index, "tarvik_getaddrinfo");
            ret = tarvik_getaddrinfo(text.data(), UserData(*rec), &id, OnAddr);
        }
        std::fill(text.begin(), text.end() - 1, 'X');
        Issued(rec, ret, id);
        return rec;
    }

    void ResolveAny() { ResolveHost(E_ADDR, AnyHost()); }

    void ResolveProtocol() {
        const std::shared_ptr<TaskRec> rec = NewRec(E_PROTOCOL);
        rec->hosts = {Between(0, 9) == 0 ? AnyHost() : ResolvableHost(Between(0, kResolvable - 1))};
        const int flags[] = {TARVIK_PROTOCOL_HTTP, TARVIK_PROTOCOL_HTTPS, TARVIK_PROTOCOL_GRPC,
                             TARVIK_PROTOCOL_GRPC_SSL, TARVIK_PROTOCOL_ANY};
        rec->protocol = flags[Between(0, 19) == 0 ? 4 : Between(0, 3)];
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(rec->issue);
        int ret;
        {
            CallScope scope(m_index, "tarvik_getaddrinfo_protocol");
            ret = tarvik_getaddrinfo_protocol(rec->hosts[0].c_str(), rec->protocol, UserData(*rec),
                                              &id, OnProtocol);
        }
        Issued(rec, ret, id);
    }

    void ResolveList() {
        const std::shared_ptr<TaskRec> rec = NewRec(E_LIST);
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
            ret = tarvik_getaddrinfo_list(texts.data(), count, UserData(*rec), &id, OnAddr);
        }
        for (std::string& h : copies) {
            std::fill(h.begin(), h.end(), 'X');
        }
        Issued(rec, ret, id);
    }

    void Communicate() {
        const std::shared_ptr<TaskRec> rec = NewRec(E_COMM);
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
                                                  static_cast<int64_t>(buffer.size()),
                                                  UserData(*rec), &id, OnData);
        }
        std::fill(buffer.begin(), buffer.end(), '#');
        std::memset(&param, 0, sizeof(param));
        Issued(rec, ret, id);
    }

    // A task still waiting for its answer, if one of the recent ones is.
    std::shared_ptr<TaskRec> PendingTask() {
        std::lock_guard<std::mutex> lock(g_mu);
        for (int tries = 0; tries < 8 && !m_recent.empty(); ++tries) {
            const std::shared_ptr<TaskRec> rec =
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
        const std::shared_ptr<TaskRec> rec = PendingTask();
        if (rec != nullptr) {
            CancelTask(rec);
        }
    }

    void CancelTask(const std::shared_ptr<TaskRec>& rec) {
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
        const std::shared_ptr<TaskRec> marker = NewRec(E_MARKER);
        marker->hosts = {"127.0.0.1"};
        {
            std::lock_guard<std::mutex> lock(g_mu);
            if (!rec->cancelled) {
                ++g_counts.cancelled;
                g_counts.cancelled_called += rec->callbacks > 0 ? 1 : 0;
            }
            rec->cancelled = true;
            marker->cancel_of = rec->key;
        }
        uint64_t id = 0;
        std::unique_lock<std::mutex> issuing(marker->issue);
        {
            CallScope scope(m_index, "tarvik_getaddrinfo (marker)");
            ret = tarvik_getaddrinfo("127.0.0.1", UserData(*marker), &id, OnAddr);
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
            for (const auto& entry : g_live) {
                TaskRec* rec = entry.second.get();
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
            SettleCycle(g_cycle - 1);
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
        const int64_t start = NowMs();
        for (;;) {
            std::vector<std::string> missing;
            {
                std::lock_guard<std::mutex> lock(g_mu);
                for (const auto& entry : g_live) {
                    const TaskRec* rec = entry.second.get();
                    if (rec->thread == m_index && rec->export_result == 0 && !rec->cancelled &&
                        !rec->ended_by_uninit && rec->callbacks < rec->expected &&
                        missing.size() < 10) {
                        missing.push_back(Tag(*rec));
                    }
                }
            }
            if (missing.empty()) {
                KeepMax(&g_max_drain_ms, NowMs() - start);
                return;
            }
            if (NowMs() - std::max(start, g_last_callback_ms.load()) > kDrainQuietMs) {
                for (const std::string& m : missing) {
                    g_violations.Add(m + "no callback after " +
                                     std::to_string(kDrainQuietMs / 1000) +
                                     " s in which no callback at all came");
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
    std::deque<std::shared_ptr<TaskRec>> m_recent;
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
        m_gslb[i]->KeepRequests(0);
        m_gslb[i]->SetHandler(
            soak::GslbFaultHandler(g_table, i, g_ends, &m_rnd, &g_injected, &g_violations));
        return m_gslb[i]->Start(g_ends.gslb_ips[i], 80);
    }
    bool StartGateway(int i) {
        m_gateway[i].reset(new morv_stub::StubServer());
        m_gateway[i]->KeepRequests(0);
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

// Resident memory of this process in KiB (0 when unknown), read through a
// descriptor opened once before the library runs: a descriptor opened later
// may get a number that libuv closed with a raw system call, which
// ThreadSanitizer reports as a race with its creation.
class ResidentMemory {
  public:
    ResidentMemory() : m_fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC)) {}
    ~ResidentMemory() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    ResidentMemory(const ResidentMemory&) = delete;
    ResidentMemory& operator=(const ResidentMemory&) = delete;

    long Kb() const {
        char text[8192];
        const ssize_t n = m_fd >= 0 ? pread(m_fd, text, sizeof(text) - 1, 0) : -1;
        if (n <= 0) {
            return 0;
        }
        text[n] = '\0';
        const char* at = std::strstr(text, "VmRSS:");
        return at != nullptr ? std::strtol(at + 6, nullptr, 10) : 0;
    }

  private:
    const int m_fd;
};

// Bytes the allocator has handed out and not got back, in KiB: what the
// process keeps, without the arenas' free space that resident memory holds.
long HeapInUseKb() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#else
    return 0;
#endif
}

void ReleaseFreePages() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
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

    const ResidentMemory resident;
    // Removed with what the library left in it, however the test ends.
    const morv_test::TempDir data_dir("/tmp/morv-soak-XXXXXX");
    ASSERT_FALSE(data_dir.Path().empty());
    g_data_dir = data_dir.Path();
    BuildTable();
    Peers peers(seed);
    ASSERT_TRUE(peers.Start()) << "stub servers did not start (run inside the test namespace)";

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(seconds);
    std::atomic<bool> done{false};
    // Resident memory once the run has warmed up, and the most it reached.
    std::atomic<long> rss_warm_kb{0};
    std::atomic<long> rss_max_kb{0};
    std::atomic<long> heap_warm_kb{0};
    std::atomic<long> heap_max_kb{0};

    // Any export still inside its call after kCallBound hangs.
    std::thread watchdog([&done, &resident, &rss_warm_kb, &rss_max_kb, &heap_warm_kb, &heap_max_kb,
                          start] {
        for (int tick = 0; !done; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (tick % 25 == 0) {
                // The stub servers' thread per connection spreads the heap
                // over as many arenas as glibc allows; give their free pages
                // back, so that resident memory shows what is kept.
                ReleaseFreePages();
                const long kb = resident.Kb();
                const long heap_kb = HeapInUseKb();
                rss_max_kb = std::max(rss_max_kb.load(), kb);
                heap_max_kb = std::max(heap_max_kb.load(), heap_kb);
                if (rss_warm_kb == 0 && Clock::now() - start > std::chrono::seconds(15)) {
                    rss_warm_kb = kb;
                    heap_warm_kb = heap_kb;
                }
            }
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

    Counts counts;
    {
        // The last uninitialisation settled every task; what is left was
        // never issued to the end.
        std::lock_guard<std::mutex> lock(g_mu);
        SettleCycle(g_cycle);
        for (const auto& entry : g_live) {
            g_violations.Add(Tag(*entry.second) + "still open after the run");
        }
        counts = g_counts;
    }

    std::printf("\nsoak ran %.1f s: %zu requests accepted, %zu answered in full\n", elapsed,
                counts.issued, counts.completed);
    std::printf("  cancelled: %zu (%zu called back before their cancel ran)\n", counts.cancelled,
                counts.cancelled_called);
    std::printf("  ended by a last uninit: %zu (%zu had called back before it)\n", counts.ended,
                counts.ended_called);
    std::printf(
        "  longest tarvik_init: %lld ms, longest tarvik_uninit: %lld ms, longest drain: "
        "%lld ms\n",
        static_cast<long long>(g_max_init_ms.load()),
        static_cast<long long>(g_max_uninit_ms.load()),
        static_cast<long long>(g_max_drain_ms.load()));
    // A run shorter than the warm-up has no figure after it.
    const auto after_warm_up = [](long kb) {
        return kb > 0 ? std::to_string(kb / 1024) + " MB after 15 s, " : std::string();
    };
    std::printf("  resident memory: %s%ld MB at most, %ld MB at the end\n",
                after_warm_up(rss_warm_kb).c_str(), rss_max_kb.load() / 1024, resident.Kb() / 1024);
    if (heap_max_kb > 0) {
        std::printf("  heap in use: %s%ld MB at most, %ld MB at the end\n",
                    after_warm_up(heap_warm_kb).c_str(), heap_max_kb.load() / 1024,
                    HeapInUseKb() / 1024);
    } else {
        std::printf("  heap in use: not known (a sanitizer's allocator)\n");
    }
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
    EXPECT_GT(counts.completed, 100u);
#endif
}

}  // namespace
