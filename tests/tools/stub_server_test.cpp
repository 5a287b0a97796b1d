// The stub servers' own behaviour that the library's tests rely on: the bytes
// recorded, how answers reach the wire, resets, held and pending connections,
// and GSLB answers the library's JSON and Base64 code accept.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json_text.h"
#include "stub_server/stub_server.h"

namespace morv_stub {
namespace {

// A blocking loopback client whose reads give up after 5 s, so a fault in
// the stub fails a test instead of hanging it.
class Client {
  public:
    // Stores the socket before connecting, so the destructor closes it even when the connect
    // fails. Call it once per Client, since a second call would replace m_fd without closing the
    // first socket.
    bool Connect(const std::string& ip, uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // After 5 s without data recv fails with EAGAIN, which RecvOnce returns as -1, just like a
        // reset; m_errno tells the two apart.
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    // The connection lasts as long as the object, which is why tests put a Client in its own block
    // when the next one should start after it has closed.
    ~Client() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool Send(const std::string& s) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. A partial send counts as a failure.
        return send(m_fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // One recv: >0 bytes, 0 EOF, -1 error (errno kept in m_errno).
    ssize_t RecvOnce(std::string* out) {
        char buf[4096];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        // Saved at once, before another call can overwrite errno, and set to 0 on data or EOF, so
        // it describes the latest recv only.
        m_errno = n < 0 ? errno : 0;
        if (n > 0) {
            out->append(buf, size_t(n));
        }
        return n;
    }
    // Everything until EOF; false on an error (a reset) first.
    bool RecvAll(std::string* out) {
        // Adds to what *out already holds and keeps the bytes that came before an error, so a
        // caller can read the first part with RecvOnce and the rest here.
        for (;;) {
            ssize_t n = RecvOnce(out);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return false;
            }
        }
    }
    // True when nothing (no byte, no EOF) arrives within ms.
    bool Quiet(int ms) {
        // poll returns 0 only when the time runs out. Data, EOF and a reset all make the socket
        // ready, so true also means that the connection is still open.
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    int m_fd = -1;
    int m_errno = 0;
};

const char kIp[] = "127.0.0.1";

// The blank line ends the head, and one more CR LF follows it. Tests that hold back the last two
// bytes therefore still send a complete request.
std::string Get(const std::string& target) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: gslb.morv.test\r\nConnection: close\r\n"
           "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n\r\n";
}

// Content-Length counts the body alone. The CR LF after it lies outside the body, and ParseRequest
// reports it separately as the trailer.
std::string Post(const std::string& body) {
    return "POST /svc/2/name HTTP/1.1\r\nHost: agw.morv.test\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nContent-Type: application/octet-stream\r\nConnection: keep-alive\r\n\r\n" + body +
           "\r\n";
}

// The count includes the two dot entries and the descriptor opendir itself uses. These are the
// same on every call, so only the difference between two counts means something.
int OpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

TEST(StubServerTest, RecordsExactBytesAndAnswersInPushOrderThenDefault) {
    StubServer s;
    ASSERT_TRUE(s.Start(kIp, 0));
    ASSERT_NE(s.Port(), 0);
    s.Push(MakeReply(HttpResponse(200, "one")));
    s.SetDefault(MakeReply(HttpResponse(200, "dflt")));

    // The POST arrives in three writes; the record is the bytes as sent,
    // body and final CR LF included.
    const std::string post = Post(std::string("a\0b\r\n\r\nc", 8));
    std::string answer;
    {
        Client c;
        ASSERT_TRUE(c.Connect(kIp, s.Port()));
        ASSERT_TRUE(c.Send(post.substr(0, 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The request is cut after its first 10 bytes, in the middle of the path, and before its
        // last 2, the final CR LF. The middle piece is therefore size - 12 bytes long. The pauses
        // let the server read each piece by itself.
        ASSERT_TRUE(c.Send(post.substr(10, post.size() - 12)));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(c.Send(post.substr(post.size() - 2)));
        ASSERT_TRUE(c.RecvAll(&answer));
    }
    EXPECT_EQ(answer, HttpResponse(200, "one"));
    // The pushed reply was used up by the first connection, so both of these get the default,
    // which is not consumed by use.
    for (const std::string& want : {std::string("dflt"), std::string("dflt")}) {
        Client c;
        ASSERT_TRUE(c.Connect(kIp, s.Port()));
        ASSERT_TRUE(c.Send(Get("/x")));
        std::string got;
        ASSERT_TRUE(c.RecvAll(&got));
        EXPECT_EQ(got, HttpResponse(200, want));
    }
    ASSERT_TRUE(s.WaitForRequests(3, 5000));
    std::vector<std::string> reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0], post);
    EXPECT_EQ(reqs[1], Get("/x"));

    ParsedRequest pr;
    ASSERT_TRUE(ParseRequest(reqs[0], &pr));
    EXPECT_EQ(pr.method, "POST");
    EXPECT_EQ(pr.path, "/svc/2/name");
    // The explicit length 8 keeps the NUL byte, which would otherwise end the literal after "a".
    // The body also holds a blank line, which must not be taken for the end of the head.
    EXPECT_EQ(pr.body, std::string("a\0b\r\n\r\nc", 8));
    EXPECT_EQ(pr.trailer, "\r\n");
    EXPECT_EQ(HeaderValue(pr, "content-type"), "application/octet-stream");
    EXPECT_FALSE(s.WaitForRequests(4, 50));

    // A bound on the kept bytes drops the oldest; the count stays whole.
    s.KeepRequests(1);
    EXPECT_EQ(s.Requests(), std::vector<std::string>{Get("/x")});
    EXPECT_EQ(s.RequestCount(), 3u);
    // Passes with a bound of 0 because it goes by the full count of 3, not by the one request
    // still kept.
    EXPECT_TRUE(s.WaitForRequests(3, 0));
}

TEST(StubServerTest, HandlerSeesTheRequestAndInitialDefaultIs404) {
    StubServer s;
    ASSERT_TRUE(s.Start("::1", 0));  // IPv6 too
    // Sends one request over IPv6, which Client doesn't do, and returns everything up to EOF, an
    // error or the 5 s limit. A failed connect gives an empty string, which matches none of the
    // answers expected below.
    auto ask = [&](const std::string& req) {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(s.Port());
        inet_pton(AF_INET6, "::1", &sa.sin6_addr);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string got;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
                got.append(buf, size_t(n));
            }
        }
        close(fd);
        return got;
    };
    EXPECT_EQ(ask(Get("/a")), HttpResponse(404, ""));
    s.SetHandler(GatewayEchoHandler());
    EXPECT_EQ(ask(Post("payload")), HttpResponse(200, "payload"));
    // A null handler removes the previous one, so the stub falls back to its default, still the
    // initial 404.
    s.SetHandler(nullptr);
    EXPECT_EQ(ask(Get("/b")), HttpResponse(404, ""));
}

TEST(StubServerTest, DelayedChunkedReplyArrivesInItsPieces) {
    StubServer s;
    ASSERT_TRUE(s.Start(kIp, 0));
    Action a = MakeReply(HttpResponse(200, "0123456789"));
    // The first piece is 5 bytes long and the rest follows as one piece after the gap, so the
    // client sees "HTTP/" and, 300 ms later, everything else.
    a.chunks = {5};
    a.chunk_gap_ms = 300;
    a.delay_ms = 300;
    s.Push(a);
    Client c;
    ASSERT_TRUE(c.Connect(kIp, s.Port()));
    ASSERT_TRUE(c.Send(Get("/")));
    // Waits until the request is recorded, so the 100 ms of silence checked next fall within the
    // 300 ms delay.
    ASSERT_TRUE(s.WaitForRequests(1, 5000));
    EXPECT_TRUE(c.Quiet(100));  // still in its delay
    std::string got;
    ASSERT_GT(c.RecvOnce(&got), 0);
    EXPECT_EQ(got, a.response.substr(0, 5));
    ASSERT_TRUE(c.RecvAll(&got));
    EXPECT_EQ(got, a.response);
}

// The final CR LF coming late must not turn the close into a reset that
// could destroy the answer.
TEST(StubServerTest, CloseAfterAnswerIsCleanEvenWhenTheFinalCrLfComesLate) {
    StubServer s;
    ASSERT_TRUE(s.Start(kIp, 0));
    s.SetDefault(MakeReply(HttpResponse(200, "ok")));
    Client c;
    ASSERT_TRUE(c.Connect(kIp, s.Port()));
    std::string req = Get("/");
    // Leaves out the last two bytes. The head is already complete without them, so the stub
    // answers before they arrive.
    ASSERT_TRUE(c.Send(req.substr(0, req.size() - 2)));
    std::string got;
    // Reads just up to the answer's length instead of to EOF, so the late bytes go out before the
    // client has seen how the connection ends.
    while (got.size() < HttpResponse(200, "ok").size() && c.RecvOnce(&got) > 0) {
    }
    // In TCP, bytes that reach a socket already closed, or lie unread in it when it closes, cause
    // a reset, and a reset can discard an answer still under way. The stub has to take these two
    // bytes in for RecvAll to end with EOF.
    ASSERT_TRUE(c.Send("\r\n"));
    EXPECT_TRUE(c.RecvAll(&got)) << "errno " << c.m_errno;
    EXPECT_EQ(got, HttpResponse(200, "ok"));
}

TEST(StubServerTest, CloseResetAndTruncatedReplyAreSeenAsSuch) {
    StubServer s;
    ASSERT_TRUE(s.Start(kIp, 0));
    s.Push(MakeClose());
    s.Push(MakeReset());
    // The actions are used in push order, one per connection. This one promises 10 bytes and sends
    // 4, then closes normally. Client doesn't interpret Content-Length, so it sees a plain EOF
    // after the short body.
    s.Push(MakeReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"));
    std::string got;
    {
        Client c;
        ASSERT_TRUE(c.Connect(kIp, s.Port()));
        ASSERT_TRUE(c.Send(Get("/")));
        EXPECT_TRUE(c.RecvAll(&got));
        EXPECT_EQ(got, "");
    }
    {
        Client c;
        ASSERT_TRUE(c.Connect(kIp, s.Port()));
        ASSERT_TRUE(c.Send(Get("/")));
        // A reset makes RecvAll return false with ECONNRESET, where the plain close above gave
        // true. Neither adds a byte, so the shared string is still empty when the third block
        // compares it.
        EXPECT_FALSE(c.RecvAll(&got));
        EXPECT_EQ(c.m_errno, ECONNRESET);
    }
    {
        Client c;
        ASSERT_TRUE(c.Connect(kIp, s.Port()));
        ASSERT_TRUE(c.Send(Get("/")));
        EXPECT_TRUE(c.RecvAll(&got));
        EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    }
}

TEST(StubServerTest, HoldAndKeepOpenLastUntilTheClientOrStop) {
    const int fds_before = OpenFds();
    // Held by pointer so that the server can be destroyed before the descriptors are counted at
    // the end, while both clients are still open.
    auto s = std::make_unique<StubServer>();
    ASSERT_TRUE(s->Start(kIp, 0));
    s->Push(MakeHold());
    Action kept = MakeReply(HttpResponse(200, "k"));
    kept.keep_open = true;
    s->Push(kept);

    Client held, open;
    ASSERT_TRUE(held.Connect(kIp, s->Port()));
    ASSERT_TRUE(held.Send(Get("/held")));
    // Makes sure the held connection has taken the first action before the other client connects;
    // otherwise the two could swap actions and records.
    ASSERT_TRUE(s->WaitForRequests(1, 5000));
    ASSERT_TRUE(open.Connect(kIp, s->Port()));
    ASSERT_TRUE(open.Send(Get("/open")));
    std::string got;
    // Stops at the answer's length, because a kept-open connection gives no EOF and a read to the
    // end would run into the 5 s limit.
    while (got.size() < kept.response.size() && open.RecvOnce(&got) > 0) {
    }
    EXPECT_EQ(got, kept.response);
    EXPECT_TRUE(held.Quiet(300));
    EXPECT_TRUE(open.Quiet(100));

    // Bytes sent later on a kept-open connection join its record.
    ASSERT_TRUE(open.Send("more"));
    // Polls for up to 100 times 20 ms, about 2 s, since the request count doesn't change when
    // bytes join an existing record.
    for (int i = 0; i < 100 && s->Requests()[1] != Get("/open") + "more"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(s->Requests()[1], Get("/open") + "more");
    EXPECT_EQ(s->ConnectionCount(), 2u);

    // Stop ends both connections and every thread; nothing is left open.
    s->Stop();
    std::string rest;
    // The results are ignored on purpose: an EOF and a reset both count as ended, and only stray
    // bytes would be wrong.
    held.RecvAll(&rest);
    open.RecvAll(&rest);
    EXPECT_EQ(rest, "");
    s.reset();
    EXPECT_EQ(OpenFds(), fds_before + 2);  // the two client sockets
}

TEST(StubServerTest, StopIsPromptWithAClientMidRequestAndAfterARestart) {
    StubServer s;
    ASSERT_TRUE(s.Start(kIp, 0));
    Client c;
    ASSERT_TRUE(c.Connect(kIp, s.Port()));
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // head never ends
    // Stop should meet a connection that has already been accepted. The loop waits up to 1 s for
    // that and goes by the connection count, as a request without the end of its head is never
    // complete.
    for (int i = 0; i < 100 && s.ConnectionCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.Stop();
    EXPECT_EQ(s.Requests().size(), 1u);  // the partial request is kept
    std::string got;
    c.RecvAll(&got);
    EXPECT_EQ(got, "");
    ASSERT_TRUE(s.Start(kIp, 0));
    // A stopped server can be started again, and the second Stop finds nothing running and has to
    // return all the same.
    s.Stop();
    s.Stop();
}

TEST(StubServerTest, BlackholeConnectsStayPending) {
    BlackholeListener b;
    ASSERT_TRUE(b.Start(kIp, 0));
    // The second round shows that the first pending connect didn't change how the listener
    // behaves.
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(b.Port());
        inet_pton(AF_INET, kIp, &sa.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), -1);
        EXPECT_EQ(errno, EINPROGRESS);
        // A nonblocking connect makes the socket writable once it completes or fails, so a timeout
        // of poll after 300 ms means that it is still pending.
        pollfd p{fd, POLLOUT, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "connect " << i << " completed";
        close(fd);
    }
    b.Stop();
}

// ---- GSLB answers, checked with the library's own JSON and Base64 code ----

struct Decoded {
    Json::Value outer;
    Json::Value inner;
};

// Splits off the body, checks its length against Content-Length, parses the outer JSON and then
// the JSON inside its Base64 data field. Without that field inner stays null. The checks are
// EXPECT ones, because ASSERT can't be used in a function that returns a value.
Decoded DecodeAnswer(const std::string& response) {
    Decoded d;
    ParsedRequest unused;
    size_t body_at = response.find("\r\n\r\n");
    EXPECT_NE(body_at, std::string::npos);
    std::string body = response.substr(body_at + 4);
    EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(tarvik::JsonText::Parse(body, &d.outer)) << body;
    if (d.outer.isMember("data")) {
        std::string data = d.outer["data"].asString();
        // Decoded data is shorter than its Base64 text, so this size is enough, and the extra byte
        // keeps the buffer from being empty. Only the first len bytes are text.
        std::vector<unsigned char> buf(data.size() + 1);
        int len = 0;
        EXPECT_EQ(tarvik::Base64Decode(data.c_str(), buf.data(), &len), 0);
        std::string text(buf.begin(), buf.begin() + len);
        EXPECT_TRUE(tarvik::JsonText::Parse(text, &d.inner)) << text;
    }
    return d;
}

TEST(GslbBuildersTest, AnswersCarryTheHeaderAndBase64Data) {
    Decoded v1 = DecodeAnswer(GslbReplyV1("a.test", {"127.0.0.5", "::1"}, 7));
    EXPECT_EQ(v1.outer["header"]["version"].asUInt(), 1u);
    EXPECT_EQ(v1.outer["header"]["sequence"].asUInt(), 7u);
    EXPECT_EQ(v1.outer["header"]["command_id"].asInt(), 1);
    EXPECT_EQ(v1.outer["header"]["result"].asInt(), 0);
    EXPECT_EQ(v1.inner["host"].asString(), "a.test");
    ASSERT_EQ(v1.inner["ips"].size(), 2u);
    EXPECT_EQ(v1.inner["ips"][1].asString(), "::1");

    // In version 2 each entry of ips is an object with address, protocol and port, where version 1
    // has the bare address string.
    Decoded v2 = DecodeAnswer(GslbReplyV2("a.test", {{"127.0.0.5", "grpc-ssl", 8443}}));
    EXPECT_EQ(v2.outer["header"]["version"].asUInt(), 2u);
    EXPECT_EQ(v2.inner["ips"][0]["ip"].asString(), "127.0.0.5");
    EXPECT_EQ(v2.inner["ips"][0]["protocol"].asString(), "grpc-ssl");
    EXPECT_EQ(v2.inner["ips"][0]["port"].asUInt(), 8443u);

    // The second host has quotes in its name, which have to be escaped in the JSON, and no
    // addresses, which has to give an empty array and not null.
    Decoded multi = DecodeAnswer(
        GslbReplyMulti({{"a.test", {{"127.0.0.5", "http", 80}}}, {"b.\"q\".test", {}}}));
    ASSERT_EQ(multi.inner["dns"].size(), 2u);
    EXPECT_EQ(multi.inner["dns"][1]["host"].asString(), "b.\"q\".test");
    EXPECT_TRUE(multi.inner["dns"][1]["ips"].isArray());
    EXPECT_EQ(multi.inner["dns"][1]["ips"].size(), 0u);

    // A refusal keeps the header, with the result code in it, but leaves out the data field
    // altogether.
    Decoded refused = DecodeAnswer(GslbReplyResult(-4, 2, 9));
    EXPECT_EQ(refused.outer["header"]["result"].asInt(), -4);
    EXPECT_FALSE(refused.outer.isMember("data"));

    Json::Value v;
    std::string garbage = GslbReplyGarbage();
    EXPECT_FALSE(tarvik::JsonText::Parse(garbage.substr(garbage.find("\r\n\r\n") + 4), &v));
}

TEST(GslbBuildersTest, Base64RoundTripsEveryLength) {
    std::string bytes;
    // Round n tests n bytes, from none up to 69, so each remainder modulo 3 and with it each form
    // of padding comes up many times. The values n * 37 soon go past 127 (4 * 37 = 148), so bytes
    // with the high bit set are covered too.
    for (int n = 0; n < 70; ++n) {
        std::string back;
        ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &back));
        EXPECT_EQ(back, bytes);
        bytes.push_back(char(n * 37));
    }
    std::string out;
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    // In order: a length that isn't a multiple of 4, padding in the middle, a character outside
    // the alphabet, and padding at the start.
    for (const char* bad : {"YWI", "Y=I=", "YW!=", "=AAA"}) {
        EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
    }
}

// A POST pack written the way the library writes it (styled JSON).
std::string StyledPack(const std::vector<std::string>& hosts, uint32_t seq) {
    Json::Value inner(Json::objectValue);
    inner["command_id"] = 1;
    for (const auto& h : hosts) {
        inner["hosts"].append(h);
    }
    Json::Value outer(Json::objectValue);
    outer["header"]["version"] = 2u;
    outer["header"]["client_version"] = "1.17.101";
    outer["header"]["channel"] = "chan";
    outer["header"]["sequence"] = seq;
    // The inner object is written as text and Base64-encoded into the outer one, so a reader has
    // to undo two layers. The sequence stays in the outer header, outside the encoded part.
    outer["data"] = Base64Encode(tarvik::JsonText::Styled(inner));
    std::string body = tarvik::JsonText::Styled(outer);
    return "POST / HTTP/1.1\r\nHost: gslb.morv.test\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" + body +
           "\r\n";
}

TEST(GslbBuildersTest, DecodesRecordedQueries) {
    GslbQuery q;
    // The escaped %26 has to become "&" only after the query is split, or the channel would end at
    // "c". In the same way %20 gives the host a space.
    ASSERT_TRUE(DecodeGslbQuery(
        Get("/nubra/hostquery?version=2&seq=5&client_version=1.0&channel=c%26d&host=a%20b.test"),
        &q));
    EXPECT_FALSE(q.is_post);
    EXPECT_EQ(q.version, 2u);
    EXPECT_EQ(q.sequence, 5u);
    EXPECT_EQ(q.channel, "c&d");
    EXPECT_EQ(q.host_header, "gslb.morv.test");
    EXPECT_EQ(q.hosts, std::vector<std::string>{"a b.test"});

    // Reuses q from the GET above, so the decoder has to replace its fields: a host left over from
    // before would show up in the list.
    ASSERT_TRUE(DecodeGslbQuery(StyledPack({"a.test", "b.test"}, 3), &q));
    EXPECT_TRUE(q.is_post);
    EXPECT_EQ(q.version, 2u);
    EXPECT_EQ(q.sequence, 3u);
    EXPECT_EQ(q.client_version, "1.17.101");
    EXPECT_EQ(q.command_id, 1);
    EXPECT_EQ(q.hosts, (std::vector<std::string>{"a.test", "b.test"}));
    // The inner text is kept exactly as it was sent, with the styled writer's indentation and
    // final newline, so a test can compare the bytes the library wrote.
    EXPECT_EQ(q.inner_json,
              "{\n   \"command_id\" : 1,\n   \"hosts\" : [ \"a.test\", \"b.test\" ]\n}\n");

    // Another path, a POST whose body isn't a pack, and a GET that breaks off before its query are
    // all turned down.
    for (const std::string& not_gslb :
         {Get("/other"), Post("x"), std::string("GET /nubra/hostquery")}) {
        EXPECT_FALSE(DecodeGslbQuery(not_gslb, &q)) << not_gslb;
    }
}

TEST(GslbBuildersTest, TableAnswersByVersionAndForm) {
    // A GET asks for one host and gets that object itself. A POST gets a dns list in the order of
    // the request, b.test before a.test, with the unknown zz.test left out and the result still 0.
    // Only when no host is known does the result become -2.
    GslbTable table{{"a.test", {{"127.0.0.5", "http", 8080}}}, {"b.test", {{"::1", "any", 0}}}};
    struct Case {
        std::string request;
        uint32_t version;
        int result;
        std::string inner;
    } cases[] = {
        {Get("/nubra/hostquery?version=1&seq=4&client_version=v&channel=c&host=a.test"), 1, 0,
         R"({"host":"a.test","ips":["127.0.0.5"]})"},
        {Get("/nubra/hostquery?version=2&seq=4&client_version=v&channel=c&host=a.test"), 2, 0,
         R"({"host":"a.test","ips":[{"ip":"127.0.0.5","port":8080,"protocol":"http"}]})"},
        {Get("/nubra/hostquery?version=1&seq=4&client_version=v&channel=c&host=zz.test"), 1, -2,
         ""},
        {StyledPack({"b.test", "zz.test", "a.test"}, 4), 2, 0,
         R"({"dns":[{"host":"b.test","ips":[{"ip":"::1","port":0,"protocol":"any"}]},)"
         R"({"host":"a.test","ips":[{"ip":"127.0.0.5","port":8080,"protocol":"http"}]}]})"},
        {StyledPack({"zz.test", "yy.test"}, 4), 2, -2, ""},
    };
    for (const Case& c : cases) {
        Action a = GslbAnswer(table, c.request);
        ASSERT_EQ(a.kind, Action::E_REPLY);
        Decoded d = DecodeAnswer(a.response);
        EXPECT_EQ(d.outer["header"]["version"].asUInt(), c.version) << c.request;
        EXPECT_EQ(d.outer["header"]["sequence"].asUInt(), 4u);
        EXPECT_EQ(d.outer["header"]["result"].asInt(), c.result) << c.request;
        // An empty inner marks the rows answered with -2, for which no data is decoded.
        if (!c.inner.empty()) {
            std::string data;
            ASSERT_TRUE(Base64Decode(d.outer["data"].asString(), &data));
            // Compares the text and not parsed values, so the order of the keys and the absence of
            // spaces are checked as well.
            EXPECT_EQ(data, c.inner);
        }
    }
    // A request that isn't a GSLB query is answered with a plain 404 and no JSON.
    EXPECT_EQ(GslbAnswer(table, Post("x")).response, HttpResponse(404, ""));
}

TEST(HttpTextTest, RedirectAndLocation) {
    // The path is given without its leading slash, which LocationUrl adds.
    EXPECT_EQ(HttpRedirect(302, LocationUrl("127.0.0.91", 8090, "svc/2/name")),
              "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: "
              "http://127.0.0.91:8090/svc/2/name\r\n\r\n");
    // An IPv6 address is put in brackets so that its colons can't be mistaken for the one before
    // the port. Port 80 is written out too, and an empty path becomes "/".
    EXPECT_EQ(LocationUrl("::1", 80, ""), "http://[::1]:80/");
}

}  // namespace
}  // namespace morv_stub
