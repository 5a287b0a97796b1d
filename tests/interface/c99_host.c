/* A host program in plain C99 that uses only the public header and the
 * shared library: it initialises the library, resolves an address literal
 * (answered without any query) and uninitialises. Exit 0 on success. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarvik.h"

struct outcome {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int done;
    int errcode;
    char ip[64];
};

/* Runs on the library's callback thread. */
static void on_addr(const char* host, const char* ip, void* user_data, uint64_t task_id,
                    int errcode) {
    struct outcome* out = (struct outcome*)user_data;
    (void)host;
    (void)task_id;
    pthread_mutex_lock(&out->mutex);
    out->errcode = errcode;
    if (ip != NULL) {
        strncpy(out->ip, ip, sizeof(out->ip) - 1);
    }
    out->done = 1;
    pthread_cond_signal(&out->cond);
    pthread_mutex_unlock(&out->mutex);
}

int main(void) {
    TAG_TARVIK_INIT_PARAM param;
    struct outcome out;
    struct timespec deadline;
    char data_dir[] = "/tmp/morv-c99-XXXXXX";
    char cache_file[64];
    uint64_t task_id = 0;
    int rc;
    int done;

    memset(&param, 0, sizeof(param));
    memset(&out, 0, sizeof(out));
    pthread_mutex_init(&out.mutex, NULL);
    pthread_cond_init(&out.cond, NULL);
    /* The library keeps its small GSLB cache file in the data directory. */
    if (mkdtemp(data_dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    strcpy(param.channel, "c99-host");
    strcpy(param.data_dir, data_dir);

    rc = tarvik_init(&param);
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "tarvik_init: %d\n", rc);
        return 1;
    }
    rc = tarvik_getaddrinfo("192.0.2.7", &out, &task_id, on_addr);
    if (rc != TARVIK_ERR_NO_ERRNO || task_id == 0) {
        fprintf(stderr, "tarvik_getaddrinfo: %d\n", rc);
        return 1;
    }
    /* The last tarvik_uninit drops requests not yet started: wait first. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&out.mutex);
    while (!out.done) {
        if (pthread_cond_timedwait(&out.cond, &out.mutex, &deadline) != 0) {
            break;
        }
    }
    done = out.done;
    pthread_mutex_unlock(&out.mutex);

    rc = tarvik_uninit();
    snprintf(cache_file, sizeof(cache_file), "%s/gslb.data", data_dir);
    remove(cache_file);
    rmdir(data_dir);
    if (rc != TARVIK_ERR_NO_ERRNO) {
        fprintf(stderr, "tarvik_uninit: %d\n", rc);
        return 1;
    }
    if (!done || out.errcode != 0 || strcmp(out.ip, "192.0.2.7") != 0) {
        fprintf(stderr, "callback: done=%d errcode=%d ip=%s\n", done, out.errcode, out.ip);
        return 1;
    }
    printf("c99 host: 192.0.2.7 -> %s\n", out.ip);
    return 0;
}
