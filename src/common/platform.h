// What the two platforms spell differently: the export attribute of the
// tarvik_* functions and where the byte-order functions come from.
#ifndef TARVIK_COMMON_PLATFORM_H
#define TARVIK_COMMON_PLATFORM_H

#if defined(_WIN32)
#include <winsock2.h>
#define TARVIK_EXPORT __declspec(dllexport)
#else
#include <arpa/inet.h>
#define TARVIK_EXPORT __attribute__((visibility("default")))
#endif

#endif  // TARVIK_COMMON_PLATFORM_H
