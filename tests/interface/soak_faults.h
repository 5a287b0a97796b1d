// The misbehaving peers of the soak: handlers for the stub GSLB servers
// and gateways that pick a fault for each connection, a peer that starts
// an answer and then resets the connection, and the tallies of both.
#ifndef MORV_TESTS_INTERFACE_SOAK_FAULTS_H
#define MORV_TESTS_INTERFACE_SOAK_FAULTS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stub_server/stub_server.h"

namespace soak {

// Counts by name, from any thread.
class Tally {
  public:
    void Add(const std::string& name, uint64_t n = 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts[name] += n;
    }
    std::map<std::string, uint64_t> Snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, uint64_t> m_counts;
};

// Broken promises, from any thread; the first ones are kept verbatim.
class Violations {
  public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_first.size() < kKept) {
            m_first.push_back(what);
        }
        ++m_count;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    std::vector<std::string> First() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }

  private:
    static constexpr size_t kKept = 40;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_first;
    size_t m_count = 0;
};

// A seeded generator shared by the handlers of all servers.
class SharedRandom {
  public:
    explicit SharedRandom(uint32_t seed) : m_gen(seed) {}
    // Uniform in [lo, hi].
    int Between(int lo, int hi) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::uniform_int_distribution<int>(lo, hi)(m_gen);
    }

  private:
    std::mutex m_mutex;
    std::mt19937 m_gen;
};

// Where the peers listen; all on loopback inside the test namespace.
struct Endpoints {
    std::string gslb_ips[2] = {"127.0.0.80", "127.0.0.81"};
    std::string gateway_ips[2] = {"127.0.0.90", "127.0.0.91"};
    uint16_t gateway_ports[2] = {8090, 8091};
    // Nothing listens here: connects are refused.
    std::string refused_ip = "127.0.0.92";
    uint16_t refused_port = 8092;
    // The ResetPeer.
    std::string reset_ip = "127.0.0.95";
    uint16_t reset_port = 8095;
};

// Reads a request, sends the start of an answer and resets the connection:
// the path "/head..." cuts inside the head, any other path inside the body.
// One thread; each connection is served in turn, bounded by short waits.
class ResetPeer {
  public:
    ResetPeer() = default;
    ~ResetPeer() { Stop(); }
    ResetPeer(const ResetPeer&) = delete;
    ResetPeer& operator=(const ResetPeer&) = delete;

    bool Start(const std::string& ip, uint16_t port, Tally* injected);
    void Stop();

  private:
    void Run();
    void Serve(int fd);

    int m_listen_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    Tally* m_injected = nullptr;
};

// The GSLB server of `self` (index into Endpoints::gslb_ips): answers from
// `table` or injects one fault per connection, counted in `injected`. A
// request that is no GSLB query (and not a redirected one) is a violation.
morv_stub::Handler GslbFaultHandler(morv_stub::GslbTable table, int self, const Endpoints& ends,
                                    SharedRandom* rnd, Tally* injected, Violations* violations);

// The gateway `self`: echoes the body of a well-formed payload POST or
// injects one fault per connection. The request must carry the path
// `expected_path` and a "Channel" line of "http-udef" or "http-json".
morv_stub::Handler GatewayFaultHandler(int self, const Endpoints& ends, std::string expected_path,
                                       SharedRandom* rnd, Tally* injected, Violations* violations);

}  // namespace soak

#endif  // MORV_TESTS_INTERFACE_SOAK_FAULTS_H
