// The cache file "gslb.data" as the GSLB server finder reads it. The reader
// is private and runs once per process, from the first GSLBParser::Start;
// each input is written to the file, the once-per-process flag is cleared
// and a new finder is started on the worker thread. Start also begins a
// lookup of the GSLB host, which the finder's Cancel withdraws: run inside
// the private namespace, where that name resolves from the hosts file.
#include <unistd.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/global_info.h"
#include "common/thread_helper.h"
#include "fuzz_support.h"
#include "http_dns_task/gslb_addr.h"
#include "http_dns_task/gslb_parser.h"
#include "http_dns_task/host_ip_cache.h"

using tarvik::g_worker_thread;
using tarvik::GSLBAddr;
using tarvik::GSLBParser;
using tarvik::HostIPCache;

namespace {

std::string g_dir;
std::string g_path;

void StopAll() {
    g_worker_thread.Uninit();
    std::remove(g_path.c_str());
    rmdir(g_dir.c_str());
}

bool IsAddressText(const std::string& text) {
    unsigned char buf[16];
    return uv_inet_pton(AF_INET, text.c_str(), buf) == 0 ||
           uv_inet_pton(AF_INET6, text.c_str(), buf) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    morv_fuzz::RequireNetns("fuzz_gslb_data");
    char tmpl[] = "/tmp/morv-fuzz-gslb-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    FUZZ_CHECK(dir != nullptr, "no temporary directory");
    g_dir = dir;
    g_path = g_dir + "/gslb.data";
    FUZZ_CHECK(g_worker_thread.Init() == 0, "worker thread did not start");
    const std::string data_dir = g_dir;
    g_worker_thread.Send([data_dir] { tarvik::g_global_info.m_data_dir = data_dir; }, __FILE__,
                         __LINE__);
    std::atexit(StopAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(g_path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write %s", g_path.c_str());
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size, "short write");
    std::fclose(file);

    std::vector<GSLBAddr> loaded;
    const int64_t sent = g_worker_thread.Send(
        [&loaded] {
            tarvik::g_gslb_cache_loaded = false;
            HostIPCache::Clear();
            GSLBParser parser(&g_worker_thread);
            parser.Start();
            loaded = HostIPCache::GetHostAddrs(tarvik::g_gslb_host);
            parser.Cancel();
            HostIPCache::Clear();
        },
        __FILE__, __LINE__);
    FUZZ_CHECK(sent > 0, "worker thread gone");

    if (size == 0 || size >= GSLBParser::kCacheFileMaxBytes) {
        FUZZ_CHECK(loaded.empty(), "a file of %zu bytes gave %zu addresses", size, loaded.size());
    }
    for (const GSLBAddr& addr : loaded) {
        // Only server addresses a connect can use enter the cache.
        FUZZ_CHECK(IsAddressText(addr.ip), "address [%s] entered the cache", addr.ip.c_str());
        FUZZ_CHECK(addr.protocol == GSLBAddr::E_IP_PROTOCOL_HTTP && addr.port == 80,
                   "address %s protocol=%d port=%d", addr.ip.c_str(), addr.protocol, addr.port);
    }
    return 0;
}
