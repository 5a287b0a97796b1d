// Shared by the fuzz targets: a check that reports a broken promise of the
// library as a crash libFuzzer can keep, and the namespace guard of the
// targets that open connections or resolve names.
#ifndef MORV_FUZZ_FUZZ_SUPPORT_H
#define MORV_FUZZ_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// A result the library promises never to give: print it and abort, so that
// libFuzzer saves the input as a crash.
#define FUZZ_CHECK(cond, ...)                                                                    \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, "  " __VA_ARGS__);                                              \
            std::fprintf(stderr, "\n");                                                          \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace morv_fuzz {

inline bool OneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

// Targets that follow redirects or start a lookup of the GSLB host would
// reach other machines outside the private namespace of
// tools/netns/run_in_netns.sh; they refuse to run there.
inline void RequireNetns(const char* target) {
    const char* flag = std::getenv("MORV_IN_NETNS");
    if (flag == nullptr || std::strcmp(flag, "1") != 0) {
        std::fprintf(stderr,
                     "%s: run inside tools/netns/run_in_netns.sh (scripts/fuzz.sh does): "
                     "it connects to addresses taken from its input\n",
                     target);
        std::exit(2);
    }
}

}  // namespace morv_fuzz

#endif  // MORV_FUZZ_FUZZ_SUPPORT_H
