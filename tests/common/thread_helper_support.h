// Helpers the ThreadHelper tests share.
#ifndef TARVIK_TESTS_COMMON_THREAD_HELPER_SUPPORT_H
#define TARVIK_TESTS_COMMON_THREAD_HELPER_SUPPORT_H

#include <cstdint>

#include "common/thread_helper.h"
#include "support/runtime_support.h"

namespace tarvik {
namespace thread_helper_test {

// Posts no-op probes from this thread until an id is skipped: some other
// thread has then drawn that id. Ids are process-wide, so the test must be
// the only other poster at that moment. Returns the skipped id, or -1.
inline int64_t WaitForForeignId(ThreadHelper& thread, int64_t last_id) {
    int64_t found = -1;
    runtime_test::WaitFor([&] {
        int64_t probe = thread.Post([] {}, __FILE__, __LINE__);
        if (probe <= 0) {
            return true;
        }
        if (probe != last_id + 1) {
            found = last_id + 1;
            return true;
        }
        last_id = probe;
        return false;
    });
    return found;
}

}  // namespace thread_helper_test
}  // namespace tarvik

#endif  // TARVIK_TESTS_COMMON_THREAD_HELPER_SUPPORT_H
