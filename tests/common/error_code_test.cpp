/*
 * Fixes the number and the text of each library error code and the answers for codes the library
 * does not define. The table kCodes is the reference: one test walks it row by row, and the others
 * probe what lies around it, namely positive numbers in the gaps, libuv's negative codes, and
 * negative numbers libuv does not know. The last test calls a function built as C and compares its
 * sum with the same sum computed in C++, so both languages must agree on the enumeration.
 */
#include "common/error_code.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <cstring>
#include <set>
#include <string>

// The definition is compiled as C, so the declaration needs C linkage; with C++ name mangling the
// linker would not find it.
extern "C" int runtime_c_errcode_sum(void);

namespace tarvik {
namespace {

// One row of the reference table. The constant and the number are kept apart on purpose: comparing
// them catches a renumbered enumerator, which a table of constants alone would accept.
struct CodeText {
    tarvik_errcode constant;
    int value;
    const char* text;
};

// Every constant of the enumeration with its value and its fixed text.
const CodeText kCodes[] = {
    {TARVIK_ERR_NO_ERRNO, 0, "no errno"},
    {TARVIK_ERR_SDK_NOT_INITIAL, 1000, "sdk is not initial"},
    {TARVIK_ERR_SDK_ALREADY_INITIAL, 1001, "sdk already has been initial"},
    {TARVIK_ERR_PARAM_EMPTY, 2000, "parameter is empty"},
    {TARVIK_ERR_PARAM_FORMAT, 2001, "parameter format is error"},
    {TARVIK_ERR_PARAM_INVALID, 2002, "invalid parameter"},
    {TARVIK_ERR_PARAM_RANGE, 2003, "parameter range is not right"},
    {TARVIK_ERR_TASK_MANAGER_ALREADY_INITIAL, 2004, "task manager is already initial"},
    {TARVIK_ERR_TASK_MANAGER_NOT_INITIAL, 2005, "task manager is not initial"},
    {TARVIK_ERR_TASK_INIT_FAILED, 2006, "failed to initialize task"},
    {TARVIK_ERR_TASK_ID_ZERO, 2007, "task id is zero"},
    {TARVIK_ERR_TASK_ID_NOT_FOUND, 2008, "cannot not found the task id"},
    {TARVIK_ERR_TASK_TYPE_NOT_SUPPORTED, 2009, "don't support the task type"},
    {TARVIK_ERR_TASK_TYPE_UNKNOWN, 2010, "task type is unknown"},
    {TARVIK_ERR_TASK_CALLBACK_NOT_FOUND, 2011, "task callback function can not be found"},
    {TARVIK_ERR_TASK_ID_INVALID, 2012, "task id is invalie"},
    {TARVIK_ERR_TASK_MANAGER_REFERENCED, 2013,
     "task manager has non-zero reference, needn't uninit now"},
    {TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND, 2014, "task manager hasn't found this user"},
    {TARVIK_ERR_TASK_INIT_TWICE, 2015, "task cannot initialize twice"},
    {TARVIK_ERR_TASK_NOT_INITIAL, 2016, "task is not initial"},
    {TARVIK_ERR_JSON_PARSE, 3000, "failed to parse json data"},
    {TARVIK_ERR_JSON_TYPE_INVALID, 3001, "json value type is invalid"},
    {TARVIK_ERR_JSON_VALUE_NULL, 3002, "json value is null"},
    {TARVIK_ERR_BASE64_DECODE, 3100, "failed to decode base64 data"},
    {TARVIK_ERR_BASE64_ENCODE, 3101, "failed to encode base64 data"},
    {TARVIK_ERR_THREAD_ALREADY_INITIAL, 3200, "thread is already initial"},
    {TARVIK_ERR_THREAD_NOT_INITIAL, 3201, "thread is not initial"},
    {TARVIK_ERR_THREAD_CREATE, 3202, "failed to create thread"},
    {TARVIK_ERR_THREAD_SAME_THREAD, 3203, "don't support in the same thread"},
    {TARVIK_ERR_THREAD_MSG_NOT_FOUND, 3204, "message id is not found"},
    {TARVIK_ERR_THREAD_MSG_CANCEL, 3205, "failed to cancel thread message"},
    {TARVIK_ERR_THREAD_COND_TIMEOUT, 3206, "thread cond wait time out"},
    {TARVIK_ERR_THREAD_CROSS_THREAD, 3207, "don't support in cross threads"},
    {TARVIK_ERR_THREAD_MAIN_INIT, 3208, "failed to initialize main thread"},
    {TARVIK_ERR_UV_LOOP_INIT, 3300, "failed to initialize uv loop"},
    {TARVIK_ERR_UV_ASYNC_INIT, 3301, "failed to initialize uv async"},
    {TARVIK_ERR_UV_NO_HANDLE, 3302, "uv has no handle"},
    {TARVIK_ERR_OUT_OF_MEMORY, 3400, "out of memory"},
    {TARVIK_ERR_TIMER_ALREADY_STARTED, 3500, "timer is already started"},
    {TARVIK_ERR_TIMER_NOT_STARTED, 3501, "timer has not started"},
    {TARVIK_ERR_TIMER_NOT_FOUND, 3502, "cannot find this timer"},
    {TARVIK_ERR_TIMER_TIMEOUT, 3503, "time out"},
    {TARVIK_ERR_TIMER_ALREADY_INITIAL, 3504, "timer is already initial"},
    {TARVIK_ERR_TIMER_NOT_INITIAL, 3505, "timer is not initial"},
    {TARVIK_ERR_TIMER_BUSY, 3506, "timer is busy"},
    {TARVIK_ERR_TIMER_START_TWICE, 3507, "timer cannot be start twice"},
    {TARVIK_ERR_FILE_ALREADY_OPENED, 3600, "file is already opened"},
    {TARVIK_ERR_FILE_NOT_OPENED, 3601, "file is not opened"},
    {TARVIK_ERR_FILE_OBJECT_NOT_FOUND, 3602, "can not find the file system object"},
    {TARVIK_ERR_LOG_ALREADY_INITIAL, 3700, "log module is already initial"},
    {TARVIK_ERR_LOG_NO_UV_LOOP, 3701, "log module has no uv loop"},
    {TARVIK_ERR_LOG_OPEN_FILE, 3702, "cannot open log file"},
    {TARVIK_ERR_STAT_INIT, 3800, "failed to initialize stat helper module"},
    {TARVIK_ERR_STAT_REPORT_ID_NOT_FOUND, 3801, "can not find the report id"},
    {TARVIK_ERR_TASK_DEBUG_INFO_CREATE, 3900, "task-debug-info module create fail"},
    {TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY, 4000, "protocol package is empty"},
    {TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY, 4001, "ip list in protocol response package is empty"},
    {TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE, 4002,
     "ip list in protocol response package is not complete"},
    {TARVIK_ERR_PROTOCOL_VERSION_NOT_SUPPORTED, 4003, "don't support the protocol of this version"},
    {TARVIK_ERR_PROTOCOL_IP_NULL, 4004, "ip in protocol response package is null"},
    {TARVIK_ERR_PROTOCOL_PORT_INVALID, 4005, "port in protocol response package is invalid"},
    {TARVIK_ERR_GSLB_UNDEFINED, 4100, "gslb server error is not defined"},
    {TARVIK_ERR_GSLB_SYSTEM_ERROR, 4101, "gslb server error is 'system error'"},
    {TARVIK_ERR_GSLB_DATA_NOT_FOUND, 4102, "gslb server error is 'data not found'"},
    {TARVIK_ERR_GSLB_UNKNOWN_STRATEGY, 4103, "gslb server error is 'unknown strategy'"},
    {TARVIK_ERR_GSLB_OVERLOAD, 4104, "gslb server error is 'overload'"},
    {TARVIK_ERR_GSLB_IPS_CACHE_EMPTY, 4200, "gslb ips cache is empty"},
    {TARVIK_ERR_QUERY_PARTIAL, 4201, "cannot get ips of all hosts form gslb server"},
    {TARVIK_ERR_QUERY_NONE, 4202, "cannot get any ips of all hosts from gslb server"},
    {TARVIK_ERR_QUERY_START_TWICE, 4203, "query cannot start twice"},
    {TARVIK_ERR_HOST_IPS_CACHE_CREATE, 4300, "host-ips cache is failed to created"},
    {TARVIK_ERR_NO_UV_LOOP, 5000, "there is no uv loop"},
    {TARVIK_ERR_DNS_HOST_EMPTY, 5100, "host to query dns is empty"},
    {TARVIK_ERR_DNS_IP_LIST_EMPTY, 5101, "ip list in dns response is empty"},
    {TARVIK_ERR_DNS_BUSY, 5102, "dns parser is busy"},
    {TARVIK_ERR_DNS_USED_TWICE, 5103, "dns cannot be used twice"},
    {TARVIK_ERR_TCP_NOT_CREATED, 5200, "tcp client is not created"},
    {TARVIK_ERR_TCP_CREATE, 5201, "failed to create tcp client"},
    {TARVIK_ERR_TCP_NOT_CONNECTED, 5202, "tcp client is not connected"},
    {TARVIK_ERR_TCP_SEND_EMPTY, 5203, "tcp client sending package is empty"},
    {TARVIK_ERR_TCP_NOT_FOUND, 5204, "can not find tcp client"},
    {TARVIK_ERR_TCP_CLOSING, 5205, "tcp client is closing, can not send or recv"},
    {TARVIK_ERR_TCP_RECV_NO_DATA, 5206, "tcp client read no data from server"},
    {TARVIK_ERR_TCP_NO_THREAD, 5207, "tcp client has no ThreadHelper"},
    {TARVIK_ERR_TCP_CREATE_TWICE, 5208, "tcp client cannot be created twice"},
    {TARVIK_ERR_HTTP_SEND_EMPTY, 5300, "http client sending data is empty"},
    {TARVIK_ERR_HTTP_STATUS_LINE_INVALID, 5301, "status line of http response is invalid"},
    {TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID, 5302, "format of http response header is invalid"},
    {TARVIK_ERR_HTTP_HEADER_INCOMPLETE, 5303, "http response header is not complete"},
    {TARVIK_ERR_HTTP_LOCATION_INVALID, 5304, "'Location' of http response is invalid"},
    {TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED, 5305, "http status code is not supported"},
    {TARVIK_ERR_HTTP_METHOD_NOT_SUPPORTED, 5306, "http request method is not supported"},
    {TARVIK_ERR_HTTP_NO_CONTENT_LENGTH, 5307, "header response can not found 'Content-Length'"},
    {TARVIK_ERR_HTTP_NO_LOCATION, 5308, "header response can not found 'Location'"},
    {TARVIK_ERR_HTTP_CREATE_TWICE, 5309, "http client cannot create twice"},
    {TARVIK_ERR_COMMUNICATION_NO_DATA, 6000, "communication recv no data"},
    {TARVIK_ERR_COMMUNICATION_NO_RETRY, 6001, "communication can not retry again"},
};

TEST(ErrorCodeTest, EveryOwnCodeHasItsValueAndText) {
    // Collects the values met so far, both to detect a number used twice and to count the rows at
    // the end.
    std::set<int> seen;
    for (const CodeText& c : kCodes) {
        // Adds the current code to any failure message from this pass of the loop, as the
        // expectations themselves do not say which row they belong to.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(static_cast<int>(c.constant), c.value);
        // insert reports false in its second member when the value is already in the set, so two
        // rows with one number fail here even if each matches its own constant.
        EXPECT_TRUE(seen.insert(c.value).second) << "duplicate value";
        // Compares characters, not pointers, so the texts must match exactly, including their odd
        // spellings. Correcting a text in the library means changing its row too.
        EXPECT_STREQ(ErrorCodeToString(c.value), c.text);
    }
    // Guards against a row being dropped from the table, which the loop alone could not notice. A
    // new constant needs a new row and a higher number here.
    EXPECT_EQ(seen.size(), 97u);
}

TEST(ErrorCodeTest, PositiveCodesOutsideTheTableAreUnknown) {
    // Most of these sit right at the edge of a block of codes: 999 is just below 1000, 1002 just
    // after 1001, 2017 just after 2016, and 3099 just before 3100. An off-by-one in a range check
    // or a table lookup would therefore show. The rest lie far from any block, up to the largest
    // 32-bit int.
    for (int code : {999, 1002, 2017, 3003, 3099, 3209, 3508, 4006, 4105, 5310, 6002, 7000, 1, 100,
                     2147483647}) {
        SCOPED_TRACE(code);
        // The fallback is one fixed text that does not contain the number, unlike the fallback for
        // negative codes, so a caller that needs the number has to log it separately.
        EXPECT_STREQ(ErrorCodeToString(code), "unknown system error code=error");
    }
}

TEST(ErrorCodeTest, NegativeCodesGiveLibuvTexts) {
    // Negative values are libuv's own codes. They are named by constant because on Unix many of
    // them are negated errno values, whose numbers differ between platforms.
    for (int code :
         {UV_ECANCELED, UV_EOF, UV_EINVAL, UV_ECONNREFUSED, UV_ETIMEDOUT, UV_EAI_NONAME}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(ErrorCodeToString(code), uv_strerror(code));
    }
    // The loop only shows agreement with libuv. These two literals also pin the words a caller
    // sees, so a libuv with other wording would fail here.
    EXPECT_STREQ(ErrorCodeToString(UV_ECANCELED), "operation canceled");
    EXPECT_STREQ(ErrorCodeToString(UV_EOF), "end of file");
}

// libuv's fallback text for a value it does not know, without the copy that
// uv_strerror leaks for every such call (ASan's leak check would see it).
TEST(ErrorCodeTest, UnknownNegativeCodeGivesLibuvFallbackText) {
    // Codes far outside libuv's range, down to one above the smallest 32-bit int.
    for (int code : {-123456, -99999, -2147483647}) {
        SCOPED_TRACE(code);
        // Large enough for the longest case: "Unknown system error " has 21 characters and
        // "-2147483647" has 11, which makes 33 bytes with the terminator.
        char expected[64];
        // Writes into the caller's buffer, so the expected text needs no allocation that would
        // have to be released.
        uv_strerror_r(code, expected, sizeof(expected));
        EXPECT_STREQ(ErrorCodeToString(code), expected);
        // Spells the fallback out as well, so the number must appear in decimal with its sign, for
        // example "Unknown system error -99999".
        EXPECT_EQ(std::string(ErrorCodeToString(code)),
                  "Unknown system error " + std::to_string(code));
    }
}

// The public header is C: a C translation unit sees the same values.
TEST(ErrorCodeTest, HeaderCompilesAsC) {
    // Both sides come to 0 + 3503 + 6001 = 9504. The left one is computed by the C code and the
    // right one by this C++ file, from the same header.
    EXPECT_EQ(runtime_c_errcode_sum(),
              TARVIK_ERR_NO_ERRNO + TARVIK_ERR_TIMER_TIMEOUT + TARVIK_ERR_COMMUNICATION_NO_RETRY);
}

}  // namespace
}  // namespace tarvik
