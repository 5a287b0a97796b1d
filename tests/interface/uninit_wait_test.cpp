// The last uninit while a system-resolver lookup runs in libuv's thread
// pool: a running lookup cannot be cancelled, so the stop waits for the
// resolver to give up. With a name server that never answers that is the
// resolver's own time-out; the uninit returns once it has passed, and the
// resolution it ended never calls back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "interface/interface_support.h"
#include "support/runtime_support.h"
#include "tarvik.h"

namespace {

using Clock = std::chrono::steady_clock;

// What silent_resolver.conf sets: one name server, one attempt of 1 s, and
// two tries of each name (as given, then with the search domain).
constexpr auto kResolverTimeout = std::chrono::seconds(1);
constexpr int kTries = 2;
// Room for a loaded machine and a sanitizer; the stop itself takes
// milliseconds.
constexpr auto kMargin = std::chrono::seconds(10);
// In no hosts file, so the lookup asks the name server.
constexpr const char* kSilentName = "silent.morv.test";

// A UDP socket on 127.0.0.1:53 that reads and drops every datagram.
class SilentNameServer {
  public:
    SilentNameServer() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            m_thread = std::thread([this] { Drop(); });
        }
    }
    ~SilentNameServer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool Started() const { return m_thread.joinable(); }
    size_t Queries() const { return m_queries; }

  private:
    void Drop() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[512];
            if (recv(m_fd, buf, sizeof(buf), 0) >= 0) {
                ++m_queries;
            }
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_queries{0};
    std::thread m_thread;
};

TEST(UninitWaitTest, LastUninitWaitsOnlyForTheResolversTimeOut) {
    SilentNameServer name_server;
    ASSERT_TRUE(name_server.Started()) << "run inside the test namespace (port 53)";
    const morv_test::TempDir tmp;
    const TAG_TARVIK_INIT_PARAM param = morv_test::MakeInitParam("uninit-wait", tmp.Path());
    ASSERT_EQ(tarvik_init(&param), 0);

    // No GSLB server listens, so the resolution falls back to the system
    // resolver at once; the first query at the name server shows that the
    // lookup runs on the thread pool.
    morv_test::Recorder rec;
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo(kSilentName, &rec, &id, morv_test::Recorder::OnAddr), 0);
    ASSERT_TRUE(
        runtime_test::WaitFor([&] { return name_server.Queries() > 0; }, std::chrono::seconds(20)))
        << "the lookup never reached the name server";

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(tarvik_uninit(), 0);
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const long long waited_ms = ms(Clock::now() - start);
    std::printf("the last tarvik_uninit waited %lld ms\n", waited_ms);
    EXPECT_LT(waited_ms, ms(kTries * kResolverTimeout + kMargin))
        << "the resolver's time-out is " << kTries << " x " << ms(kResolverTimeout) << " ms";

    // Past the moment the lookup fails: its resolution was ended, not answered.
    EXPECT_EQ(rec.Count(), 0u);
    std::this_thread::sleep_for(kTries * kResolverTimeout + std::chrono::milliseconds(500));
    EXPECT_EQ(rec.Count(), 0u) << "a callback after the last uninit";
}

}  // namespace
