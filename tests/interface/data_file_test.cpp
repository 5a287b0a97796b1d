// The library's file "gslb.data" when something else stands in its place:
// a FIFO, which blocks an ordinary open for reading until a writer comes
// and one for writing until a reader comes. The library must treat it as a
// file it cannot open: init returns, requests are answered, the last uninit
// returns, and the FIFO is left as it was. Its own program, as the file is
// read once per process.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "interface/interface_support.h"
#include "support/runtime_support.h"
#include "tarvik.h"

namespace {

using morv_stub::GslbAddr;
using morv_stub::GslbTable;
using morv_test::Recorder;

// A hang here is the fault itself: end the program with a message instead
// of waiting for the test runner's time-out.
class HangGuard {
  public:
    HangGuard() {
        m_thread = std::thread([this] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (!m_done) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "hung: the library blocked on the FIFO\n");
                    std::_Exit(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~HangGuard() {
        m_done = true;
        m_thread.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

  private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST(DataFileTest, AFifoInPlaceOfTheFileBlocksNothing) {
    HangGuard guard;
    morv_test::GslbStubs gslb(GslbTable{{"www.example.test", {GslbAddr{"127.0.0.10", "any", 0}}}});
    ASSERT_TRUE(gslb.Started());
    const morv_test::TempDir dir;
    const std::string path = dir.Path() + "/gslb.data";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

    // The first init reads the file; the finder's lookup of the GSLB host
    // then writes it.
    const TAG_TARVIK_INIT_PARAM param = morv_test::MakeInitParam("fifo", dir.Path());
    ASSERT_EQ(tarvik_init(&param), 0);
    Recorder rec;
    uint64_t id = 0;
    ASSERT_EQ(tarvik_getaddrinfo("www.example.test", &rec, &id, Recorder::OnAddr), 0);
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Records()[0].ip, "127.0.0.10");
    // The finder's lookup comes from the hosts file within milliseconds;
    // a worker blocked in the write that follows it answers nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    morv_test::FlushWorker();
    ASSERT_EQ(tarvik_getaddrinfo("10.1.2.3", &rec, &id, Recorder::OnAddr), 0);
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Records()[1].errcode, 0);
    EXPECT_EQ(tarvik_uninit(), 0);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

}  // namespace
