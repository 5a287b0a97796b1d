// Allocation failure is the one exception the library's own code raises
// (std::bad_alloc, or std::length_error for a size past a container's
// limit). Each component with a result path catches it where its work
// enters (a start, a posted result it handles) and reports
// TARVIK_ERR_OUT_OF_MEMORY through that path; the ThreadHelper's guard
// around every message is only the last resort.
#ifndef TARVIK_COMMON_ALLOC_GUARD_H
#define TARVIK_COMMON_ALLOC_GUARD_H

#include <new>
#include <stdexcept>

#include "tarvik_errcode.h"

namespace tarvik {

// Runs `work`: 0, or TARVIK_ERR_OUT_OF_MEMORY when it ran out of memory.
// Whatever `work` had done before it threw stays done; the caller ends
// the unit of work it belongs to.
template <typename Work>
int CatchAllocFailure(Work&& work) {
    try {
        work();
        return TARVIK_ERR_NO_ERRNO;
    } catch (const std::bad_alloc&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return TARVIK_ERR_OUT_OF_MEMORY;
    }
}

#ifdef MORV_TEST_SEAMS
// Places where tests make an allocation fail.
enum AllocFaultPoint {
    E_ALLOC_FAULT_HTTP_DNS_START = 0,       // HttpDNSTask::Start
    E_ALLOC_FAULT_HTTP_DNS_RESULT = 1,      // a stage's result reaching HttpDNSTask
    E_ALLOC_FAULT_COMMUNICATION_START = 2,  // CommunicationTask::Start
    E_ALLOC_FAULT_COMMUNICATE = 3,          // CommunicationTask building its POST
    E_ALLOC_FAULT_HTTP_SEND = 4,            // HttpClient writing its request
    E_ALLOC_FAULT_POINT_COUNT = 5,
};
// The next `count` passes through `point` throw std::bad_alloc; 0 disarms.
void FailAllocationsForTest(AllocFaultPoint point, int count);
// Called at `point`: throws std::bad_alloc while armed.
void AllocFaultPointForTest(AllocFaultPoint point);
#endif

}  // namespace tarvik

#endif  // TARVIK_COMMON_ALLOC_GUARD_H
