/* The C interface of the morv library: 13 functions, two records and three
 * callback types. Usable from C99 and C++.
 *
 * Every thread of the host that uses the library calls tarvik_init first and
 * tarvik_uninit when it is done. Requests return at once with 0 and a task id
 * (or an error code from tarvik_errcode.h); their outcome arrives later, once,
 * through the host's callback on the library's callback thread. Texts and
 * bytes handed to a callback are valid only while the callback runs. A
 * callback may call the request functions (they return
 * TARVIK_ERR_SDK_NOT_INITIAL there, as the callback thread is no initialised
 * thread of the host); tarvik_init and tarvik_uninit are refused there.
 *
 * Every request copies what it keeps before it returns: the host may reuse
 * its texts, records and buffers at once. */
#ifndef TARVIK_INCLUDE_TARVIK_H
#define TARVIK_INCLUDE_TARVIK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "tarvik_errcode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol flags of tarvik_getaddrinfo_protocol and the connection reports.
 * An address carries exactly one of them; "any" goes with port 0. */
#define TARVIK_PROTOCOL_HTTP 1
#define TARVIK_PROTOCOL_HTTPS 2
#define TARVIK_PROTOCOL_GRPC 4
#define TARVIK_PROTOCOL_GRPC_SSL 8
#define TARVIK_PROTOCOL_ANY 16

/* Channel types of TAG_TARVIK_COMMUNICATION_PARAM, sent as the gateway
 * request's "Channel" header ("http-udef" and "http-json"). */
#define TARVIK_CHANNEL_TYPE_HTTP_UDEF 1
#define TARVIK_CHANNEL_TYPE_HTTP_JSON 2

/* Both records are packed, little-endian and have no padding. Every text is
 * zero-terminated; the library reads at most the field's size less one
 * characters of it and never past the field. */
#pragma pack(push, 1)

/* Read only by the tarvik_init that finds no registered user (the first of
 * the process, or the first after the last tarvik_uninit). An empty text
 * keeps the value the library already holds; app_key, app_name and app_extra
 * are taken only all three together. */
typedef struct TAG_TARVIK_INIT_PARAM {
    char channel[256];     /* channel name sent with every GSLB request */
    int32_t extra_int;     /* stored, not read further */
    char extra_text1[256]; /* stored, not read further */
    char extra_text2[256]; /* stored, not read further */
    char app_key[256];     /* stored, not read further */
    char app_name[256];    /* stored, not read further */
    char app_extra[256];   /* stored, not read further */
    char extra_path[1024]; /* stored, not read further */
    char data_dir[256];    /* directory of the cache file "gslb.data" */
} TAG_TARVIK_INIT_PARAM;

/* The gateway request goes to the path
 * "/" service "/" interface_version "/" interface_name. The three texts must
 * be non-empty and hold no blank, CR, LF or other control byte. */
typedef struct TAG_TARVIK_COMMUNICATION_PARAM {
    char service[256];
    char interface_name[256];
    char interface_version[256];
    int32_t channel_type; /* TARVIK_CHANNEL_TYPE_HTTP_UDEF or _HTTP_JSON */
} TAG_TARVIK_COMMUNICATION_PARAM;

#pragma pack(pop)

/* The layout is part of the interface: a compiler that lays the records out
 * differently fails here instead of at run time. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TARVIK_LAYOUT_CHECK(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TARVIK_LAYOUT_CHECK(name, cond) _Static_assert(cond, #name)
#else
#define TARVIK_LAYOUT_CHECK(name, cond) typedef char tarvik_layout_check_##name[(cond) ? 1 : -1]
#endif

TARVIK_LAYOUT_CHECK(init_size, sizeof(TAG_TARVIK_INIT_PARAM) == 2820);
TARVIK_LAYOUT_CHECK(init_extra_int, offsetof(TAG_TARVIK_INIT_PARAM, extra_int) == 256);
TARVIK_LAYOUT_CHECK(init_extra_text1, offsetof(TAG_TARVIK_INIT_PARAM, extra_text1) == 260);
TARVIK_LAYOUT_CHECK(init_extra_text2, offsetof(TAG_TARVIK_INIT_PARAM, extra_text2) == 516);
TARVIK_LAYOUT_CHECK(init_app_key, offsetof(TAG_TARVIK_INIT_PARAM, app_key) == 772);
TARVIK_LAYOUT_CHECK(init_app_name, offsetof(TAG_TARVIK_INIT_PARAM, app_name) == 1028);
TARVIK_LAYOUT_CHECK(init_app_extra, offsetof(TAG_TARVIK_INIT_PARAM, app_extra) == 1284);
TARVIK_LAYOUT_CHECK(init_extra_path, offsetof(TAG_TARVIK_INIT_PARAM, extra_path) == 1540);
TARVIK_LAYOUT_CHECK(init_data_dir, offsetof(TAG_TARVIK_INIT_PARAM, data_dir) == 2564);
TARVIK_LAYOUT_CHECK(comm_size, sizeof(TAG_TARVIK_COMMUNICATION_PARAM) == 772);
TARVIK_LAYOUT_CHECK(comm_interface_name,
                    offsetof(TAG_TARVIK_COMMUNICATION_PARAM, interface_name) == 256);
TARVIK_LAYOUT_CHECK(comm_interface_version,
                    offsetof(TAG_TARVIK_COMMUNICATION_PARAM, interface_version) == 512);
TARVIK_LAYOUT_CHECK(comm_channel_type,
                    offsetof(TAG_TARVIK_COMMUNICATION_PARAM, channel_type) == 768);

#undef TARVIK_LAYOUT_CHECK

/* Result of one host name: on success ip is its address text and errcode 0;
 * on failure ip is NULL and errcode says why. */
typedef void (*tarvik_getaddrinfo_callback)(const char* host, const char* ip, void* user_data,
                                            uint64_t task_id, int errcode);

/* As above with the address's port and protocol flag; on failure ip is NULL
 * and port and protocol are 0. */
typedef void (*tarvik_getaddrinfo_protocol_callback)(const char* host, const char* ip, int port,
                                                     int protocol, void* user_data,
                                                     uint64_t task_id, int errcode);

/* The gateway's answer (no terminating zero is added); on failure data is
 * NULL and data_len 0. */
typedef void (*tarvik_communication_callback)(const char* data, int data_len, uint64_t task_id,
                                              void* user_data, int errcode);

/* Initialises the calling thread's use of the library. 0 also when the thread
 * is initialised already (param is then not read). */
int tarvik_init(const TAG_TARVIK_INIT_PARAM* param);

/* Ends the calling thread's use; the last user's call stops the library's
 * threads after the callbacks already queued for the host have run. */
int tarvik_uninit(void);

/* Resolves one host for the protocol "any". */
int tarvik_getaddrinfo(const char* host, void* user_data, uint64_t* task_id,
                       tarvik_getaddrinfo_callback callback);

/* Resolves one host for one protocol flag. */
int tarvik_getaddrinfo_protocol(const char* host, int protocol, void* user_data, uint64_t* task_id,
                                tarvik_getaddrinfo_protocol_callback callback);

/* Resolves several hosts in one task, for the protocol "any": the callback
 * runs once for each distinct host, in the order of the list. */
int tarvik_getaddrinfo_list(const char** hosts, int host_count, void* user_data, uint64_t* task_id,
                            tarvik_getaddrinfo_callback callback);

/* Remove a task of either kind. A result already on its way to the callback
 * thread is still delivered; an unknown id is accepted. */
int tarvik_cancel_getaddrinfo(uint64_t task_id);
int tarvik_stop_communication_task(uint64_t task_id);

/* Sends data_len bytes at data to the access gateway host in an HTTP POST
 * and hands back its answer. */
int tarvik_start_communication_task(const char* host, const TAG_TARVIK_COMMUNICATION_PARAM* param,
                                    const char* data, int64_t data_len, void* user_data,
                                    uint64_t* task_id, tarvik_communication_callback callback);

/* Connection outcomes that rank the cached addresses. success_time is in
 * seconds since 1970 and must be at least 1 for a success. */
int tarvik_report_connect_status(const char* ip, bool success, int64_t success_time);
int tarvik_report_connect_status_protocol(const char* ip, int port, int protocol, bool success,
                                          int64_t success_time);

/* Facts about the host's network, stored by the library. */
int tarvik_notify_network_type(int network_type);
int tarvik_notify_network_carrier(int network_carrier);
int tarvik_notify_wifi_bssid(const char* wifi_bssid);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_INCLUDE_TARVIK_H */
