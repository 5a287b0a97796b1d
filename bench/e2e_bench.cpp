// End-to-end figures as a host application sees them, through the exported
// functions only: cache-hit resolutions from 1 and 4 host threads, with the
// time from the export call to the callback; resolutions that go to a
// loopback GSLB server, also with answers of 100 KB; payload round trips to
// a loopback gateway; the peak resident memory while one 64 MiB payload is
// in flight, while one 64 MiB gateway answer comes back to the host, and
// while a gateway sends its answer a byte per segment; and the resident
// memory of 10 000 tasks held by a server that never answers.
// Each rate is the median of three runs. Needs port 80 on loopback: run it
// inside tools/netns/run_in_netns.sh (scripts/bench.sh does).
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stub_server/stub_server.h"
#include "tarvik.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kAddress[] = "127.0.0.10";
const char kGatewayHost[] = "agw.bench.test";
const char* const kGslbIps[] = {"127.0.0.80", "127.0.0.81"};
const char kGatewayIp[] = "127.0.0.90";
const uint16_t kGatewayPort = 8090;
// The gateway of the payload-memory figure: it drops what it reads, so the
// process's resident memory is the library's and the host's alone.
const char kSinkHost[] = "sink.bench.test";
const char kSinkIp[] = "127.0.0.91";
const uint16_t kSinkPort = 8091;
const size_t kBigPayload = 64u << 20;
// The gateway of the answer-memory figure: it answers a small request with
// kBigAnswer bytes made on the fly, so it holds no copy of its own.
const char kAnswerHost[] = "answer.bench.test";
const char kAnswerIp[] = "127.0.0.92";
const uint16_t kAnswerPort = 8092;
const size_t kBigAnswer = 64u << 20;
// The gateway of the trickled-answer figure: it sends its kTrickledAnswer
// bytes one per segment, one every kTrickleGap, slower than the library
// reads them, so that each byte is a read of its own.
const char kTrickleHost[] = "trickle.bench.test";
const char kTrickleIp[] = "127.0.0.93";
const uint16_t kTricklePort = 8093;
const size_t kTrickledAnswer = 256u << 10;
const auto kTrickleGap = std::chrono::microseconds(10);
const auto kRunTime = std::chrono::milliseconds(1000);
const int kRuns = 3;
const size_t kPendingTasks = 10000;
// Hosts with this prefix get an answer padded to kBigAnswerBytes.
const char kBigPrefix[] = "big";
const size_t kBigAnswerBytes = 100 * 1000;
const int kBigAnswers = 50;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Every host the GSLB server is asked for has kAddress; the gateway host
// has the gateway.
morv_stub::Action AnswerEveryHost(const std::string& raw) {
    morv_stub::GslbQuery query;
    if (!morv_stub::DecodeGslbQuery(raw, &query) || query.hosts.empty()) {
        return morv_stub::MakeReply(morv_stub::HttpResponse(404, ""));
    }
    const std::string& host = query.hosts[0];
    if (host == kGatewayHost) {
        return morv_stub::MakeReply(morv_stub::GslbReplyV2(
            host, {morv_stub::GslbAddr{kGatewayIp, "http", kGatewayPort}}, query.sequence));
    }
    if (host.compare(0, sizeof(kBigPrefix) - 1, kBigPrefix) == 0) {
        // A valid answer beside a long array, as a hostile server sends it.
        morv_stub::GslbHeader header;
        header.version = query.version;
        header.sequence = query.sequence;
        const std::string body = morv_stub::GslbPadBody(
            morv_stub::GslbAnswerBody(header, morv_stub::GslbInnerV1(host, {kAddress})),
            kBigAnswerBytes);
        return morv_stub::MakeReply(morv_stub::HttpResponse(200, body));
    }
    if (host == kSinkHost) {
        return morv_stub::MakeReply(morv_stub::GslbReplyV2(
            host, {morv_stub::GslbAddr{kSinkIp, "http", kSinkPort}}, query.sequence));
    }
    if (host == kAnswerHost) {
        return morv_stub::MakeReply(morv_stub::GslbReplyV2(
            host, {morv_stub::GslbAddr{kAnswerIp, "http", kAnswerPort}}, query.sequence));
    }
    if (host == kTrickleHost) {
        return morv_stub::MakeReply(morv_stub::GslbReplyV2(
            host, {morv_stub::GslbAddr{kTrickleIp, "http", kTricklePort}}, query.sequence));
    }
    if (query.version == 1) {
        return morv_stub::MakeReply(morv_stub::GslbReplyV1(host, {kAddress}, query.sequence));
    }
    return morv_stub::MakeReply(
        morv_stub::GslbReplyV2(host, {morv_stub::GslbAddr{kAddress, "http", 80}}, query.sequence));
}

// The requests of one host thread in one run, and their latencies.
class Flight {
  public:
    struct Slot {
        Flight* flight = nullptr;
        int64_t start_ns = 0;
        int64_t latency_ns = -1;
        int err = 0;
    };

    Flight(size_t capacity, int window) : m_slots(capacity), m_window(window) {
        for (Slot& s : m_slots) {
            s.flight = this;
        }
    }

    // The next slot once fewer than `window` requests are in flight; null
    // when the slots are used up.
    Slot* Next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_in_flight < m_window; });
        if (m_issued == m_slots.size()) {
            return nullptr;
        }
        ++m_in_flight;
        Slot* slot = &m_slots[m_issued++];
        slot->start_ns = NowNs();
        return slot;
    }

    void Done(Slot* slot, int err) {
        const int64_t now = NowNs();
        std::lock_guard<std::mutex> lock(m_mutex);
        slot->latency_ns = now - slot->start_ns;
        slot->err = err;
        --m_in_flight;
        ++m_done;
        m_last_done_ns = now;
        m_cond.notify_all();
    }

    // A request the export refused never calls back.
    void Refused(Slot* slot, int err) { Done(slot, err); }

    bool WaitAll(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, bound, [this] { return m_done == m_issued; });
    }

    size_t Done() const { return m_done; }
    int64_t LastDoneNs() const { return m_last_done_ns; }
    size_t Errors() const {
        size_t n = 0;
        for (size_t i = 0; i < m_issued; ++i) {
            n += m_slots[i].err != 0 ? 1 : 0;
        }
        return n;
    }
    void Latencies(std::vector<int64_t>* out) const {
        for (size_t i = 0; i < m_issued; ++i) {
            if (m_slots[i].latency_ns >= 0) {
                out->push_back(m_slots[i].latency_ns);
            }
        }
    }

  private:
    std::vector<Slot> m_slots;
    const int m_window;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_in_flight = 0;
    size_t m_issued = 0;
    size_t m_done = 0;
    int64_t m_last_done_ns = 0;
};

void OnAddr(const char*, const char*, void* user_data, uint64_t, int errcode) {
    auto* slot = static_cast<Flight::Slot*>(user_data);
    slot->flight->Done(slot, errcode);
}

void OnData(const char*, int, uint64_t, void* user_data, int errcode) {
    auto* slot = static_cast<Flight::Slot*>(user_data);
    slot->flight->Done(slot, errcode);
}

TAG_TARVIK_INIT_PARAM g_param;

// One request of a run: the export call with `slot` as user data.
using Issue = std::function<int(Flight::Slot* slot, size_t index)>;

struct Figures {
    double rate = 0;
    double p50_us = 0;
    double p99_us = 0;
    size_t requests = 0;
    size_t errors = 0;
};

// `threads` host threads issue for kRunTime, each with at most `window`
// requests in flight.
Figures RunOnce(int threads, int window, size_t capacity, const Issue& issue) {
    std::vector<std::unique_ptr<Flight>> flights;
    for (int t = 0; t < threads; ++t) {
        flights.emplace_back(new Flight(capacity, window));
    }
    const int64_t start = NowNs();
    const Clock::time_point deadline = Clock::now() + kRunTime;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            tarvik_init(&g_param);
            Flight* flight = flights[static_cast<size_t>(t)].get();
            size_t index = 0;
            while (Clock::now() < deadline) {
                Flight::Slot* slot = flight->Next();
                if (slot == nullptr) {
                    break;
                }
                const int ret = issue(slot, static_cast<size_t>(t) * capacity + index++);
                if (ret != 0) {
                    flight->Refused(slot, ret);
                }
            }
            if (!flight->WaitAll(std::chrono::seconds(60))) {
                std::fprintf(stderr, "requests still outstanding after 60 s\n");
            }
            tarvik_uninit();
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    Figures f;
    int64_t end = start;
    std::vector<int64_t> latencies;
    for (const auto& flight : flights) {
        f.requests += flight->Done();
        f.errors += flight->Errors();
        end = std::max(end, flight->LastDoneNs());
        flight->Latencies(&latencies);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        f.p50_us = latencies[latencies.size() / 2] / 1000.0;
        f.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] / 1000.0;
    }
    f.rate = f.requests / ((end - start) / 1e9);
    return f;
}

void Report(const char* what, int threads, int window, size_t capacity, const Issue& issue) {
    std::vector<Figures> runs;
    for (int r = 0; r < kRuns; ++r) {
        runs.push_back(RunOnce(threads, window, capacity, issue));
    }
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.rate < b.rate; });
    const Figures& m = runs[runs.size() / 2];
    std::printf("%-34s %d thread%s x %3d in flight: %9.0f /s  p50 %8.1f us  p99 %8.1f us", what,
                threads, threads == 1 ? " " : "s", window, m.rate, m.p50_us, m.p99_us);
    if (m.errors > 0) {
        std::printf("  (%zu of %zu failed)", m.errors, m.requests);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// A field of /proc/self/status in kB: VmRSS (resident now) or VmHWM (its
// high-water mark).
long StatusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    const size_t length = std::strlen(field);
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, field, length) == 0) {
            kb = std::strtol(line + length, nullptr, 10);
        }
    }
    std::fclose(f);
    return kb;
}

long ResidentKb() {
    return StatusKb("VmRSS:");
}

// Starts the high-water mark afresh at what is resident now.
bool ResetPeakResident() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// The byte at `index` of every answer a SinkGateway sends.
char AnswerByte(size_t index) {
    return "ok"[index % 2];
}

// One connection at a time: reads a request through a small buffer and
// drops it, answers with `answer_bytes` bytes ("ok" by default) sent from a
// small buffer, at most `piece` bytes per send and a send every `gap` at
// most (waited out by spinning, finer than a sleep), and waits for the
// client to close. Holds neither the request nor the answer, so that the
// process's resident memory is the library's and the host's alone.
class SinkGateway {
  public:
    explicit SinkGateway(size_t answer_bytes = 2, size_t piece = 64 * 1024,
                         std::chrono::nanoseconds gap = std::chrono::nanoseconds(0))
        : m_answer_bytes(answer_bytes), m_piece(piece), m_gap(gap) {}
    ~SinkGateway() {
        m_stop = true;
        if (m_fd >= 0) {
            shutdown(m_fd, SHUT_RDWR);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool Start(const char* ip, uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip, &addr.sin_addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_fd, 8) != 0) {
            return false;
        }
        m_thread = std::thread([this] { Serve(); });
        return true;
    }

  private:
    void Serve() {
        while (!m_stop) {
            const int conn = accept(m_fd, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            Drain(conn);
            close(conn);
        }
    }
    void Drain(int conn) const {
        char buf[64 * 1024];
        std::string head;
        size_t body_left = 0;
        bool in_body = false;
        ssize_t n;
        while ((n = recv(conn, buf, sizeof(buf), 0)) > 0) {
            size_t used = static_cast<size_t>(n);
            if (!in_body) {
                head.append(buf, used);
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                const size_t at = head.find("Content-Length: ");
                // The body, then the final CR LF of the request.
                body_left =
                    (at == std::string::npos ? 0
                                             : std::strtoul(head.c_str() + at + 16, nullptr, 10)) +
                    2;
                used = head.size() - (end + 4);
                in_body = true;
            }
            body_left -= std::min(body_left, used);
            if (body_left == 0) {
                Answer(conn);
                while (recv(conn, buf, sizeof(buf), 0) > 0) {
                }
                return;
            }
        }
    }
    void Answer(int conn) const {
        char head[128];
        const int n = std::snprintf(
            head, sizeof(head), "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", m_answer_bytes);
        if (send(conn, head, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            return;
        }
        // Small pieces go out at once, not gathered until an acknowledgement.
        const int on = 1;
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        char chunk[64 * 1024];
        for (size_t i = 0; i < sizeof(chunk); ++i) {
            chunk[i] = AnswerByte(i);
        }
        for (size_t sent = 0; sent < m_answer_bytes;) {
            // Starting at the byte of the pattern's period that comes next
            // keeps the answer in step after a short write.
            const size_t phase = sent % 2;
            const size_t part = std::min({sizeof(chunk) - phase, m_piece, m_answer_bytes - sent});
            const ssize_t done = send(conn, chunk + phase, part, MSG_NOSIGNAL);
            if (done <= 0) {
                return;
            }
            sent += static_cast<size_t>(done);
            for (const auto next = Clock::now() + m_gap; Clock::now() < next;) {
            }
        }
    }

    const size_t m_answer_bytes;
    const size_t m_piece;
    const std::chrono::nanoseconds m_gap;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (readdir(dir) != nullptr) {
        ++n;
    }
    closedir(dir);
    return n - 2;
}

// Every request export posted before this one has run on the worker once
// its callback arrives: a literal is answered without a query.
void Barrier() {
    Flight flight(1, 1);
    Flight::Slot* slot = flight.Next();
    uint64_t id = 0;
    if (tarvik_getaddrinfo("127.0.0.1", slot, &id, OnAddr) == 0) {
        flight.WaitAll(std::chrono::seconds(60));
    }
}

int64_t Percentile(std::vector<int64_t> values, size_t percent) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// Resolutions whose GSLB answer is 100 KB, one at a time, while a second
// host thread keeps one literal in flight: how long each resolution takes,
// and the longest a literal waits for the worker meanwhile (the longest the
// worker was busy in one piece, plus the hand-over to the callback thread).
void BigAnswers() {
    std::atomic<bool> stop{false};
    std::vector<int64_t> probe;
    std::thread prober([&] {
        tarvik_init(&g_param);
        while (!stop.load()) {
            Flight flight(1, 1);
            Flight::Slot* slot = flight.Next();
            uint64_t id = 0;
            if (tarvik_getaddrinfo("127.0.0.1", slot, &id, OnAddr) == 0 &&
                flight.WaitAll(std::chrono::seconds(60))) {
                flight.Latencies(&probe);
            }
        }
        tarvik_uninit();
    });
    std::vector<int64_t> latencies;
    size_t errors = 0;
    for (int i = 0; i < kBigAnswers; ++i) {
        const std::string host = std::string(kBigPrefix) + std::to_string(i) + ".bench.test";
        Flight flight(1, 1);
        Flight::Slot* slot = flight.Next();
        uint64_t id = 0;
        if (tarvik_getaddrinfo(host.c_str(), slot, &id, OnAddr) != 0 ||
            !flight.WaitAll(std::chrono::seconds(60)) || slot->err != 0) {
            ++errors;
            continue;
        }
        flight.Latencies(&latencies);
    }
    stop = true;
    prober.join();
    std::printf(
        "%d resolutions with a %zu-byte GSLB answer: p50 %.2f ms, max %.2f ms (%zu failed); "
        "a literal meanwhile waits p50 %.1f us, p99 %.1f us, max %.2f ms\n",
        kBigAnswers, kBigAnswerBytes, Percentile(latencies, 50) / 1e6,
        Percentile(latencies, 100) / 1e6, errors, Percentile(probe, 50) / 1e3,
        Percentile(probe, 99) / 1e3, Percentile(probe, 100) / 1e6);
    std::fflush(stdout);
}

// The median over kRuns of the process's peak resident memory while one
// communication task runs (`start` issues it with the slot as user data),
// above what was resident before, in units of `unit` bytes; below 0 when a
// run failed (told under `what`) or the peak cannot be reset here.
double PeakRatio(const char* what, size_t unit, const std::function<int(Flight::Slot*)>& start) {
    std::vector<double> ratios;
    for (int r = 0; r < kRuns; ++r) {
        Barrier();
        // Memory freed earlier but still resident would take in what the
        // run allocates unseen.
        malloc_trim(0);
        if (!ResetPeakResident()) {
            std::printf("%s: the peak resident memory cannot be reset here\n", what);
            return -1;
        }
        const long idle = StatusKb("VmHWM:");
        Flight flight(1, 1);
        if (start(flight.Next()) != 0 || !flight.WaitAll(std::chrono::seconds(60)) ||
            flight.Errors() != 0) {
            std::printf("%s: the task did not go through\n", what);
            return -1;
        }
        const long peak = StatusKb("VmHWM:");
        ratios.push_back(static_cast<double>(peak - idle) * 1024.0 / static_cast<double>(unit));
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

// The peak resident memory of the process while one 64 MiB payload goes to
// the gateway and its answer comes back, above what was resident before the
// host made the payload; the host keeps its own buffer until the callback.
void PayloadMemory(const TAG_TARVIK_COMMUNICATION_PARAM& comm) {
    SinkGateway sink;
    if (!sink.Start(kSinkIp, kSinkPort)) {
        std::printf("payload memory: cannot listen on %s:%u\n", kSinkIp, kSinkPort);
        return;
    }
    const double ratio = PeakRatio("payload memory", kBigPayload, [&comm](Flight::Slot* slot) {
        const std::vector<char> payload(kBigPayload, 'x');
        uint64_t id = 0;
        const int ret = tarvik_start_communication_task(kSinkHost, &comm, payload.data(),
                                                        static_cast<int64_t>(payload.size()), slot,
                                                        &id, OnData);
        // The host's buffer lives until the answer is in.
        if (ret == 0) {
            slot->flight->WaitAll(std::chrono::seconds(60));
        }
        return ret;
    });
    if (ratio < 0) {
        return;
    }
    std::printf(
        "one 64 MiB payload in flight: peak resident %.1f MiB above idle = %.2f x the payload "
        "(the host's own buffer included; median of %d)\n",
        ratio * 64, ratio, kRuns);
    std::fflush(stdout);
}

// A host callback that reads the whole answer of kBytes while it is valid: a
// wrong length or byte fails the slot.
template <size_t kBytes>
void OnAnswerOf(const char* data, int data_len, uint64_t, void* user_data, int errcode) {
    auto* slot = static_cast<Flight::Slot*>(user_data);
    bool intact = errcode != 0 || static_cast<size_t>(data_len) == kBytes;
    for (size_t i = 0; intact && errcode == 0 && i < kBytes; ++i) {
        intact = data[i] == AnswerByte(i);
    }
    slot->flight->Done(slot, intact ? errcode : -1);
}

// The peak ratio (PeakRatio) of a small request whose gateway `gateway`,
// listening on `ip`:`port` for `host`, answers it with `bytes` bytes that
// the host checks in `cb`; below 0 when it could not be measured.
double AnswerRatio(const char* what, const TAG_TARVIK_COMMUNICATION_PARAM& comm,
                   SinkGateway* gateway, const char* host, const char* ip, uint16_t port,
                   size_t bytes, tarvik_communication_callback cb) {
    if (!gateway->Start(ip, port)) {
        std::printf("%s: cannot listen on %s:%u\n", what, ip, port);
        return -1;
    }
    return PeakRatio(what, bytes, [&comm, host, cb](Flight::Slot* slot) {
        uint64_t id = 0;
        return tarvik_start_communication_task(host, &comm, "q", 1, slot, &id, cb);
    });
}

// The peak resident memory of the process while a small request brings back
// one 64 MiB gateway answer, above what was resident before; the host keeps
// no copy of it.
void AnswerMemory(const TAG_TARVIK_COMMUNICATION_PARAM& comm) {
    SinkGateway gateway(kBigAnswer);
    const double ratio = AnswerRatio("answer memory", comm, &gateway, kAnswerHost, kAnswerIp,
                                     kAnswerPort, kBigAnswer, OnAnswerOf<kBigAnswer>);
    if (ratio < 0) {
        return;
    }
    std::printf(
        "one 64 MiB gateway answer coming back: peak resident %.1f MiB above idle = %.2f x the "
        "answer (median of %d)\n",
        ratio * 64, ratio, kRuns);
    std::fflush(stdout);
}

// The same for a gateway that sends its answer a byte per segment for a
// few seconds: what the library holds per read must not add up over the
// answer.
void TrickledAnswerMemory(const TAG_TARVIK_COMMUNICATION_PARAM& comm) {
    SinkGateway gateway(kTrickledAnswer, 1, kTrickleGap);
    const int64_t start = NowNs();
    const double ratio =
        AnswerRatio("trickled answer memory", comm, &gateway, kTrickleHost, kTrickleIp,
                    kTricklePort, kTrickledAnswer, OnAnswerOf<kTrickledAnswer>);
    if (ratio < 0) {
        return;
    }
    std::printf(
        "one %zu KiB gateway answer sent a byte per segment (%.1f s each): peak resident "
        "%.0f KiB above idle = %.2f x the answer (median of %d)\n",
        kTrickledAnswer >> 10, (NowNs() - start) / 1e9 / kRuns, ratio * (kTrickledAnswer >> 10),
        ratio, kRuns);
    std::fflush(stdout);
}

void PendingMemory() {
    // One socket per pending task, plus the descriptors already open.
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    size_t tasks = kPendingTasks;
    if (limit.rlim_cur < tasks + 200) {
        tasks = limit.rlim_cur > 400 ? limit.rlim_cur - 400 : 0;
        std::printf("(descriptor limit %llu: %zu tasks instead of %zu)\n",
                    static_cast<unsigned long long>(limit.rlim_cur), tasks, kPendingTasks);
    }
    // Both GSLB servers accept nothing: every task's query waits for its
    // connect (well within the first connect time-out of 3.3 s).
    morv_stub::BlackholeListener holes[2];
    for (int i = 0; i < 2; ++i) {
        if (!holes[i].Start(kGslbIps[i], 80)) {
            std::printf("pending tasks: cannot listen on %s:80\n", kGslbIps[i]);
            return;
        }
    }
    Barrier();
    const long before = ResidentKb();
    const int fds_before = OpenDescriptors();
    std::vector<uint64_t> ids(tasks);
    Flight flight(tasks, static_cast<int>(tasks));
    for (size_t i = 0; i < tasks; ++i) {
        const std::string host = "slow" + std::to_string(i) + ".bench.test";
        tarvik_getaddrinfo(host.c_str(), flight.Next(), &ids[i], OnAddr);
    }
    Barrier();
    const long pending = ResidentKb();
    const int fds_pending = OpenDescriptors();
    for (uint64_t id : ids) {
        tarvik_cancel_getaddrinfo(id);
    }
    Barrier();
    // Closing handles takes a loop pass more.
    Barrier();
    const long after = ResidentKb();
    const int fds_after = OpenDescriptors();
    std::printf(
        "%zu tasks pending on a server that never answers: resident %ld kB before, "
        "%ld kB pending (%+ld kB, %.1f kB per task, %d more descriptors); after "
        "cancelling them %ld kB, %d more descriptors than before; %zu called back\n",
        tasks, before, pending, pending - before,
        tasks > 0 ? static_cast<double>(pending - before) / tasks : 0.0, fds_pending - fds_before,
        after, fds_after - fds_before, flight.Done());
}

}  // namespace

int main() {
    std::memset(&g_param, 0, sizeof(g_param));
    std::snprintf(g_param.channel, sizeof(g_param.channel), "bench");
    char dir[] = "/tmp/morv-bench-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        std::snprintf(g_param.data_dir, sizeof(g_param.data_dir), "%s", dir);
    }

    auto gslb = std::make_unique<morv_stub::StubServer[]>(2);
    morv_stub::StubServer gateway;
    for (int i = 0; i < 2; ++i) {
        gslb[i].SetHandler(AnswerEveryHost);
        if (!gslb[i].Start(kGslbIps[i], 80)) {
            std::fprintf(stderr, "cannot listen on %s:80: run inside tools/netns/run_in_netns.sh\n",
                         kGslbIps[i]);
            return 1;
        }
    }
    gateway.SetHandler(morv_stub::GatewayEchoHandler());
    if (!gateway.Start(kGatewayIp, kGatewayPort)) {
        std::fprintf(stderr, "cannot listen on %s:%u\n", kGatewayIp, kGatewayPort);
        return 1;
    }

    // The main thread stays a user throughout, so the runs' threads come
    // and go without starting and stopping the library.
    if (tarvik_init(&g_param) != 0) {
        std::fprintf(stderr, "tarvik_init failed\n");
        return 1;
    }
    TAG_TARVIK_COMMUNICATION_PARAM comm;
    std::memset(&comm, 0, sizeof(comm));
    std::strcpy(comm.service, "svc");
    std::strcpy(comm.interface_name, "echo");
    std::strcpy(comm.interface_version, "1");
    comm.channel_type = TARVIK_CHANNEL_TYPE_HTTP_UDEF;
    // Fill the cache: one host for the cache hits, the gateway's address.
    {
        Flight warm(2, 2);
        uint64_t id = 0;
        tarvik_getaddrinfo("hit.bench.test", warm.Next(), &id, OnAddr);
        tarvik_start_communication_task(kGatewayHost, &comm, "warm", 4, warm.Next(), &id, OnData);
        warm.WaitAll(std::chrono::seconds(30));
    }

    std::printf("end-to-end, through the exported functions (median of %d runs of %lld ms)\n",
                kRuns, static_cast<long long>(kRunTime.count()));
    const Issue cache_hit = [](Flight::Slot* slot, size_t) {
        uint64_t id = 0;
        return tarvik_getaddrinfo("hit.bench.test", slot, &id, OnAddr);
    };
    Report("cache-hit resolutions", 1, 1, 400000, cache_hit);
    Report("cache-hit resolutions", 1, 256, 600000, cache_hit);
    Report("cache-hit resolutions", 4, 1, 200000, cache_hit);
    Report("cache-hit resolutions", 4, 256, 300000, cache_hit);

    // A new name every time: each resolution asks the GSLB server.
    std::atomic<int> round{0};
    const Issue gslb_query = [&round](Flight::Slot* slot, size_t index) {
        const std::string host =
            "m" + std::to_string(round.load()) + "-" + std::to_string(index) + ".bench.test";
        uint64_t id = 0;
        return tarvik_getaddrinfo(host.c_str(), slot, &id, OnAddr);
    };
    for (int window : {1, 32}) {
        Report("resolutions via the GSLB server", 1, window, 200000,
               [&round, &gslb_query](Flight::Slot* slot, size_t index) {
                   if (index == 0) {
                       ++round;
                   }
                   return gslb_query(slot, index);
               });
    }

    BigAnswers();

    const std::string payload(100, 'p');
    const Issue round_trip = [&comm, &payload](Flight::Slot* slot, size_t) {
        uint64_t id = 0;
        return tarvik_start_communication_task(kGatewayHost, &comm, payload.data(),
                                               static_cast<int64_t>(payload.size()), slot, &id,
                                               OnData);
    };
    Report("gateway round trips (100 bytes)", 1, 1, 200000, round_trip);
    Report("gateway round trips (100 bytes)", 1, 32, 200000, round_trip);
    PayloadMemory(comm);
    AnswerMemory(comm);
    TrickledAnswerMemory(comm);

    for (int i = 0; i < 2; ++i) {
        gslb[i].Stop();
    }
    PendingMemory();

    tarvik_uninit();
    gateway.Stop();
    return 0;
}
