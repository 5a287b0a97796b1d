// A replacement of the global operator new/delete for the test programs
// that link failing_new.cpp: malloc/free based, and able to throw
// std::bad_alloc at a chosen allocation, on whichever thread it happens.
// It replaces operator new for the whole program, so only the programs
// that sweep allocation failures link it.
#ifndef TARVIK_TESTS_SUPPORT_FAILING_NEW_H
#define TARVIK_TESTS_SUPPORT_FAILING_NEW_H

namespace morv_test {

// Starts counting allocations from 0; the n-th counted one (n >= 1) throws
// std::bad_alloc (a nothrow form returns nullptr), once. 0 only counts.
void FailNthAllocation(long n);
// Allocations counted since the last FailNthAllocation.
long AllocationsCounted();
// True once the armed allocation has failed.
bool AllocationFailed();
// Stops counting and failing.
void Disarm();

// While one lives, the allocations of its thread are neither counted nor
// failed: the test's own bookkeeping.
class ExemptScope {
  public:
    ExemptScope();
    ~ExemptScope();
    ExemptScope(const ExemptScope&) = delete;
    ExemptScope& operator=(const ExemptScope&) = delete;
};

}  // namespace morv_test

#endif  // TARVIK_TESTS_SUPPORT_FAILING_NEW_H
