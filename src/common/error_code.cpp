/*
 * Turns an error code into a text a person can read, for the library's own codes and for libuv's
 * alike. The sign picks the source: negative codes are libuv's, zero and positive ones are looked
 * up in the switch of OwnCodeText. A negative code is first checked against libuv's list, because
 * known and unknown ones take different paths to their text. Each path ends in a text, so the
 * result is never null. Nothing is allocated for the caller and nothing is to be freed.
 */
#include "common/error_code.h"

#include <uv.h>

namespace tarvik {

namespace {

// Returns a string literal, valid for the whole run, or null for a code without a case;
// ErrorCodeToString replaces that null. The parameter is a plain int, so the compiler does not
// warn when a new constant has no case here: it would silently get the general fallback text. Two
// constants with the same value, however, do not compile, since case labels must differ.
const char* OwnCodeText(int code) {
    switch (code) {
        // This is the success value, the one CatchAllocFailure returns when the work went through.
        // It has a text as well, so a caller may format a result without testing it for success
        // first.
        case TARVIK_ERR_NO_ERRNO:
            return "no errno";
        // Besides a missing tarvik_init, a request made from inside one of the host's callbacks
        // ends with this code, since the callback thread is not an initialised thread of the host.
        case TARVIK_ERR_SDK_NOT_INITIAL:
            return "sdk is not initial";
        case TARVIK_ERR_SDK_ALREADY_INITIAL:
            return "sdk already has been initial";
        case TARVIK_ERR_PARAM_EMPTY:
            return "parameter is empty";
        case TARVIK_ERR_PARAM_FORMAT:
            return "parameter format is error";
        case TARVIK_ERR_PARAM_INVALID:
            return "invalid parameter";
        case TARVIK_ERR_PARAM_RANGE:
            return "parameter range is not right";
        case TARVIK_ERR_TASK_MANAGER_ALREADY_INITIAL:
            return "task manager is already initial";
        case TARVIK_ERR_TASK_MANAGER_NOT_INITIAL:
            return "task manager is not initial";
        case TARVIK_ERR_TASK_INIT_FAILED:
            return "failed to initialize task";
        case TARVIK_ERR_TASK_ID_ZERO:
            return "task id is zero";
        case TARVIK_ERR_TASK_ID_NOT_FOUND:
            return "cannot not found the task id";
        case TARVIK_ERR_TASK_TYPE_NOT_SUPPORTED:
            return "don't support the task type";
        case TARVIK_ERR_TASK_TYPE_UNKNOWN:
            return "task type is unknown";
        case TARVIK_ERR_TASK_CALLBACK_NOT_FOUND:
            return "task callback function can not be found";
        case TARVIK_ERR_TASK_ID_INVALID:
            return "task id is invalie";
        case TARVIK_ERR_TASK_MANAGER_REFERENCED:
            return "task manager has non-zero reference, needn't uninit now";
        case TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND:
            return "task manager hasn't found this user";
        case TARVIK_ERR_TASK_INIT_TWICE:
            return "task cannot initialize twice";
        case TARVIK_ERR_TASK_NOT_INITIAL:
            return "task is not initial";
        case TARVIK_ERR_JSON_PARSE:
            return "failed to parse json data";
        case TARVIK_ERR_JSON_TYPE_INVALID:
            return "json value type is invalid";
        case TARVIK_ERR_JSON_VALUE_NULL:
            return "json value is null";
        case TARVIK_ERR_BASE64_DECODE:
            return "failed to decode base64 data";
        case TARVIK_ERR_BASE64_ENCODE:
            return "failed to encode base64 data";
        case TARVIK_ERR_THREAD_ALREADY_INITIAL:
            return "thread is already initial";
        case TARVIK_ERR_THREAD_NOT_INITIAL:
            return "thread is not initial";
        case TARVIK_ERR_THREAD_CREATE:
            return "failed to create thread";
        case TARVIK_ERR_THREAD_SAME_THREAD:
            return "don't support in the same thread";
        case TARVIK_ERR_THREAD_MSG_NOT_FOUND:
            return "message id is not found";
        case TARVIK_ERR_THREAD_MSG_CANCEL:
            return "failed to cancel thread message";
        // Three timeouts have different texts, which tells them apart in output: this one for a
        // wait on a thread condition, "time out" for the timer code further down, and libuv's own
        // text for UV_ETIMEDOUT, which does not pass through this switch.
        case TARVIK_ERR_THREAD_COND_TIMEOUT:
            return "thread cond wait time out";
        case TARVIK_ERR_THREAD_CROSS_THREAD:
            return "don't support in cross threads";
        case TARVIK_ERR_THREAD_MAIN_INIT:
            return "failed to initialize main thread";
        // The codes named after uv here are the library's own. A negative result handed on from a
        // libuv call is described by uv_strerror instead and keeps its precise reason.
        case TARVIK_ERR_UV_LOOP_INIT:
            return "failed to initialize uv loop";
        case TARVIK_ERR_UV_ASYNC_INIT:
            return "failed to initialize uv async";
        case TARVIK_ERR_UV_NO_HANDLE:
            return "uv has no handle";
        // CatchAllocFailure maps both std::bad_alloc and std::length_error to this code, so the
        // text can also mean that a size went past a container's limit.
        case TARVIK_ERR_OUT_OF_MEMORY:
            return "out of memory";
        case TARVIK_ERR_TIMER_ALREADY_STARTED:
            return "timer is already started";
        case TARVIK_ERR_TIMER_NOT_STARTED:
            return "timer has not started";
        case TARVIK_ERR_TIMER_NOT_FOUND:
            return "cannot find this timer";
        case TARVIK_ERR_TIMER_TIMEOUT:
            return "time out";
        case TARVIK_ERR_TIMER_ALREADY_INITIAL:
            return "timer is already initial";
        case TARVIK_ERR_TIMER_NOT_INITIAL:
            return "timer is not initial";
        case TARVIK_ERR_TIMER_BUSY:
            return "timer is busy";
        case TARVIK_ERR_TIMER_START_TWICE:
            return "timer cannot be start twice";
        case TARVIK_ERR_FILE_ALREADY_OPENED:
            return "file is already opened";
        case TARVIK_ERR_FILE_NOT_OPENED:
            return "file is not opened";
        case TARVIK_ERR_FILE_OBJECT_NOT_FOUND:
            return "can not find the file system object";
        case TARVIK_ERR_LOG_ALREADY_INITIAL:
            return "log module is already initial";
        case TARVIK_ERR_LOG_NO_UV_LOOP:
            return "log module has no uv loop";
        case TARVIK_ERR_LOG_OPEN_FILE:
            return "cannot open log file";
        case TARVIK_ERR_STAT_INIT:
            return "failed to initialize stat helper module";
        case TARVIK_ERR_STAT_REPORT_ID_NOT_FOUND:
            return "can not find the report id";
        case TARVIK_ERR_TASK_DEBUG_INFO_CREATE:
            return "task-debug-info module create fail";
        case TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY:
            return "protocol package is empty";
        case TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY:
            return "ip list in protocol response package is empty";
        case TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE:
            return "ip list in protocol response package is not complete";
        case TARVIK_ERR_PROTOCOL_VERSION_NOT_SUPPORTED:
            return "don't support the protocol of this version";
        case TARVIK_ERR_PROTOCOL_IP_NULL:
            return "ip in protocol response package is null";
        case TARVIK_ERR_PROTOCOL_PORT_INVALID:
            return "port in protocol response package is invalid";
        case TARVIK_ERR_GSLB_UNDEFINED:
            return "gslb server error is not defined";
        case TARVIK_ERR_GSLB_SYSTEM_ERROR:
            return "gslb server error is 'system error'";
        case TARVIK_ERR_GSLB_DATA_NOT_FOUND:
            return "gslb server error is 'data not found'";
        case TARVIK_ERR_GSLB_UNKNOWN_STRATEGY:
            return "gslb server error is 'unknown strategy'";
        case TARVIK_ERR_GSLB_OVERLOAD:
            return "gslb server error is 'overload'";
        case TARVIK_ERR_GSLB_IPS_CACHE_EMPTY:
            return "gslb ips cache is empty";
        case TARVIK_ERR_QUERY_PARTIAL:
            return "cannot get ips of all hosts form gslb server";
        case TARVIK_ERR_QUERY_NONE:
            return "cannot get any ips of all hosts from gslb server";
        case TARVIK_ERR_QUERY_START_TWICE:
            return "query cannot start twice";
        case TARVIK_ERR_HOST_IPS_CACHE_CREATE:
            return "host-ips cache is failed to created";
        case TARVIK_ERR_NO_UV_LOOP:
            return "there is no uv loop";
        case TARVIK_ERR_DNS_HOST_EMPTY:
            return "host to query dns is empty";
        case TARVIK_ERR_DNS_IP_LIST_EMPTY:
            return "ip list in dns response is empty";
        case TARVIK_ERR_DNS_BUSY:
            return "dns parser is busy";
        case TARVIK_ERR_DNS_USED_TWICE:
            return "dns cannot be used twice";
        case TARVIK_ERR_TCP_NOT_CREATED:
            return "tcp client is not created";
        case TARVIK_ERR_TCP_CREATE:
            return "failed to create tcp client";
        case TARVIK_ERR_TCP_NOT_CONNECTED:
            return "tcp client is not connected";
        case TARVIK_ERR_TCP_SEND_EMPTY:
            return "tcp client sending package is empty";
        case TARVIK_ERR_TCP_NOT_FOUND:
            return "can not find tcp client";
        case TARVIK_ERR_TCP_CLOSING:
            return "tcp client is closing, can not send or recv";
        case TARVIK_ERR_TCP_RECV_NO_DATA:
            return "tcp client read no data from server";
        case TARVIK_ERR_TCP_NO_THREAD:
            return "tcp client has no ThreadHelper";
        case TARVIK_ERR_TCP_CREATE_TWICE:
            return "tcp client cannot be created twice";
        case TARVIK_ERR_HTTP_SEND_EMPTY:
            return "http client sending data is empty";
        case TARVIK_ERR_HTTP_STATUS_LINE_INVALID:
            return "status line of http response is invalid";
        case TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID:
            return "format of http response header is invalid";
        case TARVIK_ERR_HTTP_HEADER_INCOMPLETE:
            return "http response header is not complete";
        case TARVIK_ERR_HTTP_LOCATION_INVALID:
            return "'Location' of http response is invalid";
        case TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED:
            return "http status code is not supported";
        case TARVIK_ERR_HTTP_METHOD_NOT_SUPPORTED:
            return "http request method is not supported";
        case TARVIK_ERR_HTTP_NO_CONTENT_LENGTH:
            return "header response can not found 'Content-Length'";
        case TARVIK_ERR_HTTP_NO_LOCATION:
            return "header response can not found 'Location'";
        case TARVIK_ERR_HTTP_CREATE_TWICE:
            return "http client cannot create twice";
        case TARVIK_ERR_COMMUNICATION_NO_DATA:
            return "communication recv no data";
        case TARVIK_ERR_COMMUNICATION_NO_RETRY:
            return "communication can not retry again";
        // Null rather than a text keeps "no such code" distinguishable for the caller, which owns
        // the fallback wording.
        default:
            return nullptr;
    }
}

// Tells whether uv_strerror has a fixed text for the code. Only then may it be called without the
// allocation described at UnknownUvCodeText.
bool IsUvCode(int code) {
    switch (code) {
// UV_ERRNO_MAP applies the given macro to every error libuv defines, so this becomes one case
// label per error, all falling through to the single return. The list comes from the uv.h being
// compiled against and needs no upkeep here when libuv gains a code. The text argument is required
// by the map's form but not used.
#define TARVIK_UV_CODE_CASE(name, text) case UV_##name:
        UV_ERRNO_MAP(TARVIK_UV_CODE_CASE)
#undef TARVIK_UV_CODE_CASE
        return true;
        default:
            return false;
    }
}

// libuv's uv_strerror allocates a fresh copy of its fallback text for every
// unknown code and never frees it; format that same text into a per-thread
// buffer instead, so a caller in a loop does not leak.
const char* UnknownUvCodeText(int code) {
    // The longest text is "Unknown system error " with 21 characters plus the 11 of "-2147483648"
    // and the final zero, 33 bytes in all, so 64 are enough for any int.
    thread_local char buffer[64];
    uv_strerror_r(code, buffer, sizeof(buffer));
    // The pointer stays good only until the same thread asks for another unknown code, or ends.
    // Two such codes formatted in one print call, say -100000 and -100001, would both show the
    // text written last; copy the first one if both are needed.
    return buffer;
}

}  // namespace

const char* ErrorCodeToString(int code) {
    // The library's own codes must not be negative, or their cases in OwnCodeText would never be
    // reached. As an example, -4095 is UV_EOF, passes IsUvCode and gives "end of file", while 0
    // goes on to the switch and gives "no errno".
    if (code < 0) {
        return IsUvCode(code) ? uv_strerror(code) : UnknownUvCodeText(code);
    }
    const char* text = OwnCodeText(code);
    // This fallback is a fixed text without the code's number, so a caller that wants to identify
    // an unlisted code has to print the number itself.
    return text != nullptr ? text : "unknown system error code=error";
}

}  // namespace tarvik
