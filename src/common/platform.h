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
#define TARVIK_EXPORT __attribute__((visibility("default")))
#endif

#endif  // TARVIK_COMMON_PLATFORM_H
