/*
 * Runs a scripted TCP server that reads one HTTP request per connection, acts on it as told and
 * keeps its bytes for inspection; a second listener leaves clients waiting in connect. Start
 * launches an accept thread, which gives each connection a thread of its own. That thread goes
 * through ReadRequest, Choose, Publish and then the chosen action. Queued actions, handler,
 * records and counters are shared under one mutex. Stop writes to a pipe that the threads poll
 * along with their sockets, and joins them before closing the descriptors they use.
 */
#include "stub_server/stub_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace morv_stub {

namespace {

using Clock = std::chrono::steady_clock;

// How long the client may take with the final CR LF after its body.
constexpr int kTrailerWaitMs = 200;
// How long a closing connection drains what the client still sends.
constexpr int kDrainMs = 2000;
// A request larger than this is taken as complete: the stub never grows without bound.
constexpr size_t kMaxRequestBytes = 64u << 20;

// Takes numeric addresses, with or without brackets, and no host names, since inet_pton does no
// lookup. IPv4 is tried first; the family that fits is left in ss for the caller to open a socket
// with.
bool ParseAddress(const std::string& ip_text, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
    std::string ip = ip_text;
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
        ip = ip.substr(1, ip.size() - 2);
    }
    // Clears the fields not set below, such as the IPv6 scope and flow label, which bind would
    // otherwise read as stray stack bytes.
    std::memset(ss, 0, sizeof(*ss));
    auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Asks the kernel for the port, which is the way to learn it after binding to port 0. A result of
// 0 means the query failed.
uint16_t BoundPort(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return 0;
    }
    if (ss.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A bound socket of the address's family; -1 on failure.
int BoundSocket(const std::string& ip, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
    if (!ParseAddress(ip, port, ss, len)) {
        return -1;
    }
    int fd = socket(ss->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ss->ss_family == AF_INET6) {
        // Keeps an IPv6 wildcard socket off the IPv4 side, so that both families can be bound to
        // the same port.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(ss), *len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Lower-case search for the Content-Length of a request head.
size_t ContentLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t pos = 0;
    while ((pos = lower.find("content-length", pos)) != std::string::npos) {
        // The name counts just at the start of a line: X-Content-Length: 9 is passed over, and so
        // is the word inside another header's value.
        bool line_start = pos == 0 || lower[pos - 1] == '\n';
        size_t p = pos + 14;
        // Moves past this match (the name has 14 characters) before the checks, so that each
        // continue searches on instead of finding the same place again.
        pos = p;
        if (!line_start) {
            continue;
        }
        while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) {
            ++p;
        }
        if (p >= lower.size() || lower[p] != ':') {
            continue;
        }
        ++p;
        while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) {
            ++p;
        }
        size_t n = 0;
        // Stopping once n reaches the limit keeps a long row of digits from overflowing; the last
        // step can overshoot, hence the min below.
        while (p < lower.size() && lower[p] >= '0' && lower[p] <= '9' && n < kMaxRequestBytes) {
            n = n * 10 + static_cast<size_t>(lower[p] - '0');
            ++p;
        }
        return std::min(n, kMaxRequestBytes);
    }
    // A head without the field is taken to have no body, so the request ends with its blank line.
    return 0;
}

// Index one past the blank line that ends the head, or npos.
size_t HeadEnd(const std::string& buf) {
    size_t crlf = buf.find("\r\n\r\n");
    size_t lf = buf.find("\n\n");
    size_t a = crlf == std::string::npos ? std::string::npos : crlf + 4;
    size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
    // npos is the largest size_t, so min picks the earlier of the two endings, or npos when
    // neither is there.
    return std::min(a, b);
}

}  // namespace

// This and the makers below fill in what their kind uses. Chunks, gap and keep_open stay at
// Action's initial values, for the caller to set on the result.
Action MakeReply(const std::string& response, int delay_ms) {
    Action a;
    a.kind = Action::E_REPLY;
    a.response = response;
    a.delay_ms = delay_ms;
    return a;
}

Action MakeClose(int delay_ms) {
    Action a;
    a.kind = Action::E_CLOSE;
    a.delay_ms = delay_ms;
    return a;
}

Action MakeReset(int delay_ms) {
    Action a;
    a.kind = Action::E_RESET;
    a.delay_ms = delay_ms;
    return a;
}

Action MakeHold() {
    Action a;
    a.kind = Action::E_HOLD;
    return a;
}

// ---- StubServer ---------------------------------------------------------

struct StubServer::Impl {
    // The connection's thread keeps a pointer to its entry, so the entry must stay in place until
    // the thread is joined. done tells ReapDone that the join will not wait for a client.
    struct Conn {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::deque<Action> pushed;
    Action fallback = MakeReply(HttpResponse(404, ""));
    // Shared so that Choose can hold on to the handler it is calling while SetHandler puts another
    // in its place.
    std::shared_ptr<Handler> handler;
    std::mutex handler_mutex;  // one handler call at a time
    // The most recent requests; `dropped` older ones were let go, so the
    // request with number i sits at records[i - dropped].
    std::deque<std::string> records;
    size_t dropped = 0;
    // No limit until KeepRequests sets one.
    size_t keep = SIZE_MAX;
    size_t connections = 0;

    // Owned by Start/Stop (the caller's thread) and the accept thread.
    int listen_fd = -1;
    // Stop writes one byte and nobody reads it. The read end therefore stays readable, and one
    // write wakes each thread that polls it, now or later.
    int stop_pipe[2] = {-1, -1};
    std::atomic<uint16_t> port{0};
    std::thread accept_thread;
    std::list<Conn> conns;  // touched only by the accept thread while it runs

    bool Stopping() const {
        pollfd p{stop_pipe[0], POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    // Waits for `events` on fd or the stop signal. 1: ready, 0: timed out,
    // -1: stopping.
    int WaitFd(int fd, short events, int timeout_ms) const {
        pollfd p[2] = {{stop_pipe[0], POLLIN, 0}, {fd, events, 0}};
        for (;;) {
            int r = poll(p, 2, timeout_ms);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            // The pipe is checked first, so stopping wins when the socket is ready too. A poll
            // that fails for another reason also counts as stopping, which ends the caller's loop.
            if (r < 0 || (p[0].revents & POLLIN) != 0) {
                return -1;
            }
            return r == 0 ? 0 : 1;
        }
    }

    // Sleeps unless stopped first; false when stopping.
    bool Sleep(int ms) const {
        if (ms <= 0) {
            return !Stopping();
        }
        pollfd p{stop_pipe[0], POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        // Just a plain timeout means the full wait has passed; a readable pipe or a failed poll
        // ends the sleep with false.
        return r == 0;
    }

    static int RemainingMs(Clock::time_point deadline) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Clamped because poll takes a negative timeout as waiting forever, which a passed
        // deadline would otherwise cause.
        return left < 0 ? 0 : static_cast<int>(left);
    }

    // Reads what is there without blocking. >0 bytes read, 0 peer closed,
    // -1 nothing now, -2 error.
    static long ReadSome(int fd, std::string* out) {
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
            return n;
        }
        if (n == 0) {
            return 0;
        }
        // An interrupted call counts as nothing now: the callers that wait for data go back to
        // polling and try again.
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
    }

    // Serve runs an action after E_COMPLETE alone; with the other two it records whatever arrived
    // and ends.
    enum ReadOutcome { E_COMPLETE, E_PEER_GONE, E_STOPPED };

    // Appends to buf until the head and the announced body are in. need stays npos until the blank
    // line is found, so the head is searched for again after each read.
    ReadOutcome ReadRequest(int fd, std::string* buf) const {
        size_t need = std::string::npos;
        for (;;) {
            if (need == std::string::npos) {
                size_t end = HeadEnd(*buf);
                if (end != std::string::npos) {
                    // For "POST / HTTP/1.1" and "Content-Length: 5" with CR LF endings the head
                    // takes 38 bytes, so need is 43 and the wait below hopes for 45.
                    need = end + ContentLength(buf->substr(0, end));
                }
            }
            if ((need != std::string::npos && buf->size() >= need) ||
                buf->size() >= kMaxRequestBytes) {
                break;
            }
            if (WaitFd(fd, POLLIN, -1) < 0) {
                // Keep what the client sent before the stop, even if this
                // thread had not got to read it yet.
                while (ReadSome(fd, buf) > 0) {
                }
                return E_STOPPED;
            }
            long n = ReadSome(fd, buf);
            if (n == 0 || n == -2) {
                return E_PEER_GONE;
            }
        }
        // The client's final CR LF, if it comes soon.
        auto deadline = Clock::now() + std::chrono::milliseconds(kTrailerWaitMs);
        while (need != std::string::npos && buf->size() < need + 2) {
            int r = WaitFd(fd, POLLIN, RemainingMs(deadline));
            if (r < 0) {
                return E_STOPPED;
            }
            if (r == 0) {
                break;
            }
            long n = ReadSome(fd, buf);
            if (n == 0 || n == -2) {
                break;  // the request itself is whole; the action still runs
            }
        }
        return E_COMPLETE;
    }

    // Counts the records already dropped, so request numbers and waits do not shift when Trim
    // runs.
    size_t Total() const { return dropped + records.size(); }

    // Drops the oldest records beyond the bound; the caller holds `mutex`.
    void Trim() {
        while (records.size() > keep) {
            records.pop_front();
            ++dropped;
        }
    }

    // Stores the request, wakes WaitForRequests and returns the request's number for AppendTo.
    // With a keep of 0 the record is gone at once, but its number still counts.
    size_t Publish(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(bytes);
        const size_t number = Total() - 1;
        Trim();
        cv.notify_all();
        return number;
    }

    void AppendTo(size_t number, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        // The record may have been trimmed since Publish. With dropped at 3, number 5 is
        // records[2], while number 2 no longer exists and its bytes are discarded.
        if (number >= dropped) {
            records[number - dropped] += bytes;
        }
    }

    // Queued actions come first, one per request in the order pushed, then the handler, then the
    // fallback.
    Action Choose(const std::string& request) {
        std::shared_ptr<Handler> h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!pushed.empty()) {
                Action a = pushed.front();
                pushed.pop_front();
                return a;
            }
            if (!handler) {
                return fallback;
            }
            h = handler;
        }
        // The handler is called without holding `mutex`, so it can use methods such as Push or
        // Requests without deadlock. A slow handler holds up the other connections that need it,
        // but not the recording.
        std::lock_guard<std::mutex> lock(handler_mutex);
        return (*h)(request);
    }

    // The socket does not block, so a full send buffer means waiting for POLLOUT, for as long as
    // the client takes or until the stop. False means the connection is lost or the server is
    // stopping.
    bool SendAll(int fd, const char* data, size_t len) const {
        while (len > 0) {
            // MSG_NOSIGNAL turns writing to a closed connection into an error return; by default
            // SIGPIPE would end the process.
            ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                len -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (WaitFd(fd, POLLOUT, -1) < 0) {
                    return false;
                }
                continue;
            }
            return false;
        }
        return true;
    }

    // Sends the response in the sizes listed in chunks and then whatever is left, with a gap
    // between pieces. Ten bytes with chunks {3, 4} go out as 3, 4 and 3 with two gaps. Sizes
    // beyond the end of the response are cut or ignored.
    bool SendReply(int fd, const Action& a) const {
        size_t off = 0;
        for (size_t i = 0; i < a.chunks.size() && off < a.response.size(); ++i) {
            size_t piece = std::min(a.chunks[i], a.response.size() - off);
            if (off > 0 && !Sleep(a.chunk_gap_ms)) {
                return false;
            }
            if (!SendAll(fd, a.response.data() + off, piece)) {
                return false;
            }
            off += piece;
        }
        if (off < a.response.size()) {
            if (off > 0 && !Sleep(a.chunk_gap_ms)) {
                return false;
            }
            return SendAll(fd, a.response.data() + off, a.response.size() - off);
        }
        return true;
    }

    // Records what the client sends until it closes, the stop signal, or
    // the deadline (none when bounded is false).
    void ReadUntilPeerCloses(int fd, size_t index, bool bounded) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
        for (;;) {
            int r = WaitFd(fd, POLLIN, bounded ? RemainingMs(deadline) : -1);
            if (r <= 0) {
                return;
            }
            std::string more;
            long n = ReadSome(fd, &more);
            // Stored before n is examined, so that the bytes are in the record before the next
            // wait.
            if (!more.empty()) {
                AppendTo(index, more);
            }
            if (n == 0 || n == -2) {
                return;
            }
        }
    }

    // Closing while unread bytes sit in the receive buffer would make the
    // kernel send a reset, which can destroy an answer the client has not
    // read yet. So: send our FIN first, then drain until the client closes.
    void LingeringClose(int fd, size_t index) {
        shutdown(fd, SHUT_WR);
        ReadUntilPeerCloses(fd, index, true);
    }

    // Handles one connection from first byte to last, without closing fd: the thread that calls it
    // does that on every path.
    void Serve(int fd) {
        std::string buf;
        ReadOutcome outcome = ReadRequest(fd, &buf);
        if (outcome != E_COMPLETE) {
            // A broken-off request is still recorded, but it takes no action from the queue. A
            // connection that sent nothing leaves no record.
            if (!buf.empty()) {
                Publish(buf);
            }
            return;
        }
        // The action is taken before the request is published: a client
        // that waits for this request and then connects again must find
        // the next action left for its own connection.
        Action a = Choose(buf);
        size_t index = Publish(buf);
        if (!Sleep(a.delay_ms)) {
            return;
        }
        switch (a.kind) {
            case Action::E_REPLY:
                if (!SendReply(fd, a)) {
                    return;
                }
                if (a.keep_open) {
                    ReadUntilPeerCloses(fd, index, false);
                } else {
                    LingeringClose(fd, index);
                }
                return;
            case Action::E_CLOSE:
                LingeringClose(fd, index);
                return;
            case Action::E_RESET: {
                // Linger switched on with a time of zero makes the close that follows send a reset
                // instead of an orderly end.
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                return;
            }
            case Action::E_HOLD:
                ReadUntilPeerCloses(fd, index, false);
                return;
        }
    }

    // Joins the finished threads, so that a long-running server does not pile up one entry per
    // past connection. Runs on the accept thread, which is what lets conns do without a lock.
    void ReapDone() {
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }

    void AcceptLoop() {
        for (;;) {
            // The timeout is there for ReapDone: finished threads are joined within about a second
            // even when no new client arrives.
            int r = WaitFd(listen_fd, POLLIN, 1000);
            if (r < 0) {
                break;
            }
            ReapDone();
            if (r == 0) {
                continue;
            }
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    Sleep(10);  // out of resources: do not spin
                }
                continue;
            }
            int one = 1;
            // Without this the kernel could hold back a small piece and join it with the next,
            // which would blur the chunks of SendReply.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++connections;
            }
            // The entry is made before the thread that points to it. A std::list keeps its
            // elements in place as others come and go, so the pointer stays good.
            conns.emplace_back();
            Conn* c = &conns.back();
            c->thread = std::thread([this, fd, c] {
                Serve(fd);
                close(fd);
                // Set last, because ReapDone may destroy the entry once it sees the flag and has
                // joined.
                c->done.store(true);
            });
        }
        // Waits for connections still being served; the stop pipe has ended their waits. When Stop
        // has joined the accept thread, no connection thread is left either.
        for (auto& c : conns) {
            c.thread.join();
        }
        conns.clear();
    }
};

StubServer::StubServer() : m_impl(new Impl) {}

// The threads use Impl through plain pointers and references, so they must be gone before it is.
StubServer::~StubServer() {
    Stop();
}

// False when already running, when the address is not numeric or when the system refuses the
// socket. After a failure nothing is left open and Start may be called again.
bool StubServer::Start(const std::string& ip, uint16_t port) {
    Impl& d = *m_impl;
    if (d.listen_fd >= 0) {
        return false;
    }
    sockaddr_storage ss;
    socklen_t len = 0;
    int fd = BoundSocket(ip, port, &ss, &len);
    if (fd < 0) {
        return false;
    }
    if (listen(fd, 128) != 0 || pipe2(d.stop_pipe, O_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    // A value of 0 or more marks the server as running. It is set before the thread starts, since
    // AcceptLoop reads it without a lock.
    d.listen_fd = fd;
    d.port.store(BoundPort(fd));
    d.accept_thread = std::thread([&d] { d.AcceptLoop(); });
    return true;
}

// Remains at the last bound port after Stop; 0 before the first successful Start.
uint16_t StubServer::Port() const {
    return m_impl->port.load();
}

// Does nothing when not running, so calling it twice is harmless. Records, queued actions and
// counters stay and can be read afterwards or carried into another Start.
void StubServer::Stop() {
    Impl& d = *m_impl;
    if (d.listen_fd < 0) {
        return;
    }
    char c = 1;
    while (write(d.stop_pipe[1], &c, 1) < 0 && errno == EINTR) {
    }
    // The join comes before the closes: a thread still polling a closed descriptor could meet an
    // unrelated file that was given the same number.
    d.accept_thread.join();
    close(d.listen_fd);
    close(d.stop_pipe[0]);
    close(d.stop_pipe[1]);
    d.listen_fd = -1;
    d.stop_pipe[0] = d.stop_pipe[1] = -1;
}

void StubServer::Push(const Action& a) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->pushed.push_back(a);
}

void StubServer::SetDefault(const Action& a) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->fallback = a;
}

// An empty function removes the handler, and requests fall to the default action again. A call
// already under way finishes with the old one.
void StubServer::SetHandler(Handler h) {
    std::shared_ptr<Handler> p;
    if (h) {
        p = std::make_shared<Handler>(std::move(h));
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->handler = std::move(p);
}

void StubServer::KeepRequests(size_t n) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->keep = n;
    // Applies the new limit at once to what is already stored, not just from the next request on.
    m_impl->Trim();
}

// Returns a copy, since connection threads may go on appending. Its first element is request
// number `dropped`, not 0, once old records have been let go.
std::vector<std::string> StubServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return std::vector<std::string>(m_impl->records.begin(), m_impl->records.end());
}

size_t StubServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->Total();
}

// n is a total since the object was made, not a number of new requests: after two requests,
// waiting for the next one takes n = 3. True at once if that many have come.
bool StubServer::WaitForRequests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return m_impl->Total() >= n; });
}

// Includes clients that connected and sent nothing, so it can be higher than RequestCount.
size_t StubServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->connections;
}

// ---- BlackholeListener --------------------------------------------------

BlackholeListener::BlackholeListener() = default;

BlackholeListener::~BlackholeListener() {
    Stop();
}

bool BlackholeListener::Start(const std::string& ip, uint16_t port) {
    if (m_listen_fd >= 0) {
        return false;
    }
    // ss keeps the address with the port asked for. The copy below needs the real one, because
    // with port 0 there would be nothing to connect to.
    sockaddr_storage ss;
    socklen_t len = 0;
    int fd = BoundSocket(ip, port, &ss, &len);
    if (fd < 0) {
        return false;
    }
    if (listen(fd, 0) != 0) {
        close(fd);
        return false;
    }
    m_port = BoundPort(fd);
    // Our own connection takes the one place of the queue; since nothing
    // accepts, every later SYN is dropped and its connect stays pending.
    sockaddr_storage peer = ss;
    if (peer.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(m_port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(m_port);
    }
    int filler = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This blocking connect returns although nobody accepts, since the kernel completes the
    // handshake for a place in the queue.
    if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&peer), len) != 0) {
        if (filler >= 0) {
            close(filler);
        }
        close(fd);
        return false;
    }
    // The members are set once both sockets are ready, so a Stop after a failed Start has nothing
    // to close.
    m_listen_fd = fd;
    m_filler_fd = filler;
    return true;
}

uint16_t BlackholeListener::Port() const {
    return m_port;
}

// Each descriptor is reset to -1 after its close, so a second call, or the destructor after Stop,
// does not close a number that has since been reused.
void BlackholeListener::Stop() {
    if (m_filler_fd >= 0) {
        close(m_filler_fd);
        m_filler_fd = -1;
    }
    if (m_listen_fd >= 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
    }
}

}  // namespace morv_stub
