// HttpClient against stub servers on loopback: the bytes it sends, how it
// reads answers that arrive in pieces or end early, redirects, time-outs and
// closing.
#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_helper.h"
#include "network/http_client.h"
#include "network/http_test_support.h"
#include "stub_server/stub_server.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

using morv_stub::Action;
using morv_stub::StubServer;
using namespace http_test;

// The 4 takes in the blank line itself, so the result is the index of the first body byte. The
// response needs a CRLF blank line: without one find gives npos and the sum wraps round to 3.
size_t HeadLength(const std::string& response) {
    return response.find("\r\n\r\n") + 4;
}

// A 200 whose head, blank line included, is exactly `head_length` bytes.
std::string ResponseWithHeadOf(size_t head_length) {
    // The fixed parts take 43 bytes here and 4 in the ending, so head_length must be at least 47;
    // anything smaller wraps the unsigned subtraction below. For 100 the padding is 53 characters.
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(head_length - start.size() - end.size(), 'p') + end + "ok";
}

// Gives the suite its name. Each test gets a fresh fixture object, and so its own loop thread,
// stub server and result list.
class HttpClientTest : public http_test::HttpClientFixture {};

// ---- Request bytes on the wire ----

TEST_F(HttpClientTest, SendsTheRequestByteForByte) {
    // The post flag picks Post or Get, independently of the method stored in the request record.
    struct Case {
        const char* name;
        bool post;
        HttpRequest request;
        std::string body;
        std::string expected;
    };
    // Keep-alive and one extra header: the extra line is expected after the fixed ones.
    HttpRequest gateway = MakeRequest("agw-host", "svc/2/name", true);
    gateway.headers["Channel"] = "http-udef";
    // Get sends a GET whatever the record's method says.
    HttpRequest says_post =
        MakeRequest("gslb.morv.test", "nubra/hostquery?version=1&host=a.b", false);
    says_post.method = HttpRequest::E_HTTP_REQUEST_METHOD_POST;
    // The expected texts end with one CRLF after the body that Content-Length leaves out: "12345"
    // counts as 5 and is followed by two more bytes. A GET carries the two content lines only when
    // it has a body, and an empty path is sent as "/".
    const std::vector<Case> cases = {
        {"gslb get", false, says_post, "",
         "GET /nubra/hostquery?version=1&host=a.b HTTP/1.1\r\nHost: gslb.morv.test\r\n"
         "Connection: close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n\r\n"},
        {"gateway post", true, gateway, "12345",
         "POST /svc/2/name HTTP/1.1\r\nHost: agw-host\r\nContent-Length: 5\r\n"
         "Content-Type: application/octet-stream\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/4.0\r\nAccept: */*\r\nChannel: http-udef\r\n\r\n12345\r\n"},
        {"get with a body", false, MakeRequest("h", "", false), "abc",
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
         "Content-Type: application/octet-stream\r\nConnection: close\r\n"
         "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\nabc\r\n"},
    };
    // The server's request log grows over the whole test, so case i finds its request at index i.
    // The results are cleared in each round instead, because OneResult insists on exactly one.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        m_results.Clear();
        m_server.Push(Reply(morv_stub::HttpResponse(200, "ok")));
        ASSERT_EQ(0, Start(c.post, "127.0.0.1", m_server.Port(), c.request, c.body)) << c.name;
        Result r = OneResult();
        EXPECT_EQ(0, r.err) << c.name;
        EXPECT_EQ(HttpClient::E_HTTP_STAGE_NONE, r.stage) << c.name;
        EXPECT_EQ("ok", r.body) << c.name;
        // Must be an ASSERT: without entry i in the log, the index below would run past the end.
        ASSERT_TRUE(m_server.WaitForRequests(i + 1, kWaitMs)) << c.name;
        EXPECT_EQ(c.expected, m_server.Requests()[i]) << c.name;
    }
}

// Fixed lines that would not fit their 1024-byte area are refused after the
// connect, and nothing is written.
TEST_F(HttpClientTest, OverlongRequestLineFailsAtSendStage) {
    // The path alone, at 1100 characters, is longer than the area, so the other fixed lines do not
    // matter. Start still returns 0, because the text is refused only once the connection is up;
    // the failure therefore comes through the callback.
    ASSERT_EQ(0, GetFromServer(MakeRequest("h", std::string(1100, 'p'), false)));
    Result r = OneResult();
    EXPECT_EQ(TARVIK_ERR_HTTP_SEND_EMPTY, r.err);
    EXPECT_EQ(HttpClient::E_HTTP_STAGE_SEND, r.stage);
    EXPECT_EQ(HttpClient::E_HTTP_CLIENT_SEND_FAILED, ClientStatus());
    OnLoop([this] { ReleaseClient(); });
    // One connection with no request shows the order: connect first, then build and refuse.
    EXPECT_EQ(1u, m_server.ConnectionCount());
    EXPECT_EQ(0u, m_server.RequestCount());
}

// ---- Reading the answer ----

TEST_F(HttpClientTest, ReadsAnswers) {
    // An expected stage of 0 goes with success. In the failing rows the body is empty, even where
    // part of it had already arrived.
    struct Case {
        const char* name;
        Action action;
        int err;
        int stage;
        std::string body;
    };
    const std::string hello = morv_stub::HttpResponse(200, "hello");
    // Bare LF line ends: HeadLength cannot measure this one, so its split point is searched for in
    // the table.
    const std::string lf_only = "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello";
    // Promises 10 body bytes; the rows add more or fewer to test both sides of the length.
    const std::string ten = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // Has no blank line at all, so only the bound on the head can end the reading while the
    // connection stays open.
    const std::string endless_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p');
    // Stage 4 rows fail on the answer itself. Stage 1 rows have a Location that can be split, but
    // whose address or port cannot be used for a new request.
    const int kStage4 = HttpClient::E_HTTP_STAGE_RECV;
    const int kStage1 = HttpClient::E_HTTP_STAGE_REDIRECT;
    // Where Reply's last argument is true the connection stays open, so the result has to come
    // from the bytes alone and not from the close. In the 3+3+6 row the last piece holds the 4
    // bytes still wanted and 2 extra, which are dropped. ParseHeader accepts a negative length and
    // a 404; it is the client that turns them into errors. The row one byte over the bound has a
    // complete head and is refused for its size only.
    const std::vector<Case> cases = {
        {"head and body in one piece", Reply(hello), 0, 0, "hello"},
        {"head split inside its blank line", Reply(hello, {HeadLength(hello) - 2}), 0, 0, "hello"},
        {"head split after its first byte", Reply(hello, {1, 3}), 0, 0, "hello"},
        {"lf-only head", Reply(lf_only), 0, 0, "hello"},
        {"lf-only head split inside its blank line", Reply(lf_only, {lf_only.find("\n\n") + 1}), 0,
         0, "hello"},
        {"body of 10 in 3+3+6, the rest dropped",
         Reply(ten + "abcdefghijKL", {ten.size() + 3, 3, 6}), 0, 0, "abcdefghij"},
        {"content-length 0 on an open connection",
         Reply(morv_stub::HttpResponse(200, ""), {}, true), 0, 0, ""},
        {"head exactly at the bound", Reply(ResponseWithHeadOf(HttpClient::kMaxHeadBytes)), 0, 0,
         "ok"},
        {"closed after 4 of 10 body bytes", Reply(ten + "abcd"), TARVIK_ERR_TCP_RECV_NO_DATA,
         kStage4, ""},
        {"closed without an answer", morv_stub::MakeClose(), TARVIK_ERR_TCP_RECV_NO_DATA, kStage4,
         ""},
        {"closed inside the head", Reply("HTTP/1.1 200 OK\r\nContent-"),
         TARVIK_ERR_TCP_RECV_NO_DATA, kStage4, ""},
        {"reset without an answer", morv_stub::MakeReset(), UV_ECONNRESET, kStage4, ""},
        {"404 then close", Reply(morv_stub::HttpResponse(404, "")),
         TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, kStage4, ""},
        {"204", Reply("HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n"),
         TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, kStage4, ""},
        {"307", Reply(morv_stub::HttpRedirect(307, "http://127.0.0.1:1/")),
         TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, kStage4, ""},
        {"200 without content-length", Reply("HTTP/1.1 200 OK\r\nServer: s\r\n\r\nhello"),
         TARVIK_ERR_HTTP_NO_CONTENT_LENGTH, kStage4, ""},
        {"negative content-length",
         Reply("HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", {}, true),
         TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, kStage4, ""},
        {"status line of two words", Reply("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"),
         TARVIK_ERR_HTTP_STATUS_LINE_INVALID, kStage4, ""},
        {"header line without colon", Reply("HTTP/1.1 200 OK\r\nbroken\r\n\r\n"),
         TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, kStage4, ""},
        {"head one byte over the bound",
         Reply(ResponseWithHeadOf(HttpClient::kMaxHeadBytes + 1), {}, true),
         TARVIK_ERR_HTTP_HEADER_INCOMPLETE, kStage4, ""},
        {"endless head", Reply(endless_head, {}, true), TARVIK_ERR_HTTP_HEADER_INCOMPLETE, kStage4,
         ""},
        {"302 without location", Reply("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"),
         TARVIK_ERR_HTTP_NO_LOCATION, kStage4, ""},
        {"302 to a location without ://", Reply(morv_stub::HttpRedirect(302, "127.0.0.2:80/x")),
         TARVIK_ERR_HTTP_LOCATION_INVALID, kStage4, ""},
        {"302 to a host name", Reply(morv_stub::HttpRedirect(302, "http://agw.morv.test:8080/x")),
         UV_EINVAL, kStage1, ""},
        {"302 to a bracketed ipv6 literal",
         Reply(morv_stub::HttpRedirect(302, "http://[::1]:80/x")), UV_EINVAL, kStage1, ""},
        {"302 to port 0", Reply(morv_stub::HttpRedirect(302, "http://127.0.0.1:/x")), UV_EINVAL,
         kStage1, ""},
        {"302 to port 70000", Reply(morv_stub::HttpRedirect(302, "http://127.0.0.1:70000/x")),
         UV_EINVAL, kStage1, ""},
    };
    for (const Case& c : cases) {
        m_results.Clear();
        // The action is queued before the request starts, so the server has its answer ready when
        // the connection comes in.
        m_server.Push(c.action);
        ASSERT_EQ(0, GetFromServer()) << c.name;
        Result r = OneResult();
        EXPECT_EQ(c.err, r.err) << c.name;
        EXPECT_EQ(c.stage, r.stage) << c.name;
        EXPECT_EQ(c.body, r.body) << c.name;
        // Let a held connection go before the next case.
        OnLoop([this] { ReleaseClient(); });
    }
}

// ---- Redirects ----

TEST_F(HttpClientTest, RedirectReissuesTheRequestAtTheLocation) {
    // A second loopback address keeps the two servers apart: a request in this log can only have
    // come from following the Location.
    StubServer target;
    ASSERT_TRUE(target.Start("127.0.0.2", 0));
    const std::string at = "http://127.0.0.2:" + std::to_string(target.Port());
    // The location column is the raw header value, so a row can put spaces around it.
    struct Case {
        const char* name;
        int status;
        bool post;
        std::string location;
        std::string expected;
    };
    const std::string tail = "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n";
    // The Host line stays "orig.host" after the hop, while the path comes from the Location and
    // replaces "old". A POST stays a POST with its body for 301 and 302 alike. The third row has
    // two spaces on each side of the address, which must not reach the request line.
    const std::vector<Case> cases = {
        {"302 get", 302, false, at + "/new/path?q=1",
         "GET /new/path?q=1 HTTP/1.1\r\nHost: orig.host\r\nConnection: close\r\n" + tail + "\r\n"},
        {"301 post keeps method and body", 301, true, at + "/svc",
         "POST /svc HTTP/1.1\r\nHost: orig.host\r\nContent-Length: 4\r\n"
         "Content-Type: application/octet-stream\r\nConnection: close\r\n" +
             tail + "data\r\n"},
        {"302 post keeps method and body", 302, true, "  " + at + "/p2  ",
         "POST /p2 HTTP/1.1\r\nHost: orig.host\r\nContent-Length: 4\r\n"
         "Content-Type: application/octet-stream\r\nConnection: close\r\n" +
             tail + "data\r\n"},
        {"location without a path", 302, false, at,
         "GET / HTTP/1.1\r\nHost: orig.host\r\nConnection: close\r\n" + tail + "\r\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        m_results.Clear();
        // Each case uses up one redirect here and one answer at the target, so both logs stay in
        // step with i.
        m_server.Push(Reply(morv_stub::HttpRedirect(c.status, c.location)));
        target.Push(Reply(morv_stub::HttpResponse(200, "moved")));
        ASSERT_EQ(0, Start(c.post, "127.0.0.1", m_server.Port(),
                           MakeRequest("orig.host", "old", false), c.post ? "data" : ""))
            << c.name;
        Result r = OneResult();
        EXPECT_EQ(0, r.err) << c.name;
        EXPECT_EQ(0, r.stage) << c.name;
        EXPECT_EQ("moved", r.body) << c.name;
        ASSERT_TRUE(target.WaitForRequests(i + 1, kWaitMs)) << c.name;
        EXPECT_EQ(c.expected, target.Requests()[i]) << c.name;
    }
}

// The new connection can be started but is refused, so the stage is connect. A Location that
// cannot even be started, such as one with port 0, ends with the redirect stage instead.
TEST_F(HttpClientTest, RedirectToARefusedPortFailsAtConnectStage) {
    StubServer gone;
    ASSERT_TRUE(gone.Start("127.0.0.2", 0));
    // Port 0 lets the system choose a free port. It is noted before Stop, after which nothing
    // should be listening there.
    const uint16_t port = gone.Port();
    gone.Stop();
    m_server.Push(
        Reply(morv_stub::HttpRedirect(302, morv_stub::LocationUrl("127.0.0.2", port, "x"))));
    ASSERT_EQ(0, GetFromServer());
    Result r = OneResult();
    EXPECT_EQ(UV_ECONNREFUSED, r.err);
    EXPECT_EQ(HttpClient::E_HTTP_STAGE_CONNECT, r.stage);
}

// Five hops are followed; the sixth redirect ends the request.
TEST_F(HttpClientTest, RedirectHopsAreBounded) {
    // One round at the limit and one just beyond it, so a limit that is off by one in either
    // direction fails.
    for (int redirects : {HttpClient::kMaxRedirects, HttpClient::kMaxRedirects + 1}) {
        m_results.Clear();
        // A new server per round starts the request count at zero and leaves no unused answers
        // behind from the round before.
        StubServer server;
        ASSERT_TRUE(server.Start("127.0.0.1", 0));
        // The server redirects to itself, so every hop lands in the same log.
        const std::string loop = morv_stub::LocationUrl("127.0.0.1", server.Port(), "again");
        for (int i = 0; i < redirects; ++i) {
            // Alternates 302 and 301 to show that both draw on one common count.
            server.Push(Reply(morv_stub::HttpRedirect(i % 2 == 0 ? 302 : 301, loop)));
        }
        // Queued in both rounds, but in the second the client gives up before asking for it.
        server.Push(Reply(morv_stub::HttpResponse(200, "end")));
        ASSERT_EQ(0, Start(false, "127.0.0.1", server.Port(), MakeRequest("h", "", false)));
        Result r = OneResult();
        if (redirects <= HttpClient::kMaxRedirects) {
            EXPECT_EQ(0, r.err);
            EXPECT_EQ("end", r.body);
        } else {
            EXPECT_EQ(TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, r.err);
            EXPECT_EQ(HttpClient::E_HTTP_STAGE_RECV, r.stage);
        }
        // Both rounds come to 6 requests: 5 redirects and the final 200, or 6 redirects of which
        // the last is not followed.
        EXPECT_EQ(static_cast<size_t>(std::min(redirects, HttpClient::kMaxRedirects) + 1),
                  server.RequestCount());
        OnLoop([this] { ReleaseClient(); });
    }
}

// ---- Connecting and starting ----

TEST_F(HttpClientTest, RefusedConnectionFailsAtConnectStage) {
    // Start and Stop yield a port that was free a moment ago, so the connect should be refused at
    // once rather than time out.
    StubServer gone;
    ASSERT_TRUE(gone.Start("127.0.0.1", 0));
    const uint16_t port = gone.Port();
    gone.Stop();
    ASSERT_EQ(0, Start(false, "127.0.0.1", port, MakeRequest("h", "", false)));
    Result r = OneResult();
    EXPECT_EQ(UV_ECONNREFUSED, r.err);
    EXPECT_EQ(HttpClient::E_HTTP_STAGE_CONNECT, r.stage);
    EXPECT_EQ(HttpClient::E_HTTP_CLIENT_CONNECT_FAILED, ClientStatus());
}

TEST_F(HttpClientTest, ConnectTimeOutFailsAtConnectStage) {
    morv_stub::BlackholeListener hole;
    ASSERT_TRUE(hole.Start("127.0.0.3", 0));
    // The 300 is stored in the client's m_timeout before Get runs and bounds the connect.
    // OneResult waits far longer, so the time-out is sure to show within its limit.
    ASSERT_EQ(0, Start(false, "127.0.0.3", hole.Port(), MakeRequest("h", "", false), "", 300));
    Result r = OneResult();
    EXPECT_EQ(TARVIK_ERR_TIMER_TIMEOUT, r.err);
    EXPECT_EQ(HttpClient::E_HTTP_STAGE_CONNECT, r.stage);
}

// These failures are known at once: the return value is the only report, and the callback stays
// silent. The client ends up closed and cannot be used for another try.
TEST_F(HttpClientTest, RequestThatCannotStartReturnsItsCodeAndCallsNothing) {
    struct Case {
        const char* name;
        std::string ip;
        int32_t port;
    };
    // Only a numeric address is accepted; names are not looked up. The last port would become the
    // server's own if it were cut to 16 bits: 65536 + 40000 has 40000 in its low half. The
    // connection count at the end would expose that.
    const std::vector<Case> cases = {
        {"host name", "agw.morv.test", 80},
        {"empty address", "", 80},
        {"port 0", "127.0.0.1", 0},
        {"port beyond 16 bits", "127.0.0.1", 65536 + m_server.Port()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UV_EINVAL, Start(false, c.ip, c.port, MakeRequest("h", "", false))) << c.name;
        EXPECT_EQ(HttpClient::E_HTTP_CLIENT_CLOSED, ClientStatus()) << c.name;
        int again = 0;
        // Calls Get on the client at hand, because Start would replace it with a new one.
        OnLoop([&] {
            again = m_client->Get("127.0.0.1", m_server.Port(), MakeRequest("h", "", false), {},
                                  Recorder());
        });
        EXPECT_EQ(TARVIK_ERR_HTTP_CREATE_TWICE, again) << c.name;
    }
    // Gives a wrong callback time to arrive before the list is checked for being empty.
    Settle();
    EXPECT_TRUE(m_results.Get().empty());
    EXPECT_EQ(0u, m_server.ConnectionCount());
}

// A client serves one request in its life. The second call is refused both right after the first
// and after its result, and the refusal must not disturb the request already running.
TEST_F(HttpClientTest, SecondRequestOnAClientIsRefused) {
    m_server.Push(Reply(morv_stub::HttpResponse(200, "first")));
    ASSERT_EQ(0, GetFromServer(MakeRequest("h", "first", false)));
    int again = 0;
    OnLoop([&] {
        again = m_client->Post("127.0.0.1", m_server.Port(), MakeRequest("other", "second", true),
                               Bytes("x"), Recorder());
    });
    EXPECT_EQ(TARVIK_ERR_HTTP_CREATE_TWICE, again);
    Result r = OneResult();
    EXPECT_EQ("first", r.body);
    ASSERT_EQ(1u, m_server.RequestCount());
    // A find result of 0 means the text starts with these lines: the path and host are those of
    // the first request, not of the refused Post.
    EXPECT_EQ(0u, m_server.Requests()[0].find("GET /first HTTP/1.1\r\nHost: h\r\n"));
    OnLoop([&] {
        again = m_client->Get("127.0.0.1", m_server.Port(), MakeRequest("h", "", false), {},
                              Recorder());
    });
    EXPECT_EQ(TARVIK_ERR_HTTP_CREATE_TWICE, again);
}

TEST_F(HttpClientTest, TalksToAnIpv6Address) {
    StubServer v6;
    ASSERT_TRUE(v6.Start("::1", 0));
    v6.Push(Reply(morv_stub::HttpResponse(200, "six")));
    // The address is given bare, without brackets; the bracketed form in a Location is refused.
    ASSERT_EQ(0, Start(false, "::1", v6.Port(), MakeRequest("h", "", false)));
    Result r = OneResult();
    EXPECT_EQ(0, r.err);
    EXPECT_EQ("six", r.body);
}

// ---- The wait for the answer ----

#ifdef MORV_TEST_SEAMS

TEST_F(HttpClientTest, SilentServerFailsAtReceiveStageAfterTheWait) {
    // A static setting that reaches clients made later; TearDown puts it back to 0 so that other
    // tests are not affected.
    HttpClient::SetResponseTimeoutForTest(300);
    const std::string ten = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd";
    // First no byte at all, then 4 of 10 body bytes on a connection left open. Both must end as a
    // time-out, whereas a close at the same point is reported as missing data.
    for (const Action& action : {morv_stub::MakeHold(), Reply(ten, {}, true)}) {
        m_results.Clear();
        m_server.Push(action);
        ASSERT_EQ(0, GetFromServer());
        Result r = OneResult();
        EXPECT_EQ(TARVIK_ERR_TIMER_TIMEOUT, r.err);
        EXPECT_EQ(HttpClient::E_HTTP_STAGE_RECV, r.stage);
        EXPECT_EQ(HttpClient::E_HTTP_CLIENT_RECV_FAILED, ClientStatus());
        OnLoop([this] { ReleaseClient(); });
    }
}

// The wait ends with the result: a client left open afterwards reports nothing.
TEST_F(HttpClientTest, WaitEndsWithTheResult) {
    // Long enough for the answer on a loaded machine, short enough to watch it pass.
    const int wait_ms = 1000;
    HttpClient::SetResponseTimeoutForTest(wait_ms);
    // The connection is kept open so that a close by the server cannot hide a timer that is still
    // running.
    m_server.Push(Reply(morv_stub::HttpResponse(200, "ok"), {}, true));
    ASSERT_EQ(0, GetFromServer());
    // Waits without OneResult, whose settling time of 150 ms would be too short to cover the full
    // wait.
    ASSERT_TRUE(m_results.WaitFor(1));
    // Counted from the result, this outlasts the 1000 ms wait by 300 ms, so a timer not stopped
    // would have fired by now.
    Settle(wait_ms + 300);
    ASSERT_EQ(1u, m_results.Get().size());
    EXPECT_EQ(0, m_results.Get()[0].err);
    EXPECT_EQ(HttpClient::E_HTTP_CLIENT_RECV_CONTENT, ClientStatus());
}

#endif  // MORV_TEST_SEAMS

// ---- Closing ----

TEST_F(HttpClientTest, CloseBeforeTheConnectResultCallsNothing) {
    m_server.Push(Reply(morv_stub::HttpResponse(200, "never")));
    // Get and Close run in one task on the loop thread, so the connect result cannot come in
    // between. Start would end its task after Get and lose that certainty. A failing ASSERT in
    // here leaves only the lambda, not the test.
    OnLoop([this] {
        m_client = std::shared_ptr<HttpClient>(new HttpClient(&m_thread));
        ASSERT_EQ(0, m_client->Get("127.0.0.1", m_server.Port(), MakeRequest("h", "", false), {},
                                   Recorder()));
        m_client->Close();
        EXPECT_EQ(HttpClient::E_HTTP_CLIENT_CLOSED, m_client->GetStatus());
    });
    Settle(300);
    EXPECT_TRUE(m_results.Get().empty());
    EXPECT_EQ(0u, m_server.RequestCount());
}

TEST_F(HttpClientTest, ReleaseWhileAwaitingTheAnswerCallsNothing) {
    m_server.Push(morv_stub::MakeHold());
    ASSERT_EQ(0, GetFromServer());
    // The request has reached the server, which holds its answer back, so the client is certain to
    // be waiting when it is released.
    ASSERT_TRUE(m_server.WaitForRequests(1, kWaitMs));
    OnLoop([this] { m_client.reset(); });  // the destructor closes
    Settle(300);
    EXPECT_TRUE(m_results.Get().empty());
}

TEST_F(HttpClientTest, CloseAndReleaseInsideTheCallback) {
    // Makes the recorder close the client and drop the fixture's reference while the client is
    // still inside its own callback.
    m_close_in_callback = true;
    // Three ways into the callback: a finished body with bytes left over, a refused status and a
    // read error. Each must survive losing the client midway.
    const std::vector<Action> actions = {
        Reply(morv_stub::HttpResponse(200, "done") + "trailing bytes"),
        Reply(morv_stub::HttpResponse(404, "")),
        morv_stub::MakeReset(),
    };
    for (const Action& action : actions) {
        m_results.Clear();
        m_server.Push(action);
        ASSERT_EQ(0, GetFromServer());
        // The result itself does not matter; the call checks that exactly one callback came.
        OneResult();
        bool released = false;
        // Read on the loop, since m_client belongs to that thread.
        OnLoop([&] { released = !m_client; });
        EXPECT_TRUE(released);
    }
}

}  // namespace
}  // namespace tarvik
