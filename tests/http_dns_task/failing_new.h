// A replacement of the global operator new and delete (malloc and free
// underneath), linked into one test program only: armed on one thread, it
// throws std::bad_alloc at the n-th allocation that thread makes from then
// on (the nothrow forms give null), either that one only or that one and
// every later one until disarmed. Other threads are never failed.
#ifndef MORV_TESTS_HTTP_DNS_TASK_FAILING_NEW_H
#define MORV_TESTS_HTTP_DNS_TASK_FAILING_NEW_H

#include <cstdint>

namespace morv_test {

class FailingNew {
  public:
    enum Mode {
        E_FAIL_ONCE = 0,     // the n-th allocation only
        E_FAIL_FROM_ON = 1,  // the n-th and all after it: memory stays out
    };

    // Counts the allocations of the calling thread from now on.
    static void ArmOnThisThread(int64_t n, Mode mode);
    // Any thread; allocations succeed again.
    static void Disarm();
    // Allocations failed since the last arming.
    static int64_t Failures();
};

}  // namespace morv_test

#endif  // MORV_TESTS_HTTP_DNS_TASK_FAILING_NEW_H
