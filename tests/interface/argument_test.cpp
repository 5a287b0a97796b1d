// The argument tests of the 13 exports and their order: arguments decide
// before the thread's state, so the same table holds on an uninitialised
// thread (where every accepted argument set then gets 1000) and on an
// initialised one.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/interface_support.h"
#include "tarvik.h"

namespace {

using morv_test::MakeCommParam;
using morv_test::Recorder;

// Callbacks that do nothing, one for each signature the exports take. Requests accepted on the
// initialised thread really run and may call them, so they touch neither their arguments nor any
// test state.
void NoAddr(const char*, const char*, void*, uint64_t, int) {}
void NoProtocolAddr(const char*, const char*, int, int, void*, uint64_t, int) {}
void NoData(const char*, int, uint64_t, void*, int) {}

// A value other than zero, so that an export which merely cleared the id on refusal would be
// caught as well.
const uint64_t kUntouched = 0xDEADBEEFull;

// The call gets a pointer to an id that RunTable owns. Rows that test a null id, or an export that
// takes none, ignore it.
struct Case {
    const char* name;
    std::function<int(uint64_t* task_id)> call;
    int code_uninitialised;
    int code_initialised;  // -1: accepted (0), the request then runs
};

// In the two faulty lists the first host is good and the second is not, so a check that looked
// only at the first entry would let them through.
const char* kHosts2[] = {"a.example.test", "b.example.test"};
const char* kHostsNull[] = {"a.example.test", nullptr};
const char* kHostsEmpty[] = {"a.example.test", ""};

std::vector<Case> Cases() {
    const TAG_TARVIK_COMMUNICATION_PARAM good = MakeCommParam("svc", "name", "2", 1);
    auto comm = [](TAG_TARVIK_COMMUNICATION_PARAM p) { return p; };
    // Starts from the good parameters and applies one change, so a refusal can come only from that
    // field. The capture by reference is sound because the helper is used only while Cases() runs.
    auto with = [&](std::function<void(TAG_TARVIK_COMMUNICATION_PARAM*)> change) {
        TAG_TARVIK_COMMUNICATION_PARAM p = good;
        change(&p);
        return p;
    };
    // Static because the calls keep only a pointer to it and run after Cases() has returned. The
    // rows pass length 7, which leaves out the terminating zero.
    static const char payload[] = "payload";
    // Builds a call that owns a copy of the parameters, so the address given to the export is
    // still valid when the table runs. The host and the data are kept as pointers and must outlive
    // the call, which string literals and the static payload do. With with_id false the export
    // gets a null id pointer.
    auto start = [](const char* host, TAG_TARVIK_COMMUNICATION_PARAM p, const char* data,
                    int64_t len, bool with_id, tarvik_communication_callback cb) {
        return [=](uint64_t* id) {
            return tarvik_start_communication_task(host, &p, data, len, nullptr,
                                                   with_id ? id : nullptr, cb);
        };
    };
    const int E = TARVIK_ERR_PARAM_EMPTY;
    const int N = TARVIK_ERR_SDK_NOT_INITIAL;
    // A bad argument gives the same code in both columns. An accepted one gives N without
    // initialisation and -1 with it. Acceptance is wider than it may look: cancelling or stopping
    // an unknown id returns 0 and only id 0 is refused, a network type of -42 passes, and so does
    // a connection report with an empty ip. A success report needs a time above 0, a failure
    // report does not.
    std::vector<Case> cases = {
        {"init null", [](uint64_t*) { return tarvik_init(nullptr); }, E, E},
        {"getaddrinfo null host",
         [](uint64_t* id) { return tarvik_getaddrinfo(nullptr, nullptr, id, NoAddr); }, E, E},
        {"getaddrinfo empty host",
         [](uint64_t* id) { return tarvik_getaddrinfo("", nullptr, id, NoAddr); }, E, E},
        {"getaddrinfo null id",
         [](uint64_t*) { return tarvik_getaddrinfo("h.test", nullptr, nullptr, NoAddr); }, E, E},
        {"getaddrinfo null callback",
         [](uint64_t* id) { return tarvik_getaddrinfo("h.test", nullptr, id, nullptr); }, E, E},
        {"getaddrinfo good",
         [](uint64_t* id) { return tarvik_getaddrinfo("10.0.0.1", nullptr, id, NoAddr); }, N, -1},
        {"protocol empty host",
         [](uint64_t* id) {
             return tarvik_getaddrinfo_protocol("", 1, nullptr, id, NoProtocolAddr);
         },
         E, E},
        {"protocol 3",
         [](uint64_t* id) {
             // 3 is 1 and 2 combined; the export takes one protocol at a time, not a mask of
             // several.
             return tarvik_getaddrinfo_protocol("h.test", 3, nullptr, id, NoProtocolAddr);
         },
         E, E},
        {"protocol 0",
         [](uint64_t* id) {
             return tarvik_getaddrinfo_protocol("h.test", 0, nullptr, id, NoProtocolAddr);
         },
         E, E},
        {"protocol 32",
         [](uint64_t* id) {
             // The next power of two after 16, the highest value the table shows as accepted.
             return tarvik_getaddrinfo_protocol("h.test", 32, nullptr, id, NoProtocolAddr);
         },
         E, E},
        {"protocol null id",
         [](uint64_t*) {
             return tarvik_getaddrinfo_protocol("h.test", 1, nullptr, nullptr, NoProtocolAddr);
         },
         E, E},
        {"protocol null callback",
         [](uint64_t* id) {
             return tarvik_getaddrinfo_protocol("h.test", 1, nullptr, id, nullptr);
         },
         E, E},
        {"protocol 16 passes the export",
         [](uint64_t* id) {
             return tarvik_getaddrinfo_protocol("10.0.0.1", 16, nullptr, id, NoProtocolAddr);
         },
         N, -1},
        {"list null hosts",
         [](uint64_t* id) { return tarvik_getaddrinfo_list(nullptr, 2, nullptr, id, NoAddr); }, E,
         E},
        {"list count 0",
         [](uint64_t* id) { return tarvik_getaddrinfo_list(kHosts2, 0, nullptr, id, NoAddr); }, E,
         E},
        {"list count -1",
         [](uint64_t* id) { return tarvik_getaddrinfo_list(kHosts2, -1, nullptr, id, NoAddr); }, E,
         E},
        {"list null entry",
         [](uint64_t* id) { return tarvik_getaddrinfo_list(kHostsNull, 2, nullptr, id, NoAddr); },
         E, E},
        {"list empty entry",
         [](uint64_t* id) { return tarvik_getaddrinfo_list(kHostsEmpty, 2, nullptr, id, NoAddr); },
         E, E},
        {"list null id",
         [](uint64_t*) { return tarvik_getaddrinfo_list(kHosts2, 2, nullptr, nullptr, NoAddr); }, E,
         E},
        {"list null callback",
         [](uint64_t* id) { return tarvik_getaddrinfo_list(kHosts2, 2, nullptr, id, nullptr); }, E,
         E},
        {"cancel id 0", [](uint64_t*) { return tarvik_cancel_getaddrinfo(0); },
         TARVIK_ERR_TASK_ID_INVALID, TARVIK_ERR_TASK_ID_INVALID},
        {"stop id 0", [](uint64_t*) { return tarvik_stop_communication_task(0); },
         TARVIK_ERR_TASK_ID_INVALID, TARVIK_ERR_TASK_ID_INVALID},
        {"cancel unknown id", [](uint64_t*) { return tarvik_cancel_getaddrinfo(987654); }, N, -1},
        {"stop unknown id", [](uint64_t*) { return tarvik_stop_communication_task(987654); }, N,
         -1},
        {"comm null host", start(nullptr, good, payload, 7, true, NoData), E, E},
        {"comm empty host", start("", good, payload, 7, true, NoData), E, E},
        {"comm null param",
         [](uint64_t* id) {
             // The start helper passes the address of its own copy and so cannot produce a null
             // parameter block; this row calls the export directly.
             return tarvik_start_communication_task("agw.test", nullptr, payload, 7, nullptr, id,
                                                    NoData);
         },
         E, E},
        {"comm empty service",
         start("agw.test", with([](TAG_TARVIK_COMMUNICATION_PARAM* p) { p->service[0] = 0; }),
               payload, 7, true, NoData),
         E, E},
        {"comm empty interface_name",
         start("agw.test",
               with([](TAG_TARVIK_COMMUNICATION_PARAM* p) { p->interface_name[0] = 0; }), payload,
               7, true, NoData),
         E, E},
        {"comm empty interface_version",
         start("agw.test",
               with([](TAG_TARVIK_COMMUNICATION_PARAM* p) { p->interface_version[0] = 0; }),
               payload, 7, true, NoData),
         E, E},
        {"comm channel type 0",
         start("agw.test", with([](TAG_TARVIK_COMMUNICATION_PARAM* p) { p->channel_type = 0; }),
               payload, 7, true, NoData),
         E, E},
        {"comm channel type 3",
         start("agw.test", with([](TAG_TARVIK_COMMUNICATION_PARAM* p) { p->channel_type = 3; }),
               payload, 7, true, NoData),
         E, E},
        {"comm null data", start("agw.test", good, nullptr, 7, true, NoData), E, E},
        {"comm data_len 0", start("agw.test", good, payload, 0, true, NoData), E, E},
        {"comm data_len -1", start("agw.test", good, payload, -1, true, NoData), E, E},
        {"comm null id", start("agw.test", good, payload, 7, false, NoData), E, E},
        {"comm null callback", start("agw.test", good, payload, 7, true, nullptr), E, E},
        // A length no payload vector can have; refused before a byte is read.
        {"comm data_len above 2^31-1",
         start("agw.test", good, payload,
               static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1, true, NoData),
         TARVIK_ERR_PARAM_RANGE, TARVIK_ERR_PARAM_RANGE},
        {"comm data_len INT64_MAX",
         start("agw.test", good, payload, std::numeric_limits<int64_t>::max(), true, NoData),
         TARVIK_ERR_PARAM_RANGE, TARVIK_ERR_PARAM_RANGE},
        // An empty text is refused before the length and the format.
        {"comm empty service beats a huge length",
         start("agw.test", with([](TAG_TARVIK_COMMUNICATION_PARAM* p) { p->service[0] = 0; }),
               payload, std::numeric_limits<int64_t>::max(), true, NoData),
         E, E},
        {"comm good", start("10.0.0.1", comm(good), payload, 7, true, NoData), N, -1},
        {"report null ip",
         [](uint64_t*) { return tarvik_report_connect_status(nullptr, false, 0); }, E, E},
        {"report success time 0",
         [](uint64_t*) { return tarvik_report_connect_status("10.0.0.1", true, 0); }, E, E},
        {"report success time -5",
         [](uint64_t*) { return tarvik_report_connect_status("10.0.0.1", true, -5); }, E, E},
        {"report failure time 0",
         [](uint64_t*) { return tarvik_report_connect_status("10.0.0.1", false, 0); }, N, -1},
        {"report empty ip passes the export",
         [](uint64_t*) { return tarvik_report_connect_status("", true, 5); }, N, -1},
        {"notify type", [](uint64_t*) { return tarvik_notify_network_type(-42); }, N, -1},
        {"notify carrier", [](uint64_t*) { return tarvik_notify_network_carrier(7); }, N, -1},
        {"notify bssid null", [](uint64_t*) { return tarvik_notify_wifi_bssid(nullptr); }, E, E},
        {"notify bssid empty", [](uint64_t*) { return tarvik_notify_wifi_bssid(""); }, E, E},
        {"notify bssid", [](uint64_t*) { return tarvik_notify_wifi_bssid("aa:bb"); }, N, -1},
    };
    return cases;
}

// Connection reports with a protocol: which (port, protocol, success,
// time) pass the export.
struct ReportCase {
    const char* ip;
    int port;
    int protocol;
    bool success;
    int64_t success_time;
    bool accepted;
};
// Protocol 16 goes with port 0 only, so 443 and -1 are refused. Protocols 1, 2, 4 and 8 need a
// port above 0, with no upper bound at this point: 70000 passes. Values 0, 3 and 32 are no
// protocol. A success needs a time above 0, while a failure passes with 0. A null ip is refused,
// an empty one is not.
const ReportCase kReportCases[] = {
    {"10.0.0.1", 0, 16, true, 1, true},     {"10.0.0.1", 443, 16, true, 1, false},
    {"10.0.0.1", -1, 16, false, 0, false},  {"10.0.0.1", 0, 1, true, 1, false},
    {"10.0.0.1", -80, 1, true, 1, false},   {"10.0.0.1", 80, 1, true, 1, true},
    {"10.0.0.1", 70000, 2, false, 0, true}, {"10.0.0.1", 80, 3, true, 1, false},
    {"10.0.0.1", 0, 0, false, 0, false},    {"10.0.0.1", 80, 32, false, 0, false},
    {"10.0.0.1", 80, 4, true, 0, false},    {"10.0.0.1", 80, 8, false, 0, true},
    {nullptr, 0, 16, false, 0, false},      {"", 0, 16, false, 0, true},
};

// Texts that would split or extend the gateway request.
struct FormatCase {
    // Here an expected 0 means that the texts pass the format check; the code returned then
    // depends on whether the thread is initialised.
    const char* name;
    const char* host;
    const char* service;
    const char* interface_name;
    const char* interface_version;
    int expected;
};
// Blanks, control bytes and DEL are refused in every field, also at the end of a text. Bytes above
// DEL pass, which lets UTF-8 through, and slashes and percent signs are neither refused nor
// treated as escapes.
const FormatCase kFormatCases[] = {
    {"CR LF in service", "agw.test", "svc\r\nX-Injected: 1", "name", "2", TARVIK_ERR_PARAM_FORMAT},
    {"LF in interface_name", "agw.test", "svc", "na\nme", "2", TARVIK_ERR_PARAM_FORMAT},
    {"blank in interface_version", "agw.test", "svc", "name", "2 HTTP/1.0",
     TARVIK_ERR_PARAM_FORMAT},
    {"tab in service", "agw.test", "s\tvc", "name", "2", TARVIK_ERR_PARAM_FORMAT},
    {"DEL in interface_name", "agw.test", "svc", "na\x7fme", "2", TARVIK_ERR_PARAM_FORMAT},
    {"0x01 in interface_version", "agw.test", "svc", "name", "\x01", TARVIK_ERR_PARAM_FORMAT},
    {"CR LF in host", "agw.test\r\nX: 1", "svc", "name", "2", TARVIK_ERR_PARAM_FORMAT},
    {"blank in host", "agw test", "svc", "name", "2", TARVIK_ERR_PARAM_FORMAT},
    // Everything else goes out as it is.
    {"slashes, percent, UTF-8", "agw.test", "a/b%20", "n\xc3\xa4me", "v-1.2_x", 0},
    {"trailing blank", "agw.test", "svc ", "name", "2", TARVIK_ERR_PARAM_FORMAT},
};

class ArgumentTest : public ::testing::Test {
  protected:
    static void RunTable(bool initialised) {
        for (const Case& c : Cases()) {
            // Reset for each row, since an accepted request before it may have stored an id.
            uint64_t id = kUntouched;
            const int code = c.call(&id);
            const int expected = initialised ? c.code_initialised : c.code_uninitialised;
            if (expected == -1) {
                // The id is not checked for accepted rows, because several of those exports, such
                // as cancel and notify, take none.
                EXPECT_EQ(code, 0) << c.name;
            } else {
                EXPECT_EQ(code, expected) << c.name;
                // This also covers good arguments on an uninitialised thread: being refused for
                // the state must leave the id alone too.
                EXPECT_EQ(id, kUntouched) << c.name << ": a refused request writes no id";
            }
        }
        for (const ReportCase& c : kReportCases) {
            const int code = tarvik_report_connect_status_protocol(c.ip, c.port, c.protocol,
                                                                   c.success, c.success_time);
            // The code for a row whose arguments pass. Rows that do not pass expect the
            // empty-parameter code in either state, even when the fault is a port or protocol out
            // of range.
            const int accepted = initialised ? 0 : TARVIK_ERR_SDK_NOT_INITIAL;
            EXPECT_EQ(code, c.accepted ? accepted : TARVIK_ERR_PARAM_EMPTY)
                << "report " << (c.ip != nullptr ? c.ip : "(null)") << " port " << c.port
                << " protocol " << c.protocol << " success " << c.success;
        }
        for (const FormatCase& c : kFormatCases) {
            const TAG_TARVIK_COMMUNICATION_PARAM p =
                MakeCommParam(c.service, c.interface_name, c.interface_version, 2);
            uint64_t id = kUntouched;
            const int code =
                tarvik_start_communication_task(c.host, &p, "x", 1, nullptr, &id, NoData);
            const int state_code = initialised ? 0 : TARVIK_ERR_SDK_NOT_INITIAL;
            EXPECT_EQ(code, c.expected == 0 ? state_code : c.expected) << c.name;
        }
    }
};

TEST_F(ArgumentTest, ArgumentsDecideBeforeTheThreadState) {
    RunTable(false);
    // Confirms that the thread really was uninitialised during the first run, and that stopping
    // without a start is reported and not ignored.
    EXPECT_EQ(tarvik_uninit(), TARVIK_ERR_SDK_NOT_INITIAL);

    // Declared before the library starts and destroyed when the test ends, so the directory exists
    // for as long as the library may use it.
    const morv_test::TempDir dir;
    const TAG_TARVIK_INIT_PARAM param = morv_test::MakeInitParam("args", dir.Path());
    // ASSERT ends the test here if the start fails; the second run would otherwise fail in every
    // accepted row and bury the cause.
    ASSERT_EQ(tarvik_init(&param), 0);
    RunTable(true);
    // Let the accepted requests run before the library stops.
    morv_test::FlushWorker();
    EXPECT_EQ(tarvik_uninit(), 0);
    // The first stop has cleared the state, so a second one is refused, and the last run must
    // match the first in every row. The tests below also count on finding the thread
    // uninitialised.
    EXPECT_EQ(tarvik_uninit(), TARVIK_ERR_SDK_NOT_INITIAL);
    RunTable(false);
}

// A gateway host longer than 255 characters is cut to 255 before it is
// sent, so a control byte beyond that is never sent and not refused.
TEST_F(ArgumentTest, OnlyTheSentPartOfALongGatewayHostIsChecked) {
    const TAG_TARVIK_COMMUNICATION_PARAM p = MakeCommParam("svc", "name", "2", 1);
    uint64_t id = 0;
    std::string host(255, 'a');
    // The carriage return is character 256, just past the cut. The not-initialised code is the
    // sign of acceptance here: the arguments passed and only the state stopped the call, so no
    // request is sent.
    EXPECT_EQ(
        tarvik_start_communication_task((host + "\r\n").c_str(), &p, "x", 1, nullptr, &id, NoData),
        TARVIK_ERR_SDK_NOT_INITIAL);
    // Index 254 is the 255th character, the last one that is sent, so the line feed now counts and
    // the format code comes back.
    host[254] = '\n';
    EXPECT_EQ(tarvik_start_communication_task(host.c_str(), &p, "x", 1, nullptr, &id, NoData),
              TARVIK_ERR_PARAM_FORMAT);
}

// A field without its terminating zero is read to its 255th byte only.
TEST_F(ArgumentTest, UnterminatedFieldsAreReadWithinTheirBounds) {
    TAG_TARVIK_COMMUNICATION_PARAM p = MakeCommParam("svc", "name", "2", 1);
    // Fills the whole field and leaves no zero in it, so only the reader's own bound can end the
    // text.
    std::memset(p.service, 'a', sizeof(p.service));
    p.interface_name[0] = 'n';
    // Byte 255 of the service (its last) is not part of the text: no 2001.
    p.service[255] = '\n';
    uint64_t id = 0;
    EXPECT_EQ(tarvik_start_communication_task("agw.test", &p, "x", 1, nullptr, &id, NoData),
              TARVIK_ERR_SDK_NOT_INITIAL);
}

}  // namespace
