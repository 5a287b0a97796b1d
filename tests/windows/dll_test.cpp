// The DLL as a Windows host uses it, through the import library: every
// request path whose Linux tests need the in-process stub servers, here
// against Linux morv-stub-server processes in the same network namespace
// (GSLB on port 80 of 127.0.0.80 and 127.0.0.81, the gateway on
// 127.0.0.90:80; see dll.cmake for their tables), and the cache file in the
// platform's text form.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/callback_support.h"
#include "tarvik.h"

namespace {

// Generous bound for a callback that should come at once; never a speed check.
constexpr std::chrono::seconds kWaitBound{30};

using Result = morv_test::CallbackRecord;
using morv_test::Recorder;

void SetText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::string ReadBinary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One initialised user per test, with a private data directory.
class DllTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir =
            std::filesystem::temp_directory_path() / (std::string("morv-win-dll-") + info->name());
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        ASSERT_TRUE(std::filesystem::create_directories(m_dir));
        TAG_TARVIK_INIT_PARAM param;
        std::memset(&param, 0, sizeof(param));
        SetText(param.channel, sizeof(param.channel), "win-dll-test");
        SetText(param.data_dir, sizeof(param.data_dir), m_dir.string());
        ASSERT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_init(&param));
    }
    void TearDown() override {
        EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_uninit());
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    Result Resolve(const std::string& host) {
        Recorder rec;
        uint64_t task_id = 0;
        EXPECT_EQ(TARVIK_ERR_NO_ERRNO,
                  tarvik_getaddrinfo(host.c_str(), &rec, &task_id, Recorder::OnAddr));
        EXPECT_NE(0u, task_id);
        EXPECT_TRUE(rec.WaitFor(1, kWaitBound)) << host;
        std::vector<Result> results = rec.Records();
        if (results.empty()) {
            return Result();
        }
        EXPECT_EQ(1u, results.size());
        EXPECT_EQ(task_id, results[0].task_id);
        EXPECT_EQ(host, results[0].host);
        return results[0];
    }

    std::filesystem::path m_dir;
};

struct ResolveCase {
    const char* name;
    const char* host;
    const char* ip;  // nullptr: the error callback
};

class DllResolveTest : public DllTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(DllResolveTest, OneHost) {
    const ResolveCase& c = GetParam();
    Result r = Resolve(c.host);
    if (c.ip != nullptr) {
        EXPECT_EQ(0, r.errcode);
        EXPECT_TRUE(r.has_ip);
        EXPECT_EQ(c.ip, r.ip);
    } else {
        EXPECT_NE(0, r.errcode);
        EXPECT_FALSE(r.has_ip);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DllResolveTest,
                         ::testing::Values(
                             // An IPv4 literal needs no query at all.
                             ResolveCase{"Literal", "192.0.2.7", "192.0.2.7"},
                             // An IPv6 literal counts as a name; the resolver gives it back.
                             ResolveCase{"V6LiteralThroughTheResolver", "::1", "::1"},
                             // Only the stub GSLB servers know it.
                             ResolveCase{"Gslb", "api.morv.test", "127.0.0.66"},
                             // GSLB says "no data"; the system resolver (wine's, over the
                             // namespace's hosts file) knows it.
                             ResolveCase{"ResolverFallback", "agw2.morv.test", "127.0.0.91"},
                             // Nobody knows it.
                             ResolveCase{"Unknown", "nowhere.morv.test", nullptr}),
                         [](const ::testing::TestParamInfo<ResolveCase>& info) {
                             return info.param.name;
                         });

TEST_F(DllTest, ProtocolAnswerCarriesPortAndProtocol) {
    Recorder rec;
    uint64_t task_id = 0;
    ASSERT_EQ(TARVIK_ERR_NO_ERRNO,
              tarvik_getaddrinfo_protocol("api2.morv.test", TARVIK_PROTOCOL_HTTPS, &rec, &task_id,
                                          Recorder::OnProtocolAddr));
    ASSERT_TRUE(rec.WaitFor(1, kWaitBound));
    Result r = rec.Records()[0];
    EXPECT_EQ(0, r.errcode);
    EXPECT_EQ("127.0.0.67", r.ip);
    EXPECT_EQ(8443, r.port);
    EXPECT_EQ(TARVIK_PROTOCOL_HTTPS, r.protocol);
    EXPECT_EQ(task_id, r.task_id);
}

TEST_F(DllTest, ListCallsBackOncePerDistinctHostInOrder) {
    Recorder rec;
    uint64_t task_id = 0;
    // GSLB knows the first with the protocol "any", the resolver the second.
    const char* hosts[] = {"any.morv.test", "agw2.morv.test", "any.morv.test", "192.0.2.9"};
    ASSERT_EQ(TARVIK_ERR_NO_ERRNO,
              tarvik_getaddrinfo_list(hosts, 4, &rec, &task_id, Recorder::OnAddr));
    ASSERT_TRUE(rec.WaitFor(3, kWaitBound));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<Result> results = rec.Records();
    ASSERT_EQ(3u, results.size());
    const char* expected[][2] = {{"any.morv.test", "127.0.0.68"},
                                 {"agw2.morv.test", "127.0.0.91"},
                                 {"192.0.2.9", "192.0.2.9"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i][0], results[i].host) << i;
        EXPECT_EQ(expected[i][1], results[i].ip) << i;
        EXPECT_EQ(0, results[i].errcode) << i;
        EXPECT_EQ(task_id, results[i].task_id) << i;
    }
}

// The payload and the answer are bytes, never text: a zero byte, CR LF, a
// lone LF and Ctrl-Z (end of file for the Windows C library in text mode)
// come back as sent.
TEST_F(DllTest, CommunicationEchoKeepsEveryByte) {
    TAG_TARVIK_COMMUNICATION_PARAM param;
    std::memset(&param, 0, sizeof(param));
    SetText(param.service, sizeof(param.service), "svc");
    SetText(param.interface_name, sizeof(param.interface_name), "name");
    SetText(param.interface_version, sizeof(param.interface_version), "2");
    param.channel_type = TARVIK_CHANNEL_TYPE_HTTP_UDEF;
    std::string payload(
        "a\0b\r\nc\nd\x1a"
        "e\r",
        11);
    payload += std::string(70000, 'x');
    Recorder rec;
    uint64_t task_id = 0;
    ASSERT_EQ(TARVIK_ERR_NO_ERRNO,
              tarvik_start_communication_task("agw.morv.test", &param, payload.data(),
                                              static_cast<int64_t>(payload.size()), &rec, &task_id,
                                              Recorder::OnData));
    ASSERT_TRUE(rec.WaitFor(1, kWaitBound));
    Result r = rec.Records()[0];
    EXPECT_EQ(0, r.errcode);
    EXPECT_TRUE(r.has_data);
    EXPECT_EQ(payload.size(), r.data.size());
    EXPECT_TRUE(r.data == payload);
    EXPECT_EQ(task_id, r.task_id);
}

// Every initialisation after no user looks the GSLB host up (the namespace's
// hosts file: 127.0.0.81; MORV_WIN_CACHE_JSON names what another hosts file
// gives) and writes the cache file in text mode: on Windows its line ends
// in CR LF.
TEST_F(DllTest, CacheFileHoldsThePlatformLineEnd) {
    const char* json = std::getenv("MORV_WIN_CACHE_JSON");
    const std::string expected =
        std::string(json != nullptr ? json : "{\"iplist\":[\"127.0.0.81\"]}") + "\r\n";
    const std::filesystem::path file = m_dir / "gslb.data";
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = ReadBinary(file);
        if (!text.empty() && text.back() == '\n') {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(expected, text);
}

// The remaining exports through the DLL: accepted, refused as documented.
TEST_F(DllTest, ReportsNotificationsAndCancels) {
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_report_connect_status("127.0.0.66", true, 1));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_report_connect_status("127.0.0.66", false, 0));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_report_connect_status_protocol(
                                       "127.0.0.67", 8443, TARVIK_PROTOCOL_HTTPS, true, 1));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_notify_network_type(1));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_notify_network_carrier(2));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_notify_wifi_bssid("00:11:22:33:44:55"));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_cancel_getaddrinfo(987654321));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_stop_communication_task(987654321));
    EXPECT_EQ(TARVIK_ERR_PARAM_EMPTY, tarvik_report_connect_status(nullptr, true, 1));
    uint64_t task_id = 0;
    EXPECT_EQ(TARVIK_ERR_PARAM_EMPTY, tarvik_getaddrinfo("", nullptr, &task_id, Recorder::OnAddr));
    EXPECT_EQ(TARVIK_ERR_PARAM_EMPTY,
              tarvik_getaddrinfo_protocol("api2.morv.test", 3, nullptr, &task_id,
                                          Recorder::OnProtocolAddr));
}

// A cancelled resolution never calls back; another thread of the host
// that never initialised is refused.
TEST_F(DllTest, CancelledTaskStaysSilentAndOtherThreadsAreRefused) {
    Recorder rec;
    uint64_t task_id = 0;
    ASSERT_EQ(TARVIK_ERR_NO_ERRNO,
              tarvik_getaddrinfo("nowhere.morv.test", &rec, &task_id, Recorder::OnAddr));
    EXPECT_EQ(TARVIK_ERR_NO_ERRNO, tarvik_cancel_getaddrinfo(task_id));
    int other = -1;
    std::thread([&other] {
        uint64_t id = 0;
        other = tarvik_getaddrinfo("192.0.2.7", nullptr, &id, Recorder::OnAddr);
    }).join();
    EXPECT_EQ(TARVIK_ERR_SDK_NOT_INITIAL, other);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(rec.Records().empty());
}

// Host threads that come and go side by side, each waiting for its own
// answers before its tarvik_uninit: every request is answered exactly once,
// nothing hangs.
TEST(DllThreadsTest, HostThreadsComeAndGo) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "morv-win-threads";
    std::filesystem::create_directories(dir);
    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    const char* const hosts[] = {"192.0.2.7", "api.morv.test", "agw2.morv.test"};
    const char* const ips[] = {"192.0.2.7", "127.0.0.66", "127.0.0.91"};
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                TAG_TARVIK_INIT_PARAM param;
                std::memset(&param, 0, sizeof(param));
                SetText(param.data_dir, sizeof(param.data_dir), dir.string());
                int rc = tarvik_init(&param);
                if (rc != 0) {
                    failures[t].push_back("init " + std::to_string(rc));
                    return;
                }
                Recorder rec;
                std::vector<uint64_t> ids;
                for (const char* host : hosts) {
                    uint64_t id = 0;
                    rc = tarvik_getaddrinfo(host, &rec, &id, Recorder::OnAddr);
                    if (rc != 0) {
                        failures[t].push_back(std::string(host) + " " + std::to_string(rc));
                    }
                    ids.push_back(id);
                }
                if (!rec.WaitFor(3, kWaitBound)) {
                    failures[t].push_back("round " + std::to_string(round) + ": answers missing");
                }
                rc = tarvik_uninit();
                if (rc != 0) {
                    failures[t].push_back("uninit " + std::to_string(rc));
                }
                std::vector<Result> results = rec.Records();
                if (results.size() != 3) {
                    failures[t].push_back(std::to_string(results.size()) + " answers");
                    continue;
                }
                for (size_t i = 0; i < 3; ++i) {
                    const Result* r = nullptr;
                    for (const Result& each : results) {
                        if (each.task_id == ids[i]) {
                            r = &each;
                        }
                    }
                    if (r == nullptr || r->errcode != 0 || r->ip != ips[i]) {
                        failures[t].push_back(std::string("wrong answer for ") + hosts[i]);
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
