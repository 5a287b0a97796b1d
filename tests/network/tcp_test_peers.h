// Raw-socket peers on loopback for the TcpClient tests: a connect that never
// completes and one scripted connection. The peer threads allocate nothing
// once started, so tests that count allocations see only the client's.
#ifndef TARVIK_TESTS_NETWORK_TCP_TEST_PEERS_H
#define TARVIK_TESTS_NETWORK_TCP_TEST_PEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik {
namespace tcp_test {

// ---- Loopback peers -------------------------------------------------------

inline bool MakeAddr(const std::string& ip, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
    std::memset(ss, 0, sizeof(*ss));
    auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// A bound socket on a free port; listening with `backlog` unless it is -1.
inline int BoundSocket(const std::string& ip, int backlog, uint16_t* port) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!MakeAddr(ip, 0, &ss, &len)) {
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// A port on which nothing listens: bound once, then released.
inline uint16_t FreePort(const std::string& ip) {
    uint16_t port = 0;
    int fd = BoundSocket(ip, -1, &port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// listen(fd, 0), never accepting, its one queue place taken by a connection
// of its own: the SYN of every later connect goes unanswered.
class Blackhole {
  public:
    bool Start(const std::string& ip) {
        m_listen_fd = BoundSocket(ip, 0, &m_port);
        if (m_listen_fd < 0) {
            return false;
        }
        sockaddr_storage ss;
        socklen_t len = 0;
        MakeAddr(ip, m_port, &ss, &len);
        m_filler_fd = socket(ss.ss_family, SOCK_STREAM, 0);
        return m_filler_fd >= 0 && connect(m_filler_fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    }
    uint16_t Port() const { return m_port; }
    // Frees the queue (accepts the filler) and waits for the next connection
    // to arrive, that is for a pending SYN to be retransmitted and answered.
    bool OpenAndAcceptNext(int timeout_ms) {
        int filler = accept(m_listen_fd, nullptr, nullptr);
        if (filler < 0) {
            return false;
        }
        close(filler);
        pollfd p{m_listen_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return false;
        }
        m_accepted_fd = accept(m_listen_fd, nullptr, nullptr);
        return m_accepted_fd >= 0;
    }
    ~Blackhole() {
        if (m_accepted_fd >= 0) {
            close(m_accepted_fd);
        }
        if (m_filler_fd >= 0) {
            close(m_filler_fd);
        }
        if (m_listen_fd >= 0) {
            close(m_listen_fd);
        }
    }

  private:
    int m_listen_fd = -1;
    int m_filler_fd = -1;
    int m_accepted_fd = -1;
    uint16_t m_port = 0;
};

// One scripted connection: accept, read `read_first` bytes, send each piece
// after a pause, then end the stream (or keep it open) and drain what the
// client sends until it closes, so that the kernel never answers with a
// reset that could throw away unread data.
class ScriptedPeer {
  public:
    struct Script {
        size_t read_first = 0;
        std::vector<std::string> pieces;
        int gap_ms = 80;
        bool end_stream = true;
    };

    bool Start(const std::string& ip, Script script) {
        m_listen_fd = BoundSocket(ip, 4, &m_port);
        if (m_listen_fd < 0) {
            return false;
        }
        // Room for what a test sends, so the peer's thread never allocates.
        m_received.reserve(64 * 1024);
        m_thread = std::thread([this, script = std::move(script)]() { Serve(script); });
        return true;
    }
    uint16_t Port() const { return m_port; }
    // What the client sent, once the peer has seen it close.
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    ~ScriptedPeer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listen_fd >= 0) {
            close(m_listen_fd);
        }
    }

  private:
    // Waits for `events` on fd in short slices so that the destructor can end it.
    bool WaitFor(int fd, short events, int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!m_stop) {
            pollfd p{fd, events, 0};
            if (poll(&p, 1, 20) > 0) {
                return true;
            }
            if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= until) {
                return false;
            }
        }
        return false;
    }
    // Reads up to `want` bytes (0: until the client closes).
    void ReadFrom(int fd, size_t want) {
        char buf[4096];
        size_t got = 0;
        while ((want == 0 || got < want) && WaitFor(fd, POLLIN, -1)) {
            ssize_t n =
                recv(fd, buf, want == 0 ? sizeof(buf) : std::min(sizeof(buf), want - got), 0);
            if (n <= 0) {
                return;
            }
            got += static_cast<size_t>(n);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.append(buf, static_cast<size_t>(n));
        }
    }
    void Serve(const Script& script) {
        if (!WaitFor(m_listen_fd, POLLIN, -1)) {
            return;
        }
        int fd = accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        if (script.read_first > 0) {
            ReadFrom(fd, script.read_first);
        }
        for (size_t i = 0; i < script.pieces.size() && !m_stop; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(script.gap_ms));
            }
            send(fd, script.pieces[i].data(), script.pieces[i].size(), MSG_NOSIGNAL);
        }
        if (script.end_stream) {
            shutdown(fd, SHUT_WR);
        }
        ReadFrom(fd, 0);
        close(fd);
    }

    int m_listen_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_received;
};

}  // namespace tcp_test
}  // namespace tarvik

#endif  // TARVIK_TESTS_NETWORK_TCP_TEST_PEERS_H
