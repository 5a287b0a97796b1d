// A replacement of the global operator new/delete for the test programs
// that link failing_new.cpp: malloc/free based, and able to throw
// std::bad_alloc at a chosen allocation. It replaces operator new for the
// whole program, so only the programs that sweep allocation failures link
// it.
#ifndef TARVIK_TESTS_SUPPORT_FAILING_NEW_H
#define TARVIK_TESTS_SUPPORT_FAILING_NEW_H

namespace morv_test {

enum FailMode {
    E_FAIL_ONCE = 0,     // the n-th counted allocation only
    E_FAIL_FROM_ON = 1,  // the n-th and every later one: memory stays out
};

// Starts counting allocations from 0; the n-th counted one (n >= 1) throws
// std::bad_alloc (a nothrow form returns nullptr), once or from then on.
// 0 only counts. Counted are the allocations of every thread, or with
// `this_thread_only` those of the calling thread alone.
void FailNthAllocation(long n, FailMode mode = E_FAIL_ONCE, bool this_thread_only = false);
// Allocations counted since the last FailNthAllocation.
long AllocationsCounted();
// True once the armed allocation has failed; Failures() counts them.
bool AllocationFailed();
long Failures();
// Stops counting and failing.
void Disarm();

// Called on the failing thread when an allocation is failed, before it
// throws; it must not allocate. Null (the default): none.
using FailureObserver = void (*)();
void SetFailureObserver(FailureObserver observer);

// While one lives, the allocations of its thread are neither counted nor
// failed: the test's own bookkeeping.
class ExemptScope {
  public:
    ExemptScope();
    ~ExemptScope();
    ExemptScope(const ExemptScope&) = delete;
    ExemptScope& operator=(const ExemptScope&) = delete;

  private:
    int m_outer;
};

// The reverse, for a thread exempt by default: while one lives, its
// allocations count (the library's work inside an export call).
class CountedScope {
  public:
    CountedScope();
    ~CountedScope();
    CountedScope(const CountedScope&) = delete;
    CountedScope& operator=(const CountedScope&) = delete;

  private:
    int m_outer;
};

}  // namespace morv_test

#endif  // TARVIK_TESTS_SUPPORT_FAILING_NEW_H
