// What the two platforms spell differently: the export attribute of the
// tarvik_* functions and where the byte-order functions come from. On
// Windows the build puts this header before every other include, so the
// Windows headers come in once, lean, and their function-name macros that
// would rename the library's own members are gone everywhere.
#ifndef TARVIK_COMMON_PLATFORM_H
#define TARVIK_COMMON_PLATFORM_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
// Winsock before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
// ws2tcpip.h maps GetAddrInfo to getaddrinfo; the registry and the agent
// have members of that name.
#undef GetAddrInfo
#define TARVIK_EXPORT __declspec(dllexport)
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#define TARVIK_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <cstdio>
#include <string>

namespace tarvik {

// Opens `path` in text mode for reading, or for writing (created or
// emptied), only when it is a regular file. A FIFO in its place would block
// the worker thread in the open or the read for good, and emptying a
// device is never wanted; either counts as a file that cannot be opened.
inline FILE* OpenRegularFile(const std::string& path, bool write) {
#if defined(_WIN32)
    return fopen(path.c_str(), write ? "w" : "r");
#else
    // Non-blocking, so that the open itself returns at once for a FIFO
    // (ENXIO for writing when nobody reads it).
    const int flags = (write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (write && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, write ? "w" : "r");
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

// Called on the thread that is to write a socket, before it does. A peer
// that resets the connection while a request is written would otherwise
// raise SIGPIPE, whose default ends the host process; blocked on the thread
// that writes, the write fails with EPIPE instead, as a write error. Only
// there: every other thread, the one of the host callbacks above all, keeps
// the mask its creator gave it. Windows has no such signal.
inline void BlockBrokenPipeSignal() {
#if !defined(_WIN32)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

}  // namespace tarvik
#endif  // __cplusplus

#endif  // TARVIK_COMMON_PLATFORM_H
