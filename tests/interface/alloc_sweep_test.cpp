// One allocation failure at every point of a workload through the exports.
// The program replaces the global operator new: armed at n, the n-th C++
// allocation the library makes after the arming point throws (the nothrow
// forms return null), once. For each workload a counting run learns how
// many allocations it makes, then a run for every n (or every stride-th)
// checks the promises: a refused export (3400) wrote no task id and never
// calls back; an accepted request calls back exactly once per distinct
// host, with its answer or with an error code and no data; nothing after a
// cancel or the last uninit; no task left in the registry; the address
// cache consistent; and the library, disarmed again, serves the next
// request from a cache that keeps its answer.
//
// The stub servers run in a child process (this program, started again
// with kStubChildFlag), so their threads take nothing from the count. The
// test's own work is exempt: the main thread counts only inside an export,
// and host callbacks and the test's closures on the worker never count.
//
// MORV_ALLOC_SWEEP_STRIDE (environment, else the build's default) runs
// every stride-th n only; MORV_ALLOC_SWEEP_MEMORY_OUT=1 keeps every
// allocation from the n-th on failing until the run's callbacks came.
#include <execinfo.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "communication_task/communication_task.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"
#include "http_dns_task/http_query.h"
#include "interface/interface_support.h"
#include "network/http_client.h"
#include "stub_server/stub_server.h"
#include "support/failing_new.h"
#include "tarvik.h"
#include "task_manager/task_manager.h"

extern char** environ;
// Under a sanitizer: names the run that a report ended.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

#ifndef MORV_ALLOC_SWEEP_DEFAULT_STRIDE
#define MORV_ALLOC_SWEEP_DEFAULT_STRIDE 1
#endif

// libuv closes descriptors with a raw system call that ThreadSanitizer does
// not see (as in the soak).
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:accept4\nrace:epoll_create1\nrace:eventfd\n";
}

// ---- The allocation counter -----------------------------------------------

namespace {

constexpr int kFrames = 48;

// Where the one failure of a run happened, written by the allocator's
// observer on the failing thread (without allocating).
std::atomic<bool> g_injected_on_worker{false};
std::atomic<bool> g_injected_on_main{false};
std::atomic<uintptr_t> g_injected_thread{0};
void* g_injected_frames[kFrames];
std::atomic<int> g_injected_depth{0};

// The run in progress, for a sanitizer's report.
const char* volatile g_run_name = "";
std::atomic<int64_t> g_run_n{0};

void OnSanitizerDeath() {
    std::fprintf(stderr, "alloc sweep: the report above ended workload %s at n=%lld (%s)\n",
                 g_run_name, static_cast<long long>(g_run_n.load()),
                 morv_test::AllocationFailed()
                     ? (g_injected_on_worker.load() ? "injected on the worker"
                        : g_injected_on_main.load() ? "injected in an export"
                                                    : "injected on another thread")
                     : "not injected yet");
}

thread_local bool t_is_main = false;

// With memory that stays out several threads fail at once: the first one
// tells where.
std::atomic<bool> g_injected_seen{false};

void OnInjected() {
    if (g_injected_seen.exchange(true)) {
        return;
    }
    g_injected_thread.store(static_cast<uintptr_t>(pthread_self()));
    g_injected_on_worker.store(tarvik::g_worker_thread.IsLoopThread());
    g_injected_on_main.store(t_is_main);
    g_injected_depth.store(backtrace(g_injected_frames, kFrames));
}

}  // namespace

namespace {

using morv_stub::GslbAddr;
using morv_stub::GslbTable;

// ---- Stub servers in a child process --------------------------------------

const char kStubChildFlag[] = "--alloc-sweep-stub-child";
const char kHeldHost[] = "held.sweep.test";
const char kGatewayIp[] = "127.0.0.20";
constexpr uint16_t kGatewayPort = 8090;

const GslbTable kTable = {
    {"www.sweep.test", {GslbAddr{"127.0.0.10", "any", 0}}},
    {"a.sweep.test", {GslbAddr{"127.0.0.11", "any", 0}}},
    {"b.sweep.test", {GslbAddr{"127.0.0.14", "any", 0}}},
    {"rep.sweep.test", {GslbAddr{"127.0.0.12", "any", 0}, GslbAddr{"127.0.0.13", "any", 0}}},
    {"gw.sweep.test", {GslbAddr{kGatewayIp, "http", kGatewayPort}}},
};

// The child: GSLB stubs on both addresses a finder may pick (a query for
// kHeldHost is held unanswered) and an echoing gateway. It answers "count"
// on stdin with the GSLB requests seen so far and ends at EOF, when the
// test program ends.
int RunStubChild() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto handler = [](const std::string& raw) {
        morv_stub::GslbQuery query;
        if (morv_stub::DecodeGslbQuery(raw, &query) &&
            std::find(query.hosts.begin(), query.hosts.end(), kHeldHost) != query.hosts.end()) {
            return morv_stub::MakeHold();
        }
        return morv_stub::GslbAnswer(kTable, raw);
    };
    morv_stub::StubServer built_in;
    morv_stub::StubServer resolved;
    morv_stub::StubServer gateway;
    built_in.SetHandler(handler);
    resolved.SetHandler(handler);
    gateway.SetHandler(morv_stub::GatewayEchoHandler());
    const bool ok = built_in.Start(morv_test::kBuiltInGslbIp, 80) &&
                    resolved.Start(morv_test::kResolvedGslbIp, 80) &&
                    gateway.Start(kGatewayIp, kGatewayPort);
    std::printf("%s\n", ok ? "ready" : "failed");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        std::printf("%zu\n", built_in.RequestCount() + resolved.RequestCount());
        std::fflush(stdout);
    }
    _exit(0);
}

class StubChild {
  public:
    bool Start(const char* self) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>(kStubChildFlag), nullptr};
        const int rc = posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        if (rc != 0) {
            return false;
        }
        m_to = fdopen(to_child[1], "w");
        m_from = fdopen(from_child[0], "r");
        char line[64] = {0};
        return m_to != nullptr && m_from != nullptr &&
               std::fgets(line, sizeof(line), m_from) != nullptr &&
               std::strcmp(line, "ready\n") == 0;
    }
    size_t GslbRequests() {
        std::fputs("count\n", m_to);
        std::fflush(m_to);
        char line[64] = {0};
        if (std::fgets(line, sizeof(line), m_from) == nullptr) {
            return 0;
        }
        return static_cast<size_t>(std::strtoull(line, nullptr, 10));
    }
    ~StubChild() {
        if (m_to != nullptr) {
            std::fclose(m_to);
        }
        if (m_from != nullptr) {
            std::fclose(m_from);
        }
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

  private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

StubChild* g_stubs = nullptr;

// ---- Arming, exports, callbacks ---------------------------------------------

using morv_test::ExemptScope;

// An export call, the only place where the main thread counts.
template <typename Fn>
int Export(Fn call) {
    morv_test::CountedScope counted;
    return call();
}

// MORV_ALLOC_SWEEP_MEMORY_OUT=1: from the n-th allocation on, every one
// fails until the run disarms (memory that stays out), not the n-th alone.
bool MemoryStaysOut() {
    const char* env = std::getenv("MORV_ALLOC_SWEEP_MEMORY_OUT");
    return env != nullptr && std::strcmp(env, "1") == 0;
}

void Arm(int64_t n) {
    g_injected_depth.store(0);
    g_injected_seen.store(false);
    morv_test::FailNthAllocation(static_cast<long>(n), MemoryStaysOut() ? morv_test::E_FAIL_FROM_ON
                                                                        : morv_test::E_FAIL_ONCE);
}

// Returns the allocations counted since Arm.
int64_t Disarm() {
    morv_test::Disarm();
    return morv_test::AllocationsCounted();
}

// The test's closures on the worker take nothing from the count either.
void OnWorkerExempt(const std::function<void()>& f) {
    morv_test::OnWorker([&f] {
        ExemptScope exempt;
        f();
    });
}

// One callback as it arrived.
using Call = morv_test::CallbackRecord;

std::mutex g_calls_mu;
std::condition_variable g_calls_cond;
uintptr_t g_callback_thread = 0;
std::vector<std::string> g_late;  // callbacks into a closed sink

// The calls of one request; user_data of its callbacks. Sinks live until
// the program ends, so that a stray callback lands in one and is named.
struct Sink {
    std::string what;
    std::vector<Call> calls;
    bool closed = false;
};
std::deque<Sink> g_sinks;

Sink* NewSink(const std::string& what) {
    std::lock_guard<std::mutex> lock(g_calls_mu);
    g_sinks.emplace_back();
    g_sinks.back().what = what;
    return &g_sinks.back();
}

void Record(void* user_data, const Call& call) {
    std::lock_guard<std::mutex> lock(g_calls_mu);
    auto* sink = static_cast<Sink*>(user_data);
    g_callback_thread = static_cast<uintptr_t>(pthread_self());
    if (sink->closed) {
        g_late.push_back(sink->what + ": callback after the last uninit returned");
    }
    sink->calls.push_back(call);
    g_calls_cond.notify_all();
}

void OnAddr(const char* host, const char* ip, void* user_data, uint64_t task_id, int errcode) {
    ExemptScope exempt;
    Record(user_data, morv_test::AddrRecord(host, ip, task_id, errcode));
}

void OnData(const char* data, int data_len, uint64_t task_id, void* user_data, int errcode) {
    ExemptScope exempt;
    Record(user_data, morv_test::DataRecord(data, data_len, task_id, errcode));
}

size_t CallCount(const Sink* sink) {
    std::lock_guard<std::mutex> lock(g_calls_mu);
    return sink->calls.size();
}

// Waits until every sink has its expected number of calls, or the bound.
bool WaitForCalls(const std::vector<std::pair<const Sink*, size_t>>& wanted,
                  std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(g_calls_mu);
    return g_calls_cond.wait_for(lock, bound, [&] {
        for (const auto& w : wanted) {
            if (w.first->calls.size() < w.second) {
                return false;
            }
        }
        return true;
    });
}

// The check timer's interval here: far longer than any uninit takes, even
// under a sanitizer on a loaded machine, unless a handle outlived its owner
// and the loop's end waits for the timer's next turn.
constexpr int64_t kCheckTimerMs = 20000;

// A last uninit; one that waited for a timer's next turn left one running.
int TimedUninit(std::vector<std::string>* broken, bool exported) {
    const auto start = std::chrono::steady_clock::now();
    const int u = exported ? Export([] { return tarvik_uninit(); }) : tarvik_uninit();
    const auto took = std::chrono::steady_clock::now() - start;
    if (took >= std::chrono::milliseconds(kCheckTimerMs - 100)) {
        broken->push_back(
            "tarvik_uninit blocked for a timer's interval (a live handle left behind)");
    }
    return u;
}

// A generous bound for callbacks whose fixed delays the seams shortened.
constexpr std::chrono::milliseconds kCallbackBound{15000};
constexpr uint64_t kSentinel = 0xA110CA7EDULL;
const char kPayload[] = "sweep-payload";

// ---- One run ----------------------------------------------------------------

enum Kind { E_RESOLVE, E_LIST, E_GATEWAY, E_CANCEL, E_REPORT, E_INIT };

struct Workload {
    const char* name;
    Kind kind;
    // The disarmed follow-up resolution and the address it must give.
    const char* follow_host;
    const char* follow_ip;
};

const Workload kWorkloads[] = {
    {"gslb_resolution", E_RESOLVE, "www.sweep.test", "127.0.0.10"},
    // GSLB does not know it: the system resolver answers from the hosts file.
    {"resolver_fallback", E_RESOLVE, morv_test::kResolverOnlyHost, morv_test::kResolverOnlyIp},
    {"list_with_repeated_host", E_LIST, "a.sweep.test", "127.0.0.11"},
    {"gateway_send", E_GATEWAY, "gw.sweep.test", kGatewayIp},
    {"cancel_held_resolution", E_CANCEL, "www.sweep.test", "127.0.0.10"},
    {"connection_report", E_REPORT, "rep.sweep.test", "127.0.0.13"},
    {"init_uninit", E_INIT, "www.sweep.test", "127.0.0.10"},
};

// A request of the run and what it must see.
struct Request {
    Sink* sink = nullptr;
    int result = -1;
    uint64_t id = kSentinel;
    // Callbacks of an accepted request: host and address (or payload).
    std::vector<std::pair<std::string, std::string>> expect;
    bool is_data = false;
    bool cancelled = false;  // its cancel returned 0
};

struct RunOutcome {
    bool injected = false;
    int64_t allocations = 0;
    std::string thread;
    std::string where;
    std::vector<std::string> broken;
};

// `allowed`: one address, several joined by '|', or empty for any.
bool IpAllowed(const std::string& ip, const std::string& allowed) {
    if (allowed.empty()) {
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t bar = allowed.find('|', start);
        if (allowed.compare(start, bar - start, ip) == 0) {
            return true;
        }
        if (bar == std::string::npos) {
            return false;
        }
        start = bar + 1;
    }
}

// The innermost library frames of the failed allocation, named by
// addr2line from the debug information (the library's functions are local
// symbols); the same stack is named once.
std::string InjectedWhere() {
    static std::map<std::string, std::string> named;
    const int depth = g_injected_depth.load();
    char** symbols = backtrace_symbols(g_injected_frames, depth);
    if (symbols == nullptr) {
        return "?";
    }
    // "file(+0x1234) [0x...]" or "file(name+0x12) [0x...]": offsets into
    // this executable only.
    std::string offsets;
    for (int i = 0; i < depth; ++i) {
        const std::string text = symbols[i];
        const size_t plus = text.find("(+0x");
        if (plus == std::string::npos || text.find("alloc_sweep") == std::string::npos) {
            continue;
        }
        const unsigned long long off = std::strtoull(text.c_str() + plus + 2, nullptr, 16);
        offsets += " 0x" + [](unsigned long long v) {
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%llx", v);
            return std::string(buf);
        }(off - 1);
    }
    std::free(symbols);
    const auto memo = named.find(offsets);
    if (memo != named.end()) {
        return memo->second;
    }
    std::string where;
    char exe[4096] = {0};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) {
        return "?";
    }
    const std::string cmd = std::string("addr2line -C -f -e ") + exe + offsets + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe != nullptr) {
        char fn[4096];
        char loc[4096];
        int kept = 0;
        while (kept < 3 && std::fgets(fn, sizeof(fn), pipe) != nullptr &&
               std::fgets(loc, sizeof(loc), pipe) != nullptr) {
            std::string name = fn;
            name.erase(name.find_last_not_of("\n") + 1);
            // The library's own functions, not the containers they use.
            if (name.compare(0, 8, "tarvik::") != 0 || name == "tarvik::" ||
                name.find("CatchAllocFailure") != std::string::npos) {
                continue;
            }
            const size_t paren = name.find('(');
            if (paren != std::string::npos) {
                name.erase(paren);
            }
            std::string line = loc;
            line.erase(line.find_last_not_of("\n") + 1);
            const size_t slash = line.rfind('/');
            if (slash != std::string::npos) {
                line.erase(0, slash + 1);
            }
            const size_t disc = line.find(" (");
            if (disc != std::string::npos) {
                line.erase(disc);
            }
            where += (kept == 0 ? "" : " < ") + name + " (" + line + ")";
            ++kept;
        }
        pclose(pipe);
    }
    if (where.empty()) {
        where = "no library frame";
    }
    named.emplace(offsets, where);
    return where;
}

std::string InjectedThread() {
    if (g_injected_on_main.load()) {
        return "host (in an export)";
    }
    if (g_injected_on_worker.load()) {
        return "worker";
    }
    std::lock_guard<std::mutex> lock(g_calls_mu);
    if (g_callback_thread != 0 && g_injected_thread.load() == g_callback_thread) {
        return "callback";
    }
    return "other (callback thread or libuv pool)";
}

class SweepRun {
  public:
    SweepRun(const Workload& w, int64_t n) : m_w(w), m_n(n) {}

    RunOutcome Go() {
        g_run_name = m_w.name;
        g_run_n.store(m_n);
        const morv_test::TempDir dir("/tmp/morv-sweep-XXXXXX");
        m_param = morv_test::MakeInitParam("sweep", dir.Path());
        if (m_w.kind != E_INIT) {
            if (tarvik_init(&m_param) != 0) {
                Broke("setup: tarvik_init failed unarmed");
                return m_out;
            }
            Settle();
            if (m_w.kind == E_REPORT) {
                // The address to report on is in the cache first.
                Request setup = Resolve("rep.sweep.test", "127.0.0.12");
                WaitFor({&setup});
                CheckRequest(setup, "setup resolution");
            }
        }
        Arm(m_n);
        RunArmedPart();
        // Armed until the callbacks came: the worker's and the callback
        // thread's share of the work counts too.
        if (!m_abort && !m_checked) {
            WaitForAll();
        }
        m_out.allocations = Disarm();
        m_out.injected = morv_test::AllocationFailed();
        if (m_out.injected) {
            m_out.thread = InjectedThread();
            m_out.where = InjectedWhere();
        }
        if (m_abort) {
            CloseSinks();
            return m_out;
        }
        if (!m_inited) {
            // The armed init was refused: it must have changed nothing.
            if (tarvik_uninit() != TARVIK_ERR_SDK_NOT_INITIAL) {
                Broke("a refused tarvik_init left the thread initialised");
            }
            if (tarvik_init(&m_param) != 0) {
                Broke("tarvik_init after a refused one failed");
                return m_out;
            }
            m_inited = true;
            Settle();
        }
        if (m_inited) {
            CheckAfterWorkload();
            FollowUp();
            const int u = TimedUninit(&m_out.broken, false);
            if (u != 0) {
                Broke("tarvik_uninit returned " + std::to_string(u));
            }
        }
        CloseSinks();
        return m_out;
    }

  private:
    void Broke(const std::string& what) { m_out.broken.push_back(what); }

    // The finder's lookup of the GSLB host has entered its answer.
    void Settle() {
        const bool settled = runtime_test::WaitFor(
            [] {
                bool known = false;
                OnWorkerExempt([&known] {
                    known = !tarvik::HostIPCache::GetHostAddrs(tarvik::g_gslb_host).empty();
                });
                return known;
            },
            std::chrono::seconds(10));
        if (!settled) {
            Broke("the GSLB server finder never entered the GSLB host");
        }
    }

    Request Resolve(const std::string& host, const std::string& ip) {
        Request r;
        r.sink = NewSink(std::string(m_w.name) + " resolution of " + host);
        r.result = Export([&] { return tarvik_getaddrinfo(host.c_str(), r.sink, &r.id, OnAddr); });
        r.expect = {{host, ip}};
        return r;
    }

    // The armed part of the run.
    void RunArmedPart() {
        switch (m_w.kind) {
            case E_RESOLVE:
                m_main.push_back(Resolve(m_w.follow_host, m_w.follow_ip));
                break;
            case E_LIST: {
                Request r;
                r.sink = NewSink("list a, b, a");
                const char* hosts[] = {"a.sweep.test", "b.sweep.test", "a.sweep.test"};
                r.result = Export(
                    [&] { return tarvik_getaddrinfo_list(hosts, 3, r.sink, &r.id, OnAddr); });
                r.expect = {{"a.sweep.test", "127.0.0.11"}, {"b.sweep.test", "127.0.0.14"}};
                m_main.push_back(r);
                break;
            }
            case E_GATEWAY: {
                Request r;
                r.sink = NewSink("gateway send");
                r.is_data = true;
                const TAG_TARVIK_COMMUNICATION_PARAM param =
                    morv_test::MakeCommParam("svc", "echo", "v1", TARVIK_CHANNEL_TYPE_HTTP_JSON);
                r.result = Export([&] {
                    return tarvik_start_communication_task(
                        "gw.sweep.test", &param, kPayload,
                        static_cast<int64_t>(sizeof(kPayload) - 1), r.sink, &r.id, OnData);
                });
                r.expect = {{"", kPayload}};
                m_main.push_back(r);
                break;
            }
            case E_CANCEL: {
                const size_t before = g_stubs->GslbRequests();
                Request r = Resolve(kHeldHost, "");
                if (r.result == 0) {
                    // Cancelled once the stub holds the query, or once an
                    // error ended it early.
                    runtime_test::WaitFor(
                        [&] { return g_stubs->GslbRequests() > before || CallCount(r.sink) > 0; },
                        kCallbackBound);
                    const int c = Export([&] { return tarvik_cancel_getaddrinfo(r.id); });
                    if (c != 0 && c != TARVIK_ERR_OUT_OF_MEMORY) {
                        Broke("tarvik_cancel_getaddrinfo returned " + std::to_string(c));
                    }
                    r.cancelled = c == 0;
                    // The worker has run the cancel (or lost it) once the
                    // task left the registry or its callback came.
                    if (r.cancelled) {
                        runtime_test::WaitFor(
                            [] {
                                size_t tasks = 1;
                                OnWorkerExempt([&tasks] {
                                    tasks = tarvik::g_task_manager.TaskCountForTest();
                                });
                                return tasks == 0;
                            },
                            kCallbackBound);
                    }
                }
                m_main.push_back(r);
                break;
            }
            case E_REPORT: {
                const int rep = Export([] {
                    return tarvik_report_connect_status("127.0.0.13", true,
                                                        static_cast<int64_t>(time(nullptr)));
                });
                if (rep != 0 && rep != TARVIK_ERR_OUT_OF_MEMORY) {
                    Broke("tarvik_report_connect_status returned " + std::to_string(rep));
                }
                // The report runs before the resolution. A refused one
                // queued nothing, so the first address stays the best; an
                // accepted one may still be lost to a failure on the worker,
                // which has no way to tell the host.
                m_report_accepted = rep == 0;
                Request r = Resolve("rep.sweep.test", ReportIps());
                m_main.push_back(r);
                break;
            }
            case E_INIT: {
                const int i = Export([&] { return tarvik_init(&m_param); });
                if (i != 0 && i != TARVIK_ERR_OUT_OF_MEMORY) {
                    Broke("armed tarvik_init returned " + std::to_string(i));
                }
                m_inited = i == 0;
                if (!m_inited) {
                    return;
                }
                Request r = Resolve("www.sweep.test", "127.0.0.10");
                m_main.push_back(r);
                WaitFor({&m_main.back()});
                int u = TimedUninit(&m_out.broken, true);
                if (u == TARVIK_ERR_OUT_OF_MEMORY) {
                    // A refused uninit changed nothing: the thread is still
                    // a user, and the next call ends it.
                    Disarm();
                    u = TimedUninit(&m_out.broken, false);
                    if (u != 0) {
                        Broke("tarvik_uninit after a refused one returned " + std::to_string(u));
                    }
                } else if (u != 0) {
                    Broke("armed tarvik_uninit returned " + std::to_string(u));
                }
                // The callbacks had their bound before the uninit, which
                // runs those still queued: what is missing now was pending.
                CloseSinks();
                CheckRequests();
                // The follow-up runs in a new cycle, disarmed.
                Disarm();
                if (tarvik_init(&m_param) != 0) {
                    Broke("tarvik_init after the armed cycle failed");
                    m_abort = true;
                    return;
                }
                m_inited = true;
                Settle();
                break;
            }
        }
    }

    void WaitFor(std::vector<const Request*> requests) {
        std::vector<std::pair<const Sink*, size_t>> wanted;
        for (const Request* r : requests) {
            if (r->result == 0 && !r->cancelled) {
                wanted.emplace_back(r->sink, r->expect.size());
            }
        }
        WaitForCalls(wanted, kCallbackBound);
    }

    void WaitForAll() {
        std::vector<const Request*> all;
        for (const Request& r : m_main) {
            all.push_back(&r);
        }
        WaitFor(all);
    }

    // Every callback posted so far has run once a later request called
    // back: the callback thread runs them in order.
    void FlushCallbacks() {
        Sink* marker = NewSink("marker");
        uint64_t id = 0;
        if (tarvik_getaddrinfo("10.0.0.9", marker, &id, OnAddr) != 0 ||
            !WaitForCalls({{marker, 1}}, kCallbackBound)) {
            Broke("a literal resolution after the run did not call back");
        }
        morv_test::FlushWorker();
    }

    void CheckRequest(const Request& r, const std::string& what) {
        std::vector<Call> calls;
        {
            std::lock_guard<std::mutex> lock(g_calls_mu);
            calls = r.sink->calls;
        }
        if (r.result != 0) {
            if (r.result != TARVIK_ERR_OUT_OF_MEMORY && !(m_w.kind == E_INIT && !m_inited)) {
                Broke(what + ": export returned " + std::to_string(r.result));
            }
            if (r.result == TARVIK_ERR_OUT_OF_MEMORY && r.id != kSentinel) {
                Broke(what + ": refused with 3400 but wrote the task id");
            }
            if (!calls.empty()) {
                Broke(what + ": refused, yet called back " + std::to_string(calls.size()) +
                      " times");
            }
            return;
        }
        if (r.id == kSentinel) {
            Broke(what + ": accepted without a task id");
        }
        if (r.cancelled) {
            if (calls.size() > 1 || (calls.size() == 1 && calls[0].errcode == 0)) {
                Broke(what + ": called back after its cancel returned 0 (" +
                      std::to_string(calls.size()) + " calls, code " +
                      std::to_string(calls.empty() ? 0 : calls[0].errcode) + ")");
            }
            return;
        }
        if (calls.size() != r.expect.size()) {
            Broke(what + ": " + std::to_string(calls.size()) + " callbacks, want " +
                  std::to_string(r.expect.size()) +
                  (calls.size() < r.expect.size() ? " (left pending)" : " (more than once)"));
        }
        for (size_t i = 0; i < calls.size() && i < r.expect.size(); ++i) {
            const Call& c = calls[i];
            const std::string tag = what + " call " + std::to_string(i) + ": ";
            if (c.task_id != r.id) {
                Broke(tag + "task id " + std::to_string(c.task_id) + ", want " +
                      std::to_string(r.id));
            }
            if (r.is_data) {
                const bool ok = c.errcode == 0 && c.has_data && c.data == r.expect[i].second;
                const bool failed = c.errcode != 0 && !c.has_data && c.data_len == 0;
                if (!ok && !failed) {
                    Broke(tag + "code " + std::to_string(c.errcode) + " with " +
                          (c.has_data ? "data \"" + c.data + "\"" : std::string("no data")));
                }
                continue;
            }
            if (c.host != r.expect[i].first) {
                Broke(tag + "host " + c.host + ", want " + r.expect[i].first);
            }
            const bool ok = c.errcode == 0 && c.has_ip && IpAllowed(c.ip, r.expect[i].second);
            const bool failed = c.errcode != 0 && !c.has_ip;
            if (!ok && !failed) {
                Broke(tag + "code " + std::to_string(c.errcode) + " with " +
                      (c.has_ip ? "address " + c.ip : std::string("no address")) + ", want " +
                      r.expect[i].second);
            }
        }
    }

    void CheckRequests() {
        for (const Request& r : m_main) {
            CheckRequest(r, r.sink->what);
        }
        m_checked = true;
    }

    void CheckAfterWorkload() {
        if (!m_checked) {
            // A cancel that was refused leaves the held query to its
            // (shortened) response time-out.
            WaitForAll();
            FlushCallbacks();
            CheckRequests();
        }
        size_t tasks = 0;
        bool consistent = false;
        OnWorkerExempt([&] {
            tasks = tarvik::g_task_manager.TaskCountForTest();
            consistent = tarvik::HostIPCache::ConsistentForTest();
        });
        if (tasks != 0) {
            Broke(std::to_string(tasks) + " task(s) left in the registry");
        }
        if (!consistent) {
            Broke("the address cache is inconsistent after the run");
        }
    }

    void FollowUp() {
        Request r = Resolve(m_w.follow_host, m_w.kind == E_REPORT ? ReportIps() : m_w.follow_ip);
        WaitFor({&r});
        CheckRequest(r, std::string("follow-up resolution of ") + m_w.follow_host);
        bool kept = false;
        bool consistent = false;
        const std::string host = m_w.follow_host;
        const std::string ip = r.expect[0].second;
        OnWorkerExempt([&] {
            for (const tarvik::GSLBAddr& a : tarvik::HostIPCache::GetHostAddrs(host)) {
                kept = kept || IpAllowed(a.ip, ip);
            }
            consistent = tarvik::HostIPCache::ConsistentForTest();
        });
        if (!kept) {
            Broke(std::string("the cache did not keep ") + host + " after the follow-up");
        }
        if (!consistent) {
            Broke("the address cache is inconsistent after the follow-up");
        }
    }

    std::string ReportIps() const {
        return m_report_accepted ? "127.0.0.13|127.0.0.12" : "127.0.0.12";
    }

    void CloseSinks() {
        std::lock_guard<std::mutex> lock(g_calls_mu);
        for (Sink& s : g_sinks) {
            s.closed = true;
        }
    }

    const Workload& m_w;
    const int64_t m_n;
    TAG_TARVIK_INIT_PARAM m_param;
    bool m_inited = true;
    bool m_checked = false;
    bool m_report_accepted = true;
    bool m_abort = false;
    std::vector<Request> m_main;
    RunOutcome m_out;
};

void PrintTo(const Workload& w, std::ostream* os) {
    *os << w.name;
}

int64_t Stride() {
    const char* env = std::getenv("MORV_ALLOC_SWEEP_STRIDE");
    const int64_t stride = env != nullptr ? std::atoll(env) : MORV_ALLOC_SWEEP_DEFAULT_STRIDE;
    return stride > 0 ? stride : 1;
}

class AllocSweepTest : public ::testing::TestWithParam<Workload> {
  protected:
    static void SetUpTestSuite() {
        // Held connections and lost answers end in well under the bound.
        tarvik::HttpClient::SetResponseTimeoutForTest(2000);
        tarvik::HttpQuery::SetConnectTimeoutStepForTest(1000);
        tarvik::CommunicationTask::SetConnectTimeoutForTest(2000);
        tarvik::GSLBParser::SetRetryIntervalForTest(200);
        // A timer left running keeps the last uninit waiting for it; the
        // check timer's interval then bounds that wait.
        tarvik::TaskManager::SetTimerIntervalsForTest(kCheckTimerMs, 3600000);
    }
};

TEST_P(AllocSweepTest, OneFailureAnywhereKeepsEveryPromise) {
    ASSERT_NE(g_stubs, nullptr);
    const Workload& w = GetParam();
    const auto started = std::chrono::steady_clock::now();
    // Counting run: what the workload allocates, and a clean baseline.
    const RunOutcome base = SweepRun(w, 0).Go();
    ASSERT_TRUE(base.broken.empty()) << "the unarmed run already fails: " << base.broken[0];
    const int64_t count = base.allocations;
    ASSERT_GT(count, 0);
    const int64_t stride = Stride();
    const int64_t margin = 16;
    std::vector<std::string> failures;
    size_t failed_runs = 0;
    int64_t runs = 0;
    int64_t last_n = 0;
    for (int64_t n = 1; n <= count + margin; n += stride) {
        const RunOutcome out = SweepRun(w, n).Go();
        ++runs;
        last_n = n;
        std::vector<std::string> broken = out.broken;
        {
            std::lock_guard<std::mutex> lock(g_calls_mu);
            broken.insert(broken.end(), g_late.begin(), g_late.end());
            g_late.clear();
        }
        if (!broken.empty()) {
            ++failed_runs;
            std::string line =
                "n=" + std::to_string(n) + " [" +
                (out.injected ? out.thread + " at " + out.where : std::string("not injected")) +
                "]:";
            for (const std::string& b : broken) {
                line += "\n      " + b;
            }
            failures.push_back(line);
        }
        // Past the workload's allocations: nothing more to fail.
        if (!out.injected && n > count) {
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "[ sweep    ] %s%s: %lld allocations, %lld runs (stride %lld, last n %lld), %zu "
        "failed, %.1f s\n",
        w.name, MemoryStaysOut() ? " (memory stays out)" : "", static_cast<long long>(count),
        static_cast<long long>(runs), static_cast<long long>(stride),
        static_cast<long long>(last_n), failed_runs, seconds);
    if (!failures.empty()) {
        std::string all;
        for (const std::string& f : failures) {
            all += "\n  " + f;
        }
        ADD_FAILURE() << w.name << ": " << failed_runs << " of " << runs
                      << " armed runs broke a promise:" << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Workloads, AllocSweepTest, ::testing::ValuesIn(kWorkloads),
                         [](const ::testing::TestParamInfo<Workload>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kStubChildFlag) == 0) {
        return RunStubChild();
    }
    // backtrace loads its unwinder on first use; not inside an allocation.
    void* warm[2];
    backtrace(warm, 2);
    t_is_main = true;
    morv_test::SetFailureObserver(OnInjected);
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(OnSanitizerDeath);
    }
    // The main thread counts only inside an export.
    ExemptScope main_exempt;
    StubChild stubs;
    const bool started = stubs.Start(argv[0]);
    g_stubs = started ? &stubs : nullptr;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
