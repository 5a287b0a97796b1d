#include "common/alloc_guard.h"

#include <atomic>

namespace tarvik {

#ifdef MORV_TEST_SEAMS
namespace {

// Armed from the test thread, consumed on the worker thread.
std::atomic<int> g_alloc_faults[E_ALLOC_FAULT_POINT_COUNT];

}  // namespace

void FailAllocationsForTest(AllocFaultPoint point, int count) {
    g_alloc_faults[point].store(count > 0 ? count : 0);
}

void AllocFaultPointForTest(AllocFaultPoint point) {
    int left = g_alloc_faults[point].load();
    while (left > 0) {
        if (g_alloc_faults[point].compare_exchange_weak(left, left - 1)) {
            throw std::bad_alloc();
        }
    }
}
#endif

}  // namespace tarvik
