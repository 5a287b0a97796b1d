/* A Windows host in plain C99 that loads morv.dll at run time, as hosts
 * that pick the library up by path do: it finds all 13 functions with
 * GetProcAddress by their plain names (and no decorated form), and three
 * times over loads the DLL, initialises, resolves a literal and a name the
 * system resolver knows, uninitialises and unloads it. Exit 0 on success. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "tarvik.h"

typedef int (*init_fn)(const TAG_TARVIK_INIT_PARAM*);
typedef int (*uninit_fn)(void);
typedef int (*getaddrinfo_fn)(const char*, void*, uint64_t*, tarvik_getaddrinfo_callback);

static const char* const kNames[13] = {
    "tarvik_init",
    "tarvik_uninit",
    "tarvik_getaddrinfo",
    "tarvik_getaddrinfo_protocol",
    "tarvik_getaddrinfo_list",
    "tarvik_cancel_getaddrinfo",
    "tarvik_stop_communication_task",
    "tarvik_start_communication_task",
    "tarvik_report_connect_status",
    "tarvik_report_connect_status_protocol",
    "tarvik_notify_network_type",
    "tarvik_notify_network_carrier",
    "tarvik_notify_wifi_bssid",
};

struct outcome {
    HANDLE done;
    int errcode;
    char ip[64];
};

/* Runs on the library's callback thread. */
static void on_addr(const char* host, const char* ip, void* user_data, uint64_t task_id,
                    int errcode) {
    struct outcome* out = (struct outcome*)user_data;
    (void)host;
    (void)task_id;
    out->errcode = errcode;
    out->ip[0] = '\0';
    if (ip != NULL) {
        strncpy(out->ip, ip, sizeof(out->ip) - 1);
    }
    SetEvent(out->done);
}

static int resolve(getaddrinfo_fn getaddrinfo_f, const char* host, const char* expected) {
    struct outcome out;
    uint64_t task_id = 0;
    int rc;
    int ok;

    memset(&out, 0, sizeof(out));
    out.done = CreateEventA(NULL, TRUE, FALSE, NULL);
    rc = getaddrinfo_f(host, &out, &task_id, on_addr);
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "tarvik_getaddrinfo(%s): %d\n", host, rc);
        CloseHandle(out.done);
        return 1;
    }
    ok = WaitForSingleObject(out.done, 30000) == WAIT_OBJECT_0 && out.errcode == 0 &&
         strcmp(out.ip, expected) == 0;
    CloseHandle(out.done);
    if (!ok) {
        fprintf(stderr, "%s: errcode %d ip %s\n", host, out.errcode, out.ip);
        return 1;
    }
    return 0;
}

/* The function behind `name`, copied into the typed pointer at `out`
 * (memcpy: ISO C has no cast between unrelated function pointer types and
 * the pedantic build would reject one). False when it is not exported. */
static int lookup(HMODULE module, const char* name, void* out, size_t size) {
    FARPROC f = GetProcAddress(module, name);
    if (f == NULL || size != sizeof(f)) {
        return 0;
    }
    memcpy(out, &f, size);
    return 1;
}

static int cycle(int round) {
    HMODULE module = LoadLibraryA("morv.dll");
    TAG_TARVIK_INIT_PARAM param;
    init_fn init_f;
    uninit_fn uninit_f;
    getaddrinfo_fn getaddrinfo_f;
    int failed = 0;
    int rc;
    int i;

    if (module == NULL) {
        fprintf(stderr, "round %d: LoadLibrary: %lu\n", round, (unsigned long)GetLastError());
        return 1;
    }
    for (i = 0; i < 13; ++i) {
        char decorated[64];
        if (GetProcAddress(module, kNames[i]) == NULL) {
            fprintf(stderr, "round %d: %s not exported by name\n", round, kNames[i]);
            failed = 1;
        }
        snprintf(decorated, sizeof(decorated), "_%s", kNames[i]);
        if (GetProcAddress(module, decorated) != NULL) {
            fprintf(stderr, "round %d: %s exported\n", round, decorated);
            failed = 1;
        }
    }
    if (failed) {
        FreeLibrary(module);
        return 1;
    }
    if (!lookup(module, "tarvik_init", &init_f, sizeof(init_f)) ||
        !lookup(module, "tarvik_uninit", &uninit_f, sizeof(uninit_f)) ||
        !lookup(module, "tarvik_getaddrinfo", &getaddrinfo_f, sizeof(getaddrinfo_f))) {
        FreeLibrary(module);
        return 1;
    }

    /* The cache file goes to the working directory (the default "."). */
    memset(&param, 0, sizeof(param));
    strcpy(param.channel, "c-loader");
    rc = init_f(&param);
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "round %d: tarvik_init: %d\n", round, rc);
        FreeLibrary(module);
        return 1;
    }
    failed |= resolve(getaddrinfo_f, "192.0.2.7", "192.0.2.7");
    /* Through libuv's thread pool, which stays after the unload. */
    failed |= resolve(getaddrinfo_f, "agw2.morv.test", "127.0.0.91");
    rc = uninit_f();
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "round %d: tarvik_uninit: %d\n", round, rc);
        failed = 1;
    }
    if (!FreeLibrary(module)) {
        fprintf(stderr, "round %d: FreeLibrary: %lu\n", round, (unsigned long)GetLastError());
        failed = 1;
    }
    if (GetModuleHandleA("morv.dll") != NULL) {
        fprintf(stderr, "round %d: morv.dll still loaded\n", round);
        failed = 1;
    }
    return failed;
}

int main(void) {
    int round;
    for (round = 1; round <= 3; ++round) {
        if (cycle(round) != 0) {
            return 1;
        }
        printf("c loader: round %d passed\n", round);
    }
    DeleteFileA("gslb.data");
    return 0;
}
