// Loopback peers for the Windows network tests, on Winsock (this folder is
// built for Windows only): a scripted server for one connection at a time,
// a blackhole whose connects never complete, and a free port.
#ifndef MORV_TESTS_WINDOWS_WIN_PEER_H
#define MORV_TESTS_WINDOWS_WIN_PEER_H

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morv_win {

// Winsock wants a start-up per process before any socket; libuv makes its
// own, the peers may come first.
inline void StartWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

inline bool MakeAddr(const std::string& ip, uint16_t port, sockaddr_storage* ss, int* len) {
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

// A socket bound to a free port of `ip`, listening with `backlog` unless it
// is negative; INVALID_SOCKET on failure.
inline SOCKET BoundSocket(const std::string& ip, int backlog, uint16_t* port) {
    StartWinsock();
    sockaddr_storage ss;
    int len = 0;
    if (!MakeAddr(ip, 0, &ss, &len)) {
        return INVALID_SOCKET;
    }
    SOCKET s = socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (backlog >= 0 && listen(s, backlog) != 0) ||
        getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return s;
}

// A port on which nothing listens: bound once, then released.
inline uint16_t FreePort(const std::string& ip) {
    uint16_t port = 0;
    SOCKET s = BoundSocket(ip, -1, &port);
    if (s != INVALID_SOCKET) {
        closesocket(s);
    }
    return port;
}

// Waits until `s` can be read; false after timeout_ms.
inline bool Readable(SOCKET s, int timeout_ms) {
    WSAPOLLFD p;
    p.fd = s;
    p.events = POLLRDNORM;
    p.revents = 0;
    return WSAPoll(&p, 1, timeout_ms) == 1;
}

// What a Peer does with each connection, after reading `read_bytes` bytes
// (or, when 0, one HTTP request whole: head, Content-Length body and the
// client's final CR LF if it comes).
struct Script {
    enum Kind { E_REPLY, E_CLOSE, E_RESET };
    Kind kind = E_REPLY;
    size_t read_bytes = 0;
    std::vector<std::string> pieces;  // E_REPLY: sent one by one, 30 ms apart
};

// One listener; serves its connections one after another on its own thread.
// Closing sends our FIN first and drains what the client still sends, so
// only E_RESET ever resets a connection.
class Peer {
  public:
    ~Peer() { Stop(); }

    bool Start(const std::string& ip, const Script& script) {
        m_script = script;
        m_listen = BoundSocket(ip, 16, &m_port);
        if (m_listen == INVALID_SOCKET) {
            return false;
        }
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    uint16_t Port() const { return m_port; }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listen != INVALID_SOCKET) {
            closesocket(m_listen);
            m_listen = INVALID_SOCKET;
        }
    }
    // Everything the connections sent, in order.
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

  private:
    void Run() {
        while (!m_stop) {
            if (!Readable(m_listen, 50)) {
                continue;
            }
            SOCKET c = accept(m_listen, nullptr, nullptr);
            if (c == INVALID_SOCKET) {
                continue;
            }
            Serve(c);
        }
    }

    // Readable within timeout_ms, looking at Stop every 20 ms.
    bool ReadableUnlessStopped(SOCKET c, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms && !m_stop; waited += 20) {
            if (Readable(c, 20)) {
                return true;
            }
        }
        return false;
    }

    // True once `data` holds one whole request (the final CR LF aside).
    static bool RequestComplete(const std::string& data) {
        size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) {
            return false;
        }
        size_t length = 0;
        std::string head = data.substr(0, end);
        size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) {
            length = static_cast<size_t>(std::strtoul(head.c_str() + at + 16, nullptr, 10));
        }
        return data.size() >= end + 4 + length;
    }

    void ReadRequest(SOCKET c) {
        std::string data;
        char buf[4096];
        for (;;) {
            bool done = m_script.read_bytes > 0 ? data.size() >= m_script.read_bytes
                                                : RequestComplete(data);
            if (done || !ReadableUnlessStopped(c, 5000)) {
                break;
            }
            int n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            data.append(buf, static_cast<size_t>(n));
        }
        // The client's final CR LF, when it comes soon.
        if (m_script.read_bytes == 0 && Readable(c, 200)) {
            int n = recv(c, buf, sizeof(buf), 0);
            if (n > 0) {
                data.append(buf, static_cast<size_t>(n));
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received += data;
    }

    void Serve(SOCKET c) {
        ReadRequest(c);
        if (m_script.kind == Script::E_RESET) {
            linger l;
            l.l_onoff = 1;
            l.l_linger = 0;
            setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l));
            closesocket(c);
            return;
        }
        if (m_script.kind == Script::E_REPLY) {
            for (size_t i = 0; i < m_script.pieces.size(); ++i) {
                if (i > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
                const std::string& p = m_script.pieces[i];
                send(c, p.data(), static_cast<int>(p.size()), 0);
            }
        }
        shutdown(c, SD_SEND);
        char buf[4096];
        while (ReadableUnlessStopped(c, 2000)) {
            int n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.append(buf, static_cast<size_t>(n));
        }
        closesocket(c);
    }

    Script m_script;
    SOCKET m_listen = INVALID_SOCKET;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_received;
};

// listen(s, 0), never accepting, its one queue place taken by a connection
// of its own: every later connect stays pending.
class Blackhole {
  public:
    ~Blackhole() {
        if (m_filler != INVALID_SOCKET) {
            closesocket(m_filler);
        }
        if (m_listen != INVALID_SOCKET) {
            closesocket(m_listen);
        }
    }
    bool Start(const std::string& ip) {
        m_listen = BoundSocket(ip, 0, &m_port);
        if (m_listen == INVALID_SOCKET) {
            return false;
        }
        sockaddr_storage ss;
        int len = 0;
        MakeAddr(ip, m_port, &ss, &len);
        m_filler = socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
        return m_filler != INVALID_SOCKET &&
               connect(m_filler, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    }
    uint16_t Port() const { return m_port; }

  private:
    SOCKET m_listen = INVALID_SOCKET;
    SOCKET m_filler = INVALID_SOCKET;
    uint16_t m_port = 0;
};

}  // namespace morv_win

#endif  // MORV_TESTS_WINDOWS_WIN_PEER_H
