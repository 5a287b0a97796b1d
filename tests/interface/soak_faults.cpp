/*
 * Injects network faults for a soak run, at two levels. One part is a small TCP server with its
 * own thread that reads a request, sends a piece of an answer and resets the connection. The other
 * builds handlers for stub GSLB servers and gateways, which first test that the client's request
 * is well formed and then draw a number that picks either a proper answer or a fault. The parts
 * meet through redirects: a handler can send the client to its sibling server, to itself, to a
 * refused address or to the resetting server. Faults go into one tally, client mistakes into a
 * separate record.
 */
#include "interface/soak_faults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace soak {

namespace {

// Long enough for any client on loopback, short enough to keep the
// single-threaded ResetPeer moving when a client sends nothing.
constexpr int kPeerReadMs = 1000;

// The URL builder is handed paths without their leading slash, such as "loop", so a target being
// passed on has to match: "/svc/v2/echo" becomes "svc/v2/echo". Only the first slash goes, and an
// empty target stays empty.
std::string WithoutSlash(const std::string& target) {
    return !target.empty() && target[0] == '/' ? target.substr(1) : target;
}

// A 200 whose Content-Length line says `length`, whatever the body holds.
std::string Reply200(const std::string& body, long length) {
    // The length is not compared with the body, which lets callers promise more or fewer bytes
    // than they send.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + body;
}

morv_stub::Action Reply(const std::string& response, int delay_ms = 0) {
    return morv_stub::MakeReply(response, delay_ms);
}

// Draws one to three piece sizes of 1 to 40 bytes and a short gap, so that the client has to join
// its answer from several reads. The sizes are not fitted to the length of the response.
morv_stub::Action Chunked(const std::string& response, SharedRandom* rnd) {
    morv_stub::Action a = Reply(response);
    const int pieces = rnd->Between(1, 3);
    for (int i = 0; i < pieces; ++i) {
        a.chunks.push_back(static_cast<size_t>(rnd->Between(1, 40)));
    }
    a.chunk_gap_ms = rnd->Between(0, 5);
    return a;
}

// The body of a complete answer, for faults that take the answer apart.
std::string BodyOf(const std::string& response) {
    // The head ends at the first blank line, and the 4 skips its "\r\n\r\n". A response without
    // one gives an empty body.
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace

// On failure no thread runs and no descriptor stays open. The tally is kept as a plain pointer, so
// it must outlive the thread. Stop has to come before a second Start, because assigning to a
// std::thread that is still joinable ends the process.
bool ResetPeer::Start(const std::string& ip, uint16_t port, Tally* injected) {
    m_injected = injected;
    m_listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen_fd < 0) {
        return false;
    }
    int one = 1;
    // Lets bind succeed while connections from an earlier listener on this port are still in
    // TIME_WAIT.
    setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The tests run in this order and stop at the first failure; inet_pton returns 1 only for a
    // valid IPv4 text.
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
        bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listen_fd, 128) != 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
        return false;
    }
    // Cleared before the thread exists; after an earlier Stop the flag is still set and Run would
    // return at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Joins before closing, since the thread still polls and accepts on the listening descriptor. The
// join may take one poll timeout, or the rest of a client being served. A second call, or one
// after a failed Start, finds nothing to join or close.
void ResetPeer::Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listen_fd >= 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
    }
}

void ResetPeer::Run() {
    while (!m_stop) {
        pollfd p = {m_listen_fd, POLLIN, 0};
        // The 100 ms limit brings the loop back to the stop flag even when no client connects.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int fd = accept(m_listen_fd, nullptr, nullptr);
        if (fd >= 0) {
            // Runs on the accepting thread, so clients are served one at a time and later ones
            // wait in the listen queue.
            Serve(fd);
        }
    }
}

// Owns the descriptor and closes it at the end. Whether the request came whole, in part or not at
// all, the client still gets the partial answer and the reset.
void ResetPeer::Serve(int fd) {
    // The whole request: its head and the body its Content-Length names.
    std::string request;
    // The largest size_t value stands for "not known yet", so the loop keeps reading until the
    // head has shown how long the request is.
    size_t wanted = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerReadMs);
    while (request.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        // Zero means the client closed its side and a negative value is an error; both end the
        // reading but not the answer.
        if (n <= 0) {
            break;
        }
        request.append(buf, static_cast<size_t>(n));
        const size_t head_end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && head_end != std::string::npos) {
            long length = 0;
            const size_t cl = request.find("Content-Length: ");
            // A match beyond the head would be body text, so it does not count. The 16 is the
            // length of "Content-Length: "; without the header the length stays 0.
            if (cl != std::string::npos && cl < head_end) {
                length = std::strtol(request.c_str() + cl + 16, nullptr, 10);
            }
            // With the blank line at offset 120 and a length of 30, the request is complete at 120
            // + 4 + 30 = 154 bytes.
            wanted = head_end + 4 + static_cast<size_t>(length);
        }
    }
    // The redirects made by the handlers below end in "head" or "body", and that path chooses
    // where the answer breaks off.
    const bool in_head = request.find(" /head") != std::string::npos;
    // The first form stops inside a header name. The second has a whole head that promises 100
    // bytes but carries only 10 of them.
    const std::string partial =
        in_head ? std::string("HTTP/1.1 200 OK\r\nContent-Le")
                : std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"header\":");
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    if (send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) < 0) {
        // The client is gone already.
    }
    // Lingering switched on with a zero timeout makes close send a reset instead of an orderly end
    // of stream.
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
    m_injected->Add(in_head ? "reset mid-head" : "reset mid-body");
}

// The returned handler holds its own copies of the table and addresses, but only pointers to the
// random source, the tally and the violations, which must outlive it. `self` must be 0 or 1, as 1
// - self names the other server.
morv_stub::Handler GslbFaultHandler(morv_stub::GslbTable table, int self, const Endpoints& ends,
                                    SharedRandom* rnd, Tally* injected, Violations* violations) {
    const std::string self_ip = ends.gslb_ips[self];
    const std::string other_ip = ends.gslb_ips[1 - self];
    return [table = std::move(table), self_ip, other_ip, ends, rnd, injected,
            violations](const std::string& raw) -> morv_stub::Action {
        morv_stub::ParsedRequest req;
        if (!morv_stub::ParseRequest(raw, &req)) {
            violations->Add("GSLB server got an unreadable request: " + raw.substr(0, 80));
            return Reply(morv_stub::HttpResponse(400, ""));
        }
        // Must come before the query is decoded: a redirected hop is no GSLB query and would be
        // recorded as a violation. Each hop points back to the same path, so the chain lasts until
        // the client gives up.
        if (req.path.compare(0, 5, "/loop") == 0) {
            injected->Add("gslb redirect loop hop");
            return Reply(morv_stub::HttpRedirect(302, morv_stub::LocationUrl(self_ip, 80, "loop")));
        }
        morv_stub::GslbQuery query;
        if (!morv_stub::DecodeGslbQuery(raw, &query)) {
            violations->Add("GSLB server got no GSLB query: " + raw.substr(0, 80));
            return Reply(morv_stub::HttpResponse(404, ""));
        }
        // The correct answer is built first, as many of the faults below are cut from it or delay
        // it.
        const morv_stub::Action answer = morv_stub::GslbAnswer(table, raw);
        // The limits are cumulative, so a case's weight is its limit less the one before: 50 to 54
        // gives pieces, five numbers of the hundred. Changing one limit also changes the weight of
        // the next case.
        const int pick = rnd->Between(0, 99);
        if (pick < 50) {
            injected->Add("gslb answer");
            return Reply(answer.response, rnd->Between(0, 3));
        }
        if (pick < 55) {
            injected->Add("gslb answer in pieces");
            return Chunked(answer.response, rnd);
        }
        if (pick < 59) {
            injected->Add("gslb delay");
            return Reply(answer.response, rnd->Between(50, 300));
        }
        if (pick < 62) {
            injected->Add("gslb reset before answer");
            return morv_stub::MakeReset();
        }
        if (pick < 65) {
            injected->Add("gslb close before answer");
            return morv_stub::MakeClose();
        }
        if (pick < 68) {
            injected->Add("gslb close mid-head");
            const size_t head = answer.response.find("\r\n\r\n");
            // Keeps at most the bytes before the blank line, so the client never sees the end of
            // the head.
            return Reply(answer.response.substr(
                0, static_cast<size_t>(rnd->Between(1, static_cast<int>(head)))));
        }
        if (pick < 71) {
            injected->Add("gslb Content-Length too long");
            const std::string body = BodyOf(answer.response);
            return Reply(Reply200(body, static_cast<long>(body.size()) + rnd->Between(1, 50)));
        }
        if (pick < 74) {
            injected->Add("gslb Content-Length too short");
            const std::string body = BodyOf(answer.response);
            // The announced length is at least one byte short: a 60-byte body is declared as 59 at
            // most. This needs a body that is not empty.
            return Reply(Reply200(body, rnd->Between(0, static_cast<int>(body.size()) - 1)));
        }
        if (pick < 77) {
            injected->Add("gslb garbage");
            return rnd->Between(0, 1) == 0
                       ? Reply(morv_stub::GslbReplyGarbage())
                       : Reply(std::string("\x16\x03\x01 not http at all\r\n\r\n"));
        }
        if (pick < 80) {
            injected->Add("gslb 404");
            return Reply(morv_stub::HttpResponse(404, "no"));
        }
        if (pick < 82) {
            injected->Add("gslb redirect loop");
            return Reply(morv_stub::HttpRedirect(302, morv_stub::LocationUrl(self_ip, 80, "loop")));
        }
        if (pick < 85) {
            injected->Add("gslb redirect to the other server");
            // The original target goes along, so the other server is asked the same thing and can
            // answer it in full.
            return Reply(morv_stub::HttpRedirect(
                rnd->Between(0, 1) == 0 ? 301 : 302,
                morv_stub::LocationUrl(other_ip, 80, WithoutSlash(req.target))));
        }
        if (pick < 86) {
            injected->Add("gslb redirect to a refused address");
            return Reply(morv_stub::HttpRedirect(
                302, morv_stub::LocationUrl(ends.refused_ip, ends.refused_port, "x")));
        }
        if (pick < 89) {
            injected->Add("gslb redirect to the reset peer");
            return Reply(morv_stub::HttpRedirect(
                302, morv_stub::LocationUrl(ends.reset_ip, ends.reset_port,
                                            rnd->Between(0, 1) == 0 ? "head" : "body")));
        }
        if (pick < 98) {
            // A well-formed reply with a result from -1 to -4. It carries the version and sequence
            // of this query, so the failure lies in the result and not in a mismatched reply.
            const int result = -rnd->Between(1, 4);
            injected->Add("gslb result " + std::to_string(result));
            return Reply(morv_stub::GslbReplyResult(result, query.version, query.sequence));
        }
        injected->Add("gslb hold");
        return morv_stub::MakeHold();
    };
}

// Works like the GSLB handler, with the same lifetimes and the same 0 or 1 for `self`, but echoes
// the payload. The expected path is compared with the whole target, query string included.
morv_stub::Handler GatewayFaultHandler(int self, const Endpoints& ends, std::string expected_path,
                                       SharedRandom* rnd, Tally* injected, Violations* violations) {
    const std::string self_ip = ends.gateway_ips[self];
    const uint16_t self_port = ends.gateway_ports[self];
    const std::string other_ip = ends.gateway_ips[1 - self];
    const uint16_t other_port = ends.gateway_ports[1 - self];
    return [self_ip, self_port, other_ip, other_port, ends, expected_path, rnd, injected,
            violations](const std::string& raw) -> morv_stub::Action {
        morv_stub::ParsedRequest req;
        if (!morv_stub::ParseRequest(raw, &req)) {
            violations->Add("gateway got an unreadable request: " + raw.substr(0, 80));
            return Reply(morv_stub::HttpResponse(400, ""));
        }
        // Answered before the payload tests, which would record a hop to this path as malformed.
        if (req.path.compare(0, 5, "/loop") == 0) {
            injected->Add("gateway redirect loop hop");
            return Reply(
                morv_stub::HttpRedirect(302, morv_stub::LocationUrl(self_ip, self_port, "loop")));
        }
        const std::string channel = morv_stub::HeaderValue(req, "Channel");
        // Besides catching client mistakes, this ensures a body of at least one byte, on which the
        // cut further down relies.
        if (req.method != "POST" || req.target != expected_path || req.body.empty() ||
            (channel != "http-udef" && channel != "http-json")) {
            violations->Add("gateway got a malformed payload request: " + raw.substr(0, 120));
            return Reply(morv_stub::HttpResponse(400, ""));
        }
        const std::string echo = morv_stub::HttpResponse(200, req.body);
        const int pick = rnd->Between(0, 99);
        if (pick < 55) {
            injected->Add("gateway echo");
            return Reply(echo, rnd->Between(0, 3));
        }
        if (pick < 60) {
            injected->Add("gateway echo in pieces");
            return Chunked(echo, rnd);
        }
        if (pick < 64) {
            injected->Add("gateway delay");
            return Reply(echo, rnd->Between(50, 300));
        }
        if (pick < 67) {
            injected->Add("gateway reset before answer");
            return morv_stub::MakeReset();
        }
        if (pick < 70) {
            injected->Add("gateway close before answer");
            return morv_stub::MakeClose();
        }
        if (pick < 73) {
            injected->Add("gateway close mid-body");
            // Takes between one byte and the whole body off the end: a 10-byte body loses 1 to 10
            // bytes, while the head stays complete.
            return Reply(echo.substr(0, echo.size() - static_cast<size_t>(rnd->Between(
                                                          1, static_cast<int>(req.body.size())))));
        }
        if (pick < 76) {
            injected->Add("gateway Content-Length too short");
            return Reply(Reply200(req.body, rnd->Between(1, static_cast<int>(req.body.size()))));
        }
        if (pick < 79) {
            injected->Add("gateway 404");
            return Reply(morv_stub::HttpResponse(404, ""));
        }
        // A successful status without payload, so the client cannot judge the exchange by the
        // status alone.
        if (pick < 82) {
            injected->Add("gateway empty answer");
            return Reply(morv_stub::HttpResponse(200, ""));
        }
        if (pick < 85) {
            injected->Add("gateway garbage");
            return Reply("garbage\n\n");
        }
        if (pick < 89) {
            injected->Add("gateway redirect to the other gateway");
            // The target has already passed the path test here. If the sibling runs this handler
            // too, a client that follows with another method or without the body is recorded there
            // as a violation.
            return Reply(morv_stub::HttpRedirect(
                rnd->Between(0, 1) == 0 ? 301 : 302,
                morv_stub::LocationUrl(other_ip, other_port, WithoutSlash(req.target))));
        }
        if (pick < 91) {
            injected->Add("gateway redirect loop");
            return Reply(
                morv_stub::HttpRedirect(302, morv_stub::LocationUrl(self_ip, self_port, "loop")));
        }
        if (pick < 94) {
            injected->Add("gateway redirect to the reset peer");
            return Reply(morv_stub::HttpRedirect(
                302, morv_stub::LocationUrl(ends.reset_ip, ends.reset_port,
                                            rnd->Between(0, 1) == 0 ? "head" : "body")));
        }
        if (pick < 97) {
            injected->Add("gateway redirect to a refused address");
            return Reply(morv_stub::HttpRedirect(
                302, morv_stub::LocationUrl(ends.refused_ip, ends.refused_port, "x")));
        }
        // Takes the remaining numbers, 97 to 99.
        injected->Add("gateway hold");
        return morv_stub::MakeHold();
    };
}

}  // namespace soak
