/* A Windows host program in plain C99 that uses only the public header,
 * the import library and morv.dll beside it: it initialises the library,
 * resolves an address literal (answered without any query), resolves a
 * name that only the stub GSLB server knows, and uninitialises.
 * With the argument "exit-without-uninit" it leaves with work in flight and
 * the library's threads running instead: the process must still end at
 * once and cleanly (Windows ends those threads before the DLL's globals are
 * destroyed). Exit 0 on success. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "tarvik.h"

/* The stub GSLB server of this test answers this name; neither the hosts
 * file nor the resolver knows it. */
#define GSLB_HOST "api.morv.test"
#define GSLB_ANSWER "127.0.0.66"

struct outcome {
    HANDLE done;
    int errcode;
    int has_ip;
    char host[256];
    char ip[64];
};

/* Runs on the library's callback thread. */
static void on_addr(const char* host, const char* ip, void* user_data, uint64_t task_id,
                    int errcode) {
    struct outcome* out = (struct outcome*)user_data;
    (void)task_id;
    out->errcode = errcode;
    out->has_ip = ip != NULL;
    if (host != NULL) {
        strncpy(out->host, host, sizeof(out->host) - 1);
    }
    if (ip != NULL) {
        strncpy(out->ip, ip, sizeof(out->ip) - 1);
    }
    SetEvent(out->done);
}

/* One resolution, waited for with a generous bound (the last tarvik_uninit
 * would drop it unanswered). */
static int resolve(const char* host, const char* expected_ip) {
    struct outcome out;
    uint64_t task_id = 0;
    int rc;

    memset(&out, 0, sizeof(out));
    out.done = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (out.done == NULL) {
        fprintf(stderr, "CreateEvent: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    rc = tarvik_getaddrinfo(host, &out, &task_id, on_addr);
    if (rc != TARVIK_ERR_NO_ERRNO || task_id == 0) {
        fprintf(stderr, "tarvik_getaddrinfo(%s): %d, task id %llu\n", host, rc,
                (unsigned long long)task_id);
        CloseHandle(out.done);
        return 1;
    }
    if (WaitForSingleObject(out.done, 30000) != WAIT_OBJECT_0) {
        fprintf(stderr, "%s: no callback\n", host);
        CloseHandle(out.done);
        return 1;
    }
    CloseHandle(out.done);
    if (out.errcode != 0 || !out.has_ip || strcmp(out.ip, expected_ip) != 0 ||
        strcmp(out.host, host) != 0) {
        fprintf(stderr, "%s: callback host=%s errcode=%d ip=%s\n", host, out.host, out.errcode,
                out.has_ip ? out.ip : "(null)");
        return 1;
    }
    printf("c host: %s -> %s\n", host, out.ip);
    return 0;
}

/* Requests whose callbacks never come before the process ends. */
static int leave_running(void) {
    static struct outcome out;
    uint64_t task_id = 0;
    int rc;

    memset(&out, 0, sizeof(out));
    out.done = CreateEventA(NULL, TRUE, FALSE, NULL);
    rc = tarvik_getaddrinfo("nowhere.morv.test", &out, &task_id, on_addr);
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "tarvik_getaddrinfo: %d\n", rc);
        return 1;
    }
    rc = tarvik_getaddrinfo(GSLB_HOST, &out, &task_id, on_addr);
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "tarvik_getaddrinfo: %d\n", rc);
        return 1;
    }
    printf("c host: leaving without tarvik_uninit\n");
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    TAG_TARVIK_INIT_PARAM param;
    char temp[MAX_PATH];
    char data_dir[sizeof(param.data_dir)];
    char cache_file[sizeof(param.data_dir) + 16];
    DWORD len;
    uint64_t after_task_id = 0;
    int rc;
    int failed = 0;

    /* A private data directory for the library's cache file. */
    len = GetTempPathA(sizeof(temp), temp);
    if (len == 0 || len >= sizeof(temp)) {
        fprintf(stderr, "GetTempPath: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    rc = snprintf(data_dir, sizeof(data_dir), "%smorv-c-host-%lu", temp,
                  (unsigned long)GetCurrentProcessId());
    if (rc < 0 || (size_t)rc >= sizeof(data_dir)) {
        fprintf(stderr, "temporary directory name too long: %s\n", temp);
        return 1;
    }
    if (!CreateDirectoryA(data_dir, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fprintf(stderr, "CreateDirectory %s: %lu\n", data_dir, (unsigned long)GetLastError());
        return 1;
    }
    memset(&param, 0, sizeof(param));
    strcpy(param.channel, "c-host");
    memcpy(param.data_dir, data_dir, sizeof(param.data_dir));

    rc = tarvik_init(&param);
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "tarvik_init: %d\n", rc);
        return 1;
    }
    if (argc > 1 && strcmp(argv[1], "exit-without-uninit") == 0) {
        return leave_running();
    }
    failed |= resolve("192.0.2.7", "192.0.2.7");
    failed |= resolve(GSLB_HOST, GSLB_ANSWER);
    rc = tarvik_uninit();
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "tarvik_uninit: %d\n", rc);
        failed = 1;
    }
    /* After the last user: the library refuses requests again. */
    if (tarvik_getaddrinfo("192.0.2.7", NULL, &after_task_id, on_addr) !=
        TARVIK_ERR_SDK_NOT_INITIAL) {
        fprintf(stderr, "a request after tarvik_uninit was not refused with %d\n",
                TARVIK_ERR_SDK_NOT_INITIAL);
        failed = 1;
    }
    snprintf(cache_file, sizeof(cache_file), "%s/gslb.data", data_dir);
    DeleteFileA(cache_file);
    RemoveDirectoryA(data_dir);
    return failed;
}
