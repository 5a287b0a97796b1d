// morv-stub-server: a stub GSLB server and access gateway on loopback for the
// demo. Runs until SIGTERM or SIGINT and prints one line per request.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "stub_server/stub_server.h"

namespace {

// Each server serialises its own handler calls, but the two run side by side; this lock keeps
// their lines from mixing.
std::mutex g_print_mutex;

// Written to stdout when asked for with --help and to stderr after a bad command line.
void Usage(FILE* f) {
    std::fprintf(
        f,
        "Usage: morv-stub-server [--gslb ADDR:PORT] [--answer HOST=IP[/PROTOCOL[/PORT]]]...\n"
        "                        [--gateway ADDR:PORT] [--gateway-reply TEXT]\n"
        "\n"
        "A stub GSLB server and access gateway for loopback tests and the demo.\n"
        "\n"
        "  --gslb ADDR:PORT       answer GSLB queries here (IPv6 as [::1]:80)\n"
        "  --answer HOST=IP[/PROTOCOL[/PORT]]\n"
        "                         one address of HOST in the GSLB answers; repeat for\n"
        "                         more addresses or hosts. PROTOCOL defaults to http,\n"
        "                         PORT to 80 (both only appear in version-2 answers).\n"
        "                         Unknown hosts are answered with result -2.\n"
        "  --gateway ADDR:PORT    act as access gateway here\n"
        "  --gateway-reply TEXT   the gateway's 200 body; default: echo the request body\n"
        "  --help                 this text\n"
        "\n"
        "Prints one line per request received and runs until SIGTERM or SIGINT.\n"
        "Example: morv-stub-server --gslb 127.0.0.80:80 --answer api.example.test=127.0.0.5 \\\n"
        "             --gateway 127.0.0.90:80\n");
}

// Splits at the last colon because an IPv6 address has colons of its own: [::1]:80 gives ip ::1
// and port 80. Whether ip is a real address is left to StubServer::Start. On failure *ip may
// already have been changed.
bool SplitHostPort(const std::string& s, std::string* ip, uint16_t* port) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) {
        return false;
    }
    *ip = s.substr(0, colon);
    if (ip->size() >= 2 && ip->front() == '[' && ip->back() == ']') {
        *ip = ip->substr(1, ip->size() - 2);
    }
    char* end = nullptr;
    unsigned long p = std::strtoul(s.c_str() + colon + 1, &end, 10);
    // *end catches trailing text such as 80x. A number too large for unsigned long comes back as
    // ULONG_MAX, so the range check also covers overflow.
    if (*end != '\0' || p > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(p);
    return true;
}

bool ParseAnswer(const std::string& s, morv_stub::GslbTable* table) {
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) {
        return false;
    }
    morv_stub::GslbAddr addr;
    std::string rest = s.substr(eq + 1);
    size_t slash = rest.find('/');
    // With no slash the position is npos, and substr takes the whole rest.
    addr.ip = rest.substr(0, slash);
    if (slash != std::string::npos) {
        std::string more = rest.substr(slash + 1);
        size_t slash2 = more.find('/');
        addr.protocol = more.substr(0, slash2);
        if (slash2 != std::string::npos) {
            char* end = nullptr;
            unsigned long p = std::strtoul(more.c_str() + slash2 + 1, &end, 10);
            if (*end != '\0' || p > 65535) {
                return false;
            }
            addr.port = static_cast<uint32_t>(p);
        }
    }
    // Catches HOST=/http, where something follows the equals sign but it is not an address.
    if (addr.ip.empty()) {
        return false;
    }
    (*table)[s.substr(0, eq)].push_back(addr);
    return true;
}

// The request line and body size, with control bytes made visible.
std::string Describe(const std::string& raw) {
    morv_stub::ParsedRequest req;
    std::string line = raw.substr(0, raw.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::string out;
    // Replacing control bytes keeps a request from breaking the one-line format or sending escape
    // sequences to the terminal. Bytes from 0x80 up pass unchanged.
    for (unsigned char c : line) {
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    if (morv_stub::ParseRequest(raw, &req)) {
        out += " (" + std::to_string(req.body.size()) + " body bytes)";
    } else {
        out += " (incomplete)";
    }
    return out;
}

// Wraps a handler so that its requests are logged while its action passes through unchanged. name
// is held as a pointer and must outlive the handler; main passes string literals.
morv_stub::Handler Logged(const char* name, morv_stub::Handler inner) {
    return [name, inner](const std::string& raw) {
        // The inner handler runs before the print lock is taken, so a slow one does not hold up
        // the other server's output.
        morv_stub::Action a = inner(raw);
        std::string extra;
        morv_stub::GslbQuery q;
        if (std::strcmp(name, "gslb") == 0 && morv_stub::DecodeGslbQuery(raw, &q)) {
            extra = " hosts:";
            for (const auto& h : q.hosts) {
                extra += " " + h;
            }
        }
        std::lock_guard<std::mutex> lock(g_print_mutex);
        std::printf("%s: %s%s\n", name, Describe(raw).c_str(), extra.c_str());
        // Into a pipe or file stdout is usually buffered in blocks, and a reader would see nothing
        // for a long time without this.
        std::fflush(stdout);
        return a;
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::string gslb_addr, gateway_addr, gateway_reply;
    bool has_reply = false;
    morv_stub::GslbTable table;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value. It advances i, captured by reference, so
        // the loop does not then read that value as an option.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "morv-stub-server: %s needs a value\n", arg.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--gslb") {
            if (!value(&gslb_addr))
                return 2;
        } else if (arg == "--gateway") {
            if (!value(&gateway_addr))
                return 2;
        } else if (arg == "--gateway-reply") {
            if (!value(&gateway_reply))
                return 2;
            // Kept apart from the text because an empty --gateway-reply asks for an empty body,
            // not for the echo.
            has_reply = true;
        } else if (arg == "--answer") {
            if (!value(&v))
                return 2;
            if (!ParseAnswer(v, &table)) {
                std::fprintf(stderr, "morv-stub-server: bad --answer %s\n", v.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "morv-stub-server: unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // One of the two servers is enough; with neither there would be nothing to wait for.
    if (gslb_addr.empty() && gateway_addr.empty()) {
        Usage(stderr);
        return 2;
    }

    // Block the signals before any thread starts, so that only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // A return from here on runs the destructors, which stop whichever server has started. If the
    // gateway cannot listen, the GSLB threads are thus still joined.
    morv_stub::StubServer gslb, gateway;
    if (!gslb_addr.empty()) {
        std::string ip;
        uint16_t port = 0;
        if (!SplitHostPort(gslb_addr, &ip, &port) || !gslb.Start(ip, port)) {
            std::fprintf(stderr, "morv-stub-server: cannot listen on %s\n", gslb_addr.c_str());
            return 1;
        }
        gslb.SetHandler(Logged("gslb", morv_stub::GslbTableHandler(table)));
        // Prints Port() and not the number asked for, since with port 0 the kernel chooses one.
        std::printf("gslb: listening on %s port %u\n", ip.c_str(), gslb.Port());
    }
    if (!gateway_addr.empty()) {
        std::string ip;
        uint16_t port = 0;
        if (!SplitHostPort(gateway_addr, &ip, &port) || !gateway.Start(ip, port)) {
            std::fprintf(stderr, "morv-stub-server: cannot listen on %s\n", gateway_addr.c_str());
            return 1;
        }
        gateway.SetHandler(Logged("gateway", has_reply
                                                 ? morv_stub::GatewayFixedHandler(gateway_reply)
                                                 : morv_stub::GatewayEchoHandler()));
        std::printf("gateway: listening on %s port %u\n", ip.c_str(), gateway.Port());
    }
    // Lets a script that waits for the listening lines go on before the first request.
    std::fflush(stdout);

    int sig = 0;
    // Accepts the blocked signal instead of letting it kill the process, so both servers can be
    // stopped in order.
    sigwait(&set, &sig);
    gslb.Stop();
    gateway.Stop();
    return 0;
}
