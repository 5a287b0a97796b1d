/* morv-resolve: a small host program of the morv library. It resolves the
 * host names given on the command line through the library's C interface
 * (include/tarvik.h and libmorv.so, nothing else), can send a payload to an
 * access gateway and report connection outcomes, and prints one line per
 * result. Exit status: 0 when every request succeeded, 1 when one failed,
 * 2 for a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tarvik.h"

/* These two limits size the arrays in struct options. parse_options refuses the 65th host or the
   17th report as a usage error and drops nothing silently. */
#define MAX_HOSTS 64
#define MAX_REPORTS 16

/* The defaults and ranges named in this text are set in parse_options, so a change there has to be
   repeated here. */
static void usage(FILE* out) {
    fputs(
        "Usage: morv-resolve [OPTIONS] [HOST...]\n"
        "\n"
        "Resolves each HOST through the morv library (GSLB servers, address cache,\n"
        "system resolver) and prints one line per result:\n"
        "  HOST -> ADDRESS  (task ID, CODE NAME, TIME ms)\n"
        "\n"
        "Resolution:\n"
        "  -p, --protocol NAME        resolve for one protocol: http, https, grpc,\n"
        "                             grpc-ssl or any; the answer then has a port\n"
        "                             (default: any address, no port)\n"
        "  -l, --list                 resolve all HOSTs in one list request\n"
        "  -r, --repeat N             resolve the HOSTs N times, one round after\n"
        "                             the other; later rounds come from the cache\n"
        "\n"
        "Access gateway:\n"
        "  -s, --send GATEWAY         send a payload to the access gateway host\n"
        "      --service TEXT         first path segment (default: demo)\n"
        "      --interface-version TEXT  second path segment (default: 1)\n"
        "      --interface-name TEXT  third path segment (default: echo)\n"
        "      --channel-type 1|2     1 http-udef, 2 http-json (default: 1)\n"
        "      --payload TEXT         the bytes to send (default: hello)\n"
        "\n"
        "Connection reports (sent before the resolutions):\n"
        "      --report IP,ok|fail[,PORT,PROTOCOL]\n"
        "                             report a connection to IP as a success or\n"
        "                             failure; repeatable. Without PORT and\n"
        "                             PROTOCOL the report names protocol any.\n"
        "\n"
        "Library settings:\n"
        "  -c, --channel NAME         channel name sent to the GSLB servers\n"
        "  -d, --data-dir DIR         directory of the cache file gslb.data\n"
        "                             (default: the library's, the working directory)\n"
        "  -t, --timeout SECONDS      wait at most this long for each round (default 30)\n"
        "  -h, --help                 this text\n"
        "\n"
        "Example:\n"
        "  morv-resolve -c demo -d /tmp www.example.test api.example.test\n",
        out);
}

/* ---- error codes --------------------------------------------------------- */

struct code_name {
    /* An error code in k_codes, a protocol constant in the table of protocol_from_name. */
    int code;
    const char* name;
};

/* The # operator takes the argument's spelling before macro expansion, so
   CODE(TARVIK_ERR_PARAM_EMPTY) pairs the value with the text "TARVIK_ERR_PARAM_EMPTY" even if the
   constant is itself a macro. */
#define CODE(c) \
    { c, #c }
/* Searched from the top, so the order matters only if two constants share a value; the first would
   win. A positive code without a line here prints as "unknown code". */
static const struct code_name k_codes[] = {
    CODE(TARVIK_ERR_NO_ERRNO),
    CODE(TARVIK_ERR_SDK_NOT_INITIAL),
    CODE(TARVIK_ERR_SDK_ALREADY_INITIAL),
    CODE(TARVIK_ERR_PARAM_EMPTY),
    CODE(TARVIK_ERR_PARAM_FORMAT),
    CODE(TARVIK_ERR_PARAM_INVALID),
    CODE(TARVIK_ERR_PARAM_RANGE),
    CODE(TARVIK_ERR_TASK_MANAGER_ALREADY_INITIAL),
    CODE(TARVIK_ERR_TASK_MANAGER_NOT_INITIAL),
    CODE(TARVIK_ERR_TASK_INIT_FAILED),
    CODE(TARVIK_ERR_TASK_ID_ZERO),
    CODE(TARVIK_ERR_TASK_ID_NOT_FOUND),
    CODE(TARVIK_ERR_TASK_TYPE_NOT_SUPPORTED),
    CODE(TARVIK_ERR_TASK_TYPE_UNKNOWN),
    CODE(TARVIK_ERR_TASK_CALLBACK_NOT_FOUND),
    CODE(TARVIK_ERR_TASK_ID_INVALID),
    CODE(TARVIK_ERR_TASK_MANAGER_REFERENCED),
    CODE(TARVIK_ERR_TASK_MANAGER_USER_NOT_FOUND),
    CODE(TARVIK_ERR_TASK_INIT_TWICE),
    CODE(TARVIK_ERR_TASK_NOT_INITIAL),
    CODE(TARVIK_ERR_JSON_PARSE),
    CODE(TARVIK_ERR_JSON_TYPE_INVALID),
    CODE(TARVIK_ERR_JSON_VALUE_NULL),
    CODE(TARVIK_ERR_BASE64_DECODE),
    CODE(TARVIK_ERR_BASE64_ENCODE),
    CODE(TARVIK_ERR_THREAD_ALREADY_INITIAL),
    CODE(TARVIK_ERR_THREAD_NOT_INITIAL),
    CODE(TARVIK_ERR_THREAD_CREATE),
    CODE(TARVIK_ERR_THREAD_SAME_THREAD),
    CODE(TARVIK_ERR_THREAD_MSG_NOT_FOUND),
    CODE(TARVIK_ERR_THREAD_MSG_CANCEL),
    CODE(TARVIK_ERR_THREAD_COND_TIMEOUT),
    CODE(TARVIK_ERR_THREAD_CROSS_THREAD),
    CODE(TARVIK_ERR_THREAD_MAIN_INIT),
    CODE(TARVIK_ERR_UV_LOOP_INIT),
    CODE(TARVIK_ERR_UV_ASYNC_INIT),
    CODE(TARVIK_ERR_UV_NO_HANDLE),
    CODE(TARVIK_ERR_OUT_OF_MEMORY),
    CODE(TARVIK_ERR_TIMER_ALREADY_STARTED),
    CODE(TARVIK_ERR_TIMER_NOT_STARTED),
    CODE(TARVIK_ERR_TIMER_NOT_FOUND),
    CODE(TARVIK_ERR_TIMER_TIMEOUT),
    CODE(TARVIK_ERR_TIMER_ALREADY_INITIAL),
    CODE(TARVIK_ERR_TIMER_NOT_INITIAL),
    CODE(TARVIK_ERR_TIMER_BUSY),
    CODE(TARVIK_ERR_TIMER_START_TWICE),
    CODE(TARVIK_ERR_FILE_ALREADY_OPENED),
    CODE(TARVIK_ERR_FILE_NOT_OPENED),
    CODE(TARVIK_ERR_FILE_OBJECT_NOT_FOUND),
    CODE(TARVIK_ERR_LOG_ALREADY_INITIAL),
    CODE(TARVIK_ERR_LOG_NO_UV_LOOP),
    CODE(TARVIK_ERR_LOG_OPEN_FILE),
    CODE(TARVIK_ERR_STAT_INIT),
    CODE(TARVIK_ERR_STAT_REPORT_ID_NOT_FOUND),
    CODE(TARVIK_ERR_TASK_DEBUG_INFO_CREATE),
    CODE(TARVIK_ERR_PROTOCOL_PACKAGE_EMPTY),
    CODE(TARVIK_ERR_PROTOCOL_IP_LIST_EMPTY),
    CODE(TARVIK_ERR_PROTOCOL_IP_LIST_INCOMPLETE),
    CODE(TARVIK_ERR_PROTOCOL_VERSION_NOT_SUPPORTED),
    CODE(TARVIK_ERR_PROTOCOL_IP_NULL),
    CODE(TARVIK_ERR_PROTOCOL_PORT_INVALID),
    CODE(TARVIK_ERR_GSLB_UNDEFINED),
    CODE(TARVIK_ERR_GSLB_SYSTEM_ERROR),
    CODE(TARVIK_ERR_GSLB_DATA_NOT_FOUND),
    CODE(TARVIK_ERR_GSLB_UNKNOWN_STRATEGY),
    CODE(TARVIK_ERR_GSLB_OVERLOAD),
    CODE(TARVIK_ERR_GSLB_IPS_CACHE_EMPTY),
    CODE(TARVIK_ERR_QUERY_PARTIAL),
    CODE(TARVIK_ERR_QUERY_NONE),
    CODE(TARVIK_ERR_QUERY_START_TWICE),
    CODE(TARVIK_ERR_HOST_IPS_CACHE_CREATE),
    CODE(TARVIK_ERR_NO_UV_LOOP),
    CODE(TARVIK_ERR_DNS_HOST_EMPTY),
    CODE(TARVIK_ERR_DNS_IP_LIST_EMPTY),
    CODE(TARVIK_ERR_DNS_BUSY),
    CODE(TARVIK_ERR_DNS_USED_TWICE),
    CODE(TARVIK_ERR_TCP_NOT_CREATED),
    CODE(TARVIK_ERR_TCP_CREATE),
    CODE(TARVIK_ERR_TCP_NOT_CONNECTED),
    CODE(TARVIK_ERR_TCP_SEND_EMPTY),
    CODE(TARVIK_ERR_TCP_NOT_FOUND),
    CODE(TARVIK_ERR_TCP_CLOSING),
    CODE(TARVIK_ERR_TCP_RECV_NO_DATA),
    CODE(TARVIK_ERR_TCP_NO_THREAD),
    CODE(TARVIK_ERR_TCP_CREATE_TWICE),
    CODE(TARVIK_ERR_HTTP_SEND_EMPTY),
    CODE(TARVIK_ERR_HTTP_STATUS_LINE_INVALID),
    CODE(TARVIK_ERR_HTTP_HEADER_FORMAT_INVALID),
    CODE(TARVIK_ERR_HTTP_HEADER_INCOMPLETE),
    CODE(TARVIK_ERR_HTTP_LOCATION_INVALID),
    CODE(TARVIK_ERR_HTTP_STATUS_NOT_SUPPORTED),
    CODE(TARVIK_ERR_HTTP_METHOD_NOT_SUPPORTED),
    CODE(TARVIK_ERR_HTTP_NO_CONTENT_LENGTH),
    CODE(TARVIK_ERR_HTTP_NO_LOCATION),
    CODE(TARVIK_ERR_HTTP_CREATE_TWICE),
    CODE(TARVIK_ERR_COMMUNICATION_NO_DATA),
    CODE(TARVIK_ERR_COMMUNICATION_NO_RETRY),
};
#undef CODE

/* libuv's name-resolution codes as libuv numbers them on Linux. */
static const char* const k_resolver_codes[] = {
    "UV_EAI_ADDRFAMILY",    "UV_EAI_AGAIN",    "UV_EAI_BADFLAGS", "UV_EAI_CANCELED",
    "UV_EAI_FAIL",          "UV_EAI_FAMILY",   "UV_EAI_MEMORY",   "UV_EAI_NODATA",
    "UV_EAI_NONAME",        "UV_EAI_OVERFLOW", "UV_EAI_SERVICE",  "UV_EAI_SOCKTYPE",
    "libuv resolver error", "UV_EAI_BADHINTS", "UV_EAI_PROTOCOL"};

/* The constant's name for a code of the library. Negative codes are libuv's,
 * passed through: on Linux the small ones are negated errno values. */
static const char* code_name(int code) {
    /* The library's own codes are tried first; the ranges below apply only to what the table does
       not hold. */
    size_t i;
    for (i = 0; i < sizeof(k_codes) / sizeof(k_codes[0]); ++i) {
        if (k_codes[i].code == code) {
            return k_codes[i].name;
        }
    }
    /* The table has 15 entries, for -3000 down to -3014, and the distance from -3000 is the index:
       -3008 gives 8, "UV_EAI_NONAME". The bounds and the table must change together. */
    if (code <= -3000 && code >= -3014) {
        return k_resolver_codes[-3000 - code];
    }
    /* On Linux -111 becomes strerror(111), "Connection refused". */
    if (code < 0 && code > -200) {
        return strerror(-code);
    }
    /* Catches libuv codes outside both ranges, such as UV_EOF at -4095. */
    return code < 0 ? "libuv error" : "unknown code";
}

/* ---- protocols ----------------------------------------------------------- */

static int protocol_from_name(const char* name) {
    /* The spellings accepted by --protocol and --report; protocol_name holds the same pairs the
       other way round, so a new protocol goes into both. */
    static const struct code_name names[] = {{TARVIK_PROTOCOL_HTTP, "http"},
                                             {TARVIK_PROTOCOL_HTTPS, "https"},
                                             {TARVIK_PROTOCOL_GRPC, "grpc"},
                                             {TARVIK_PROTOCOL_GRPC_SSL, "grpc-ssl"},
                                             {TARVIK_PROTOCOL_ANY, "any"}};
    size_t i;
    for (i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        if (strcmp(names[i].name, name) == 0) {
            return names[i].code;
        }
    }
    /* 0 stands for an unknown name, and struct options and struct report use 0 for "no protocol
       given". Both rest on no protocol constant being 0. */
    return 0;
}

static const char* protocol_name(int protocol) {
    switch (protocol) {
        case TARVIK_PROTOCOL_HTTP:
            return "http";
        case TARVIK_PROTOCOL_HTTPS:
            return "https";
        case TARVIK_PROTOCOL_GRPC:
            return "grpc";
        case TARVIK_PROTOCOL_GRPC_SSL:
            return "grpc-ssl";
        case TARVIK_PROTOCOL_ANY:
            return "any";
        default:
            /* A string is needed even for a value not listed, since the result goes straight into
               a %s. */
            return "?";
    }
}

/* ---- waiting for callbacks ---------------------------------------------- */

/* Callbacks arrive on the library's callback thread; the main thread waits
 * until as many as it expects have been printed. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Signalled by finish_one and waited on in wait_all, with g_mutex held while g_pending is checked. */
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
/* Callbacks still awaited, guarded by g_mutex. It goes up through expect before a request is made
   and down in finish_one. */
static int g_pending = 0;
/* Guarded by g_mutex. Once set it is not cleared, so one failure in an early round still decides
   the exit status. */
static int g_failed = 0;
/* Set by start_round before a round's first request; the times printed by the callbacks count from
   here, not from the start of their own request. */
static struct timespec g_round_start;

/* The monotonic clock keeps a change of the system time out of the result. The nanosecond
   difference may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800 = 200 ms. */
static double elapsed_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - g_round_start.tv_sec) * 1000.0 +
           (double)(now.tv_nsec - g_round_start.tv_nsec) / 1e6;
}

/* The last step of each callback, after its line has been printed and flushed, because the main
   thread may go on as soon as the count reaches zero. The failure flag is set under the same lock,
   so a woken main thread sees it too. */
static void finish_one(int errcode) {
    pthread_mutex_lock(&g_mutex);
    if (errcode != 0) {
        g_failed = 1;
    }
    --g_pending;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_mutex);
}

/* Called before the request, since the callback runs on another thread and may arrive before the
   library call has returned. A negative n takes the count back when the request was refused. No
   signal is needed for that: the one thread that waits is the one calling here. */
static void expect(int n) {
    pthread_mutex_lock(&g_mutex);
    g_pending += n;
    pthread_mutex_unlock(&g_mutex);
}

/* 0 when every expected callback came within the time-out. */
static int wait_all(int timeout_s) {
    struct timespec deadline;
    int rc = 0;
    /* A condition variable with default attributes measures its deadline on the realtime clock. A
       monotonic time would usually lie far in the past for it and end the wait at once. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_s;
    pthread_mutex_lock(&g_mutex);
    /* Looks at the count again after each wake-up, because a wake-up may be spurious or announce
       just one of several answers. A non-zero rc, normally ETIMEDOUT, ends the loop. */
    while (g_pending > 0 && rc == 0) {
        rc = pthread_cond_timedwait(&g_cond, &g_mutex, &deadline);
    }
    /* The count decides, not rc: if the last answer came in just as the time ran out, the round
       still counts as complete. */
    if (g_pending > 0) {
        g_failed = 1;
        rc = 1;
    } else {
        rc = 0;
    }
    g_pending = 0;
    pthread_mutex_unlock(&g_mutex);
    return rc;
}

/* Serves single and list requests alike; a list request brings one call per distinct host. Lines
   appear in the order the answers arrive, which need not be that of the command line. A missing
   address prints as "-". */
static void on_addr(const char* host, const char* ip, void* user_data, uint64_t task_id,
                    int errcode) {
    (void)user_data;
    printf("%s -> %s  (task %llu, %d %s, %.1f ms)\n", host, ip != NULL ? ip : "-",
           (unsigned long long)task_id, errcode, code_name(errcode), elapsed_ms());
    /* Output to a pipe or file is fully buffered, so without this the line would not show as soon
       as the answer is in. */
    fflush(stdout);
    finish_one(errcode);
}

/* Like on_addr, for requests that name a protocol. Without an address the port and protocol are
   left out of the line, as they would say nothing. */
static void on_protocol_addr(const char* host, const char* ip, int port, int protocol,
                             void* user_data, uint64_t task_id, int errcode) {
    (void)user_data;
    if (ip != NULL) {
        printf("%s -> %s port %d %s  (task %llu, %d %s, %.1f ms)\n", host, ip, port,
               protocol_name(protocol), (unsigned long long)task_id, errcode, code_name(errcode),
               elapsed_ms());
    } else {
        printf("%s -> -  (task %llu, %d %s, %.1f ms)\n", host, (unsigned long long)task_id, errcode,
               code_name(errcode), elapsed_ms());
    }
    fflush(stdout);
    finish_one(errcode);
}

static void on_data(const char* data, int data_len, uint64_t task_id, void* user_data,
                    int errcode) {
    /* The pointer send_payload passed as user data. It refers to the command line, which lives as
       long as the program, so it stays valid on this thread. */
    const char* gateway = (const char*)user_data;
    /* The precision limits what printf reads, so data needs no terminating zero. A reply of 1500
       bytes is announced with its full length and shown up to byte 200; a zero byte inside it ends
       the shown text earlier. */
    if (data != NULL) {
        printf("send %s -> %d bytes: \"%.*s\"  (task %llu, %d %s, %.1f ms)\n", gateway, data_len,
               data_len > 200 ? 200 : data_len, data, (unsigned long long)task_id, errcode,
               code_name(errcode), elapsed_ms());
    } else {
        printf("send %s -> -  (task %llu, %d %s, %.1f ms)\n", gateway, (unsigned long long)task_id,
               errcode, code_name(errcode), elapsed_ms());
    }
    fflush(stdout);
    finish_one(errcode);
}

/* For failures found on the main thread, where no callback comes and finish_one does not run.
   Taking the mutex inside means it must not be called with g_mutex held. */
static void mark_failed(void) {
    pthread_mutex_lock(&g_mutex);
    g_failed = 1;
    pthread_mutex_unlock(&g_mutex);
}

/* A request the library refused at once. */
static void refused(const char* what, const char* name, int rc) {
    /* The first part is a prefix such as "send " and may be empty. No callback follows a refusal,
       so the callers take back their expected count before they come here. */
    printf("%s%s -> refused  (%d %s)\n", what, name, rc, code_name(rc));
    fflush(stdout);
    mark_failed();
}

/* ---- options ------------------------------------------------------------- */

struct report {
    /* Holds 63 characters and the terminating zero; parse_report refuses longer text instead of
       cutting it. */
    char ip[64];
    int success;
    /* Used only together with a protocol; send_reports leaves it out otherwise. */
    int port;
    int protocol; /* 0: the report without protocol */
};

/* The text pointers refer to argv or to string literals, so nothing here is freed and the struct
   may be copied freely. */
struct options {
    const char* hosts[MAX_HOSTS];
    int host_count;
    int protocol; /* 0: tarvik_getaddrinfo */
    int list;
    int repeat;
    int timeout_s;
    /* NULL when not given, as for data_dir; the field passed to tarvik_init then stays empty. */
    const char* channel;
    const char* data_dir;
    /* NULL means no payload is sent. */
    const char* gateway;
    const char* service;
    const char* interface_name;
    const char* interface_version;
    int channel_type;
    const char* payload;
    struct report reports[MAX_REPORTS];
    int report_count;
};

/* The value of an option given as "--name VALUE" or "--name=VALUE". */
static const char* option_value(int argc, char** argv, int* i, const char* arg, size_t name_len) {
    /* An empty value counts as given: "--channel=" returns "" and not NULL. */
    if (arg[name_len] == '=') {
        return arg + name_len + 1;
    }
    /* At the end of the command line there is no next argument to take, and the caller reports the
       missing value. */
    if (arg[name_len] != '\0' || *i + 1 >= argc) {
        return NULL;
    }
    *i += 1;
    /* Advancing the caller's index keeps its loop from reading the value as the next argument. The
       value is taken whatever it looks like, so "-c -l" sets the channel to "-l". */
    return argv[*i];
}

/* A short name must match the whole argument, so "-r 3" works and "-r3" does not. A long name must
   end at the end of the argument or at "=", so "--listing" is not taken for "--list". name_len
   tells option_value where the name stops. short_name is NULL for options with a long form only. */
static int matches(const char* arg, const char* short_name, const char* long_name,
                   size_t* name_len) {
    size_t n;
    if (short_name != NULL && strcmp(arg, short_name) == 0) {
        *name_len = strlen(short_name);
        return 1;
    }
    n = strlen(long_name);
    if (strncmp(arg, long_name, n) == 0 && (arg[n] == '\0' || arg[n] == '=')) {
        *name_len = n;
        return 1;
    }
    return 0;
}

/* Returns 1 on success. On failure *out keeps its old value. */
static int parse_int(const char* text, int min, int max, int* out) {
    char* end = NULL;
    long value;
    /* NULL is allowed so that callers can pass option_value's result on unchecked; a missing value
       and an empty one fail alike. */
    if (text == NULL || *text == '\0') {
        return 0;
    }
    value = strtol(text, &end, 10);
    /* Text left over after the number fails, as in "12x". A number too large for long comes back
       from strtol as the largest or smallest long and falls outside the range. The bounds are
       ints, so the cast below loses nothing. */
    if (*end != '\0' || value < min || value > max) {
        return 0;
    }
    *out = (int)value;
    return 1;
}

/* IP,ok|fail[,PORT,PROTOCOL] */
static int parse_report(const char* text, struct report* out) {
    char copy[256];
    char* fields[4];
    int count = 0;
    char* p;
    /* The split below writes zeros over the commas, so it works on a copy and leaves argv whole
       for error messages. Text of 256 characters or more does not fit and is refused. */
    if (strlen(text) >= sizeof(copy)) {
        return 0;
    }
    strcpy(copy, text);
    p = copy;
    /* Each comma becomes the end of one field. "IP,ok,443,https" gives count 4 and leaves p NULL,
       because no comma follows the last field. */
    while (count < 4) {
        fields[count++] = p;
        p = strchr(p, ',');
        if (p == NULL) {
            break;
        }
        *p++ = '\0';
    }
    /* p is still set when a comma follows the fourth field, so a fifth field is refused. Three
       fields are refused as well, since a port needs its protocol. */
    if (p != NULL || (count != 2 && count != 4) || strlen(fields[0]) >= sizeof(out->ip)) {
        return 0;
    }
    strcpy(out->ip, fields[0]);
    if (strcmp(fields[1], "ok") == 0) {
        out->success = 1;
    } else if (strcmp(fields[1], "fail") == 0) {
        out->success = 0;
    } else {
        return 0;
    }
    out->port = 0;
    out->protocol = 0;
    if (count == 4) {
        if (!parse_int(fields[2], 0, 65535, &out->port)) {
            return 0;
        }
        out->protocol = protocol_from_name(fields[3]);
        /* An unknown protocol name fails the whole option; accepted as 0, it would turn the report
           into one without port and protocol. */
        if (out->protocol == 0) {
            return 0;
        }
    }
    return 1;
}

/* Returns 2, the exit status for a usage error, so callers can write "return bad_usage(...)". With
   arg NULL the colon is left out too. */
static int bad_usage(const char* message, const char* arg) {
    fprintf(stderr, "morv-resolve: %s%s%s\n", message, arg != NULL ? ": " : "",
            arg != NULL ? arg : "");
    fprintf(stderr, "Try 'morv-resolve --help'.\n");
    return 2;
}

/* 0 to go on, 1 for --help, 2 for a usage error. */
static int parse_options(int argc, char** argv, struct options* o) {
    int i;
    /* Zeroing gives the "not given" values: NULL for the channel, data directory and gateway, 0
       for the protocol, the list flag and the counts. The lines below set the defaults that
       differ. */
    memset(o, 0, sizeof(*o));
    o->repeat = 1;
    o->timeout_s = 30;
    o->service = "demo";
    o->interface_name = "echo";
    o->interface_version = "1";
    o->channel_type = TARVIK_CHANNEL_TYPE_HTTP_UDEF;
    o->payload = "hello";
    for (i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = NULL;
        size_t n = 0;
        /* Takes effect when it is reached, so a faulty option before it is reported first and one
           after it is not looked at. */
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            usage(stdout);
            return 1;
        } else if (matches(arg, "-l", "--list", &n) && arg[n] == '\0') {
            /* Needs the bare name. "--list=x" fails the test above, matches nothing further down
               and ends as an unknown option. */
            o->list = 1;
        } else if (matches(arg, "-p", "--protocol", &n)) {
            value = option_value(argc, argv, &i, arg, n);
            /* A missing value and an unknown name both give 0 here and share one message. */
            o->protocol = value != NULL ? protocol_from_name(value) : 0;
            if (o->protocol == 0) {
                return bad_usage("unknown protocol", value);
            }
        } else if (matches(arg, "-r", "--repeat", &n)) {
            if (!parse_int(option_value(argc, argv, &i, arg, n), 1, 100, &o->repeat)) {
                return bad_usage("--repeat needs a number from 1 to 100", NULL);
            }
        } else if (matches(arg, "-t", "--timeout", &n)) {
            if (!parse_int(option_value(argc, argv, &i, arg, n), 1, 3600, &o->timeout_s)) {
                return bad_usage("--timeout needs a number of seconds from 1 to 3600", NULL);
            }
        } else if (matches(arg, "-c", "--channel", &n)) {
            o->channel = option_value(argc, argv, &i, arg, n);
            if (o->channel == NULL) {
                return bad_usage("--channel needs a name", NULL);
            }
        } else if (matches(arg, "-d", "--data-dir", &n)) {
            o->data_dir = option_value(argc, argv, &i, arg, n);
            if (o->data_dir == NULL) {
                return bad_usage("--data-dir needs a directory", NULL);
            }
        } else if (matches(arg, "-s", "--send", &n)) {
            o->gateway = option_value(argc, argv, &i, arg, n);
            if (o->gateway == NULL) {
                return bad_usage("--send needs a gateway host", NULL);
            }
        } else if (matches(arg, NULL, "--service", &n)) {
            /* A missing value leaves NULL here, as for the other text options with a default; the
               check at the end of the loop body catches it. */
            o->service = option_value(argc, argv, &i, arg, n);
        } else if (matches(arg, NULL, "--interface-name", &n)) {
            o->interface_name = option_value(argc, argv, &i, arg, n);
        } else if (matches(arg, NULL, "--interface-version", &n)) {
            o->interface_version = option_value(argc, argv, &i, arg, n);
        } else if (matches(arg, NULL, "--channel-type", &n)) {
            if (!parse_int(option_value(argc, argv, &i, arg, n), 1, 2, &o->channel_type)) {
                return bad_usage("--channel-type needs 1 or 2", NULL);
            }
        } else if (matches(arg, NULL, "--payload", &n)) {
            o->payload = option_value(argc, argv, &i, arg, n);
        } else if (matches(arg, NULL, "--report", &n)) {
            value = option_value(argc, argv, &i, arg, n);
            /* Tested before parse_report writes to reports[report_count], which would otherwise
               lie past the array. */
            if (o->report_count == MAX_REPORTS) {
                return bad_usage("too many --report options", NULL);
            }
            if (value == NULL || !parse_report(value, &o->reports[o->report_count])) {
                return bad_usage("--report needs IP,ok|fail[,PORT,PROTOCOL]", value);
            }
            /* Counted only once parsing has succeeded. A failed parse may leave a half-filled
               entry, but it stays outside the count. */
            ++o->report_count;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            /* A lone "-" does not come here; it is taken as a host name. */
            return bad_usage("unknown option", arg);
        } else {
            if (o->host_count == MAX_HOSTS) {
                return bad_usage("too many hosts", NULL);
            }
            o->hosts[o->host_count++] = arg;
        }
        /* The four start with a default and turn NULL only through an option without its value, so
           arg is the option at fault. An empty text such as "--payload=" passes. */
        if (o->service == NULL || o->interface_name == NULL || o->interface_version == NULL ||
            o->payload == NULL) {
            return bad_usage("an option needs a value", arg);
        }
    }
    if (o->host_count == 0 && o->gateway == NULL && o->report_count == 0) {
        return bad_usage("nothing to do: give a HOST, --send or --report", NULL);
    }
    /* The list call takes no protocol, so the choice would be lost without a word. */
    if (o->list && o->protocol != 0) {
        return bad_usage("--list resolves for the protocol any only", NULL);
    }
    return 0;
}

/* ---- the work ------------------------------------------------------------ */

static void copy_text(char* field, size_t size, const char* text) {
    /* NULL leaves the field as it is, and the callers have zeroed it, so it stays an empty string. */
    if (text != NULL) {
        strncpy(field, text, size - 1);
        /* strncpy adds no zero when the text fills the space. Longer text is cut: a field of 16
           bytes keeps 15 characters. */
        field[size - 1] = '\0';
    }
}

/* The number of callbacks a list request is expected to bring, one per different name. The
   comparison is exact, so names that differ in case count separately. */
static int distinct_hosts(const struct options* o) {
    int count = 0;
    int i;
    int j;
    for (i = 0; i < o->host_count; ++i) {
        /* Stops at the first earlier host with the same name, so j reaches i only for a name not
           seen before. For a, b, a the three passes add 1, 1 and 0, giving 2. */
        for (j = 0; j < i && strcmp(o->hosts[i], o->hosts[j]) != 0; ++j) {
        }
        count += j == i;
    }
    return count;
}

static void start_round(void) {
    clock_gettime(CLOCK_MONOTONIC, &g_round_start);
}

/* Reports are answered by the return code and bring no callback, so nothing is expected or waited
   for. A failed one is noted for the exit status and the rest still go out. */
static void send_reports(const struct options* o) {
    int i;
    for (i = 0; i < o->report_count; ++i) {
        const struct report* r = &o->reports[i];
        /* A success carries its time in seconds since 1970. */
        const int64_t now = (int64_t)time(NULL);
        int rc;
        if (r->protocol == 0) {
            rc = tarvik_report_connect_status(r->ip, r->success != 0, now);
        } else {
            rc = tarvik_report_connect_status_protocol(r->ip, r->port, r->protocol, r->success != 0,
                                                       now);
        }
        printf("report %s %s%s%s -> %d %s\n", r->ip, r->success ? "ok" : "fail",
               r->protocol != 0 ? " " : "", r->protocol != 0 ? protocol_name(r->protocol) : "", rc,
               code_name(rc));
        if (rc != 0) {
            mark_failed();
        }
    }
    fflush(stdout);
}

static void resolve_round(struct options* o) {
    uint64_t task_id = 0;
    int i;
    int rc;
    start_round();
    if (o->list) {
        /* Counted before the call, as the first answer may come while it is still running. */
        expect(distinct_hosts(o));
        rc = tarvik_getaddrinfo_list(o->hosts, o->host_count, NULL, &task_id, on_addr);
        if (rc != 0) {
            expect(-distinct_hosts(o));
            refused("list of ", "hosts", rc);
        }
    } else {
        /* The requests are started one after another without waiting, so their answers overlap. A
           host named twice is asked twice here and counted twice, unlike in a list. */
        for (i = 0; i < o->host_count; ++i) {
            expect(1);
            if (o->protocol != 0) {
                rc = tarvik_getaddrinfo_protocol(o->hosts[i], o->protocol, NULL, &task_id,
                                                 on_protocol_addr);
            } else {
                rc = tarvik_getaddrinfo(o->hosts[i], NULL, &task_id, on_addr);
            }
            if (rc != 0) {
                /* The count must go down again or wait_all would sit out its full time for an
                   answer that cannot come. The loop then goes on with the next host. */
                expect(-1);
                refused("", o->hosts[i], rc);
            }
        }
    }
    /* One wait covers the whole round, so the time limit is for all hosts together and the next
       round starts after it. wait_all has already noted the failure. */
    if (wait_all(o->timeout_s) != 0) {
        printf("no answer for every host within %d s\n", o->timeout_s);
    }
}

static void send_payload(const struct options* o) {
    TAG_TARVIK_COMMUNICATION_PARAM param;
    uint64_t task_id = 0;
    int rc;
    /* Fields not set below are passed as zero, and copy_text depends on the text fields being
       empty beforehand. */
    memset(&param, 0, sizeof(param));
    copy_text(param.service, sizeof(param.service), o->service);
    copy_text(param.interface_name, sizeof(param.interface_name), o->interface_name);
    copy_text(param.interface_version, sizeof(param.interface_version), o->interface_version);
    param.channel_type = o->channel_type;
    start_round();
    expect(1);
    /* The payload comes from the command line and holds no zero byte, so strlen gives its full
       length. The gateway goes in a second time as user data for on_data to print; the cast drops
       const, but on_data only reads it. */
    rc =
        tarvik_start_communication_task(o->gateway, &param, o->payload, (int64_t)strlen(o->payload),
                                        (void*)o->gateway, &task_id, on_data);
    if (rc != 0) {
        expect(-1);
        refused("send ", o->gateway, rc);
        /* Nothing is pending after a refusal, so there is no answer to wait for. */
        return;
    }
    if (wait_all(o->timeout_s) != 0) {
        printf("send %s: no answer within %d s\n", o->gateway, o->timeout_s);
    }
}

/* The steps run in a fixed order: the library is started, then come the reports, the resolution
   rounds and the payload, and it is shut down before the exit status is read. A failed request
   does not stop the later steps. */
int main(int argc, char** argv) {
    struct options o;
    TAG_TARVIK_INIT_PARAM init;
    int rc;
    int round;

    rc = parse_options(argc, argv, &o);
    if (rc != 0) {
        /* parse_options gives 1 for --help, which counts as success; the library has not been
           started at this point. */
        return rc == 1 ? 0 : 2;
    }
    memset(&init, 0, sizeof(init));
    copy_text(init.channel, sizeof(init.channel), o.channel);
    copy_text(init.data_dir, sizeof(init.data_dir), o.data_dir);
    rc = tarvik_init(&init);
    /* With no library running there is nothing to shut down, so this leaves without tarvik_uninit. */
    if (rc != 0) {
        fprintf(stderr, "morv-resolve: tarvik_init: %d %s\n", rc, code_name(rc));
        return 1;
    }
    send_reports(&o);
    /* Skipped without hosts, so a run with just --send or --report prints no round lines. */
    for (round = 1; round <= o.repeat && o.host_count > 0; ++round) {
        if (o.repeat > 1) {
            printf("round %d\n", round);
        }
        resolve_round(&o);
    }
    if (o.gateway != NULL) {
        send_payload(&o);
    }
    rc = tarvik_uninit();
    /* A failed shutdown gives exit status 1 even when the requests all succeeded. */
    if (rc != 0) {
        fprintf(stderr, "morv-resolve: tarvik_uninit: %d %s\n", rc, code_name(rc));
        return 1;
    }
    /* Callbacks set the flag on the library's thread under this mutex, so it is read under it too.
       Reading it after the shutdown takes in failures noted until then. */
    pthread_mutex_lock(&g_mutex);
    rc = g_failed ? 1 : 0;
    pthread_mutex_unlock(&g_mutex);
    return rc;
}
