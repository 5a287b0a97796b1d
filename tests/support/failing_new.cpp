/*
 * Replaces the global operator new and delete forms so that a test can make a chosen allocation
 * fail. The new operators go through AllocateOrThrow or AllocateOrNull, which ask ShouldFail first
 * and only then reach malloc or the aligned allocator. FailNthAllocation arms the shared atomic
 * state that ShouldFail reads, Disarm stops it, and a thread-local depth set by the scope classes
 * keeps a thread's own allocations out of the count.
 */
#include "support/failing_new.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace morv_test {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};
std::atomic<long> g_failures{0};
std::atomic<int> g_mode{E_FAIL_ONCE};
std::atomic<bool> g_this_thread_only{false};
std::atomic<std::thread::id> g_thread{};
std::atomic<FailureObserver> g_observer{nullptr};
// Above 0, this thread's allocations bypass counting and failing; it starts at 0, so a thread
// counts by default.
thread_local int t_exempt = 0;

// True when this allocation is one to fail.
bool ShouldFail() {
    // Tested before the counter moves, so exempt allocations do not shift which one is the n-th.
    if (!g_counting.load() || t_exempt > 0) {
        return false;
    }
    if (g_this_thread_only.load() && g_thread.load() != std::this_thread::get_id()) {
        return false;
    }
    // fetch_add returns the old value, so numbers start at 1 and no two threads get the same one.
    // Armed with 3, allocations 1 and 2 pass and 3 fails; 4 fails only under E_FAIL_FROM_ON.
    const long n = g_count.fetch_add(1) + 1;
    const long at = g_fail_at.load();
    if (at > 0 && (n == at || (n > at && g_mode.load() == E_FAIL_FROM_ON))) {
        // Runs before g_failures grows, so Failures() read inside it leaves this failure out. A
        // counted allocation in the observer would fail again under E_FAIL_FROM_ON and call it
        // without end.
        if (FailureObserver observer = g_observer.load()) {
            observer();
        }
        g_failures.fetch_add(1);
        return true;
    }
    return false;
}

void* Allocate(std::size_t size, std::size_t align) {
    // malloc(0) may return null, which AllocateOrThrow would take for a lack of memory.
    if (size == 0) {
        size = 1;
    }
    // 0: a plain form. The aligned forms always take the aligned allocator,
    // which their deletes free.
    if (align == 0) {
        return std::malloc(size);
    }
    // posix_memalign rejects alignments below the pointer size; with 8-byte pointers a request for
    // 4 becomes 8.
    if (align < sizeof(void*)) {
        align = sizeof(void*);
    }
#ifdef _WIN32
    return _aligned_malloc(size, align);
#else
    void* p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
#endif
}

// What the aligned forms allocated; the others' blocks are plain malloc ones.
void FreeAligned(void* p) {
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

void* AllocateOrThrow(std::size_t size, std::size_t align) {
    if (ShouldFail()) {
        throw std::bad_alloc();
    }
    // A real shortage throws as well, but Failures() does not count it.
    void* p = Allocate(size, align);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* AllocateOrNull(std::size_t size, std::size_t align) noexcept {
    if (ShouldFail()) {
        return nullptr;
    }
    return Allocate(size, align);
}

}  // namespace

void FailNthAllocation(long n, FailMode mode, bool this_thread_only) {
    // Off while the fields change, so an allocation that starts meanwhile is not judged by a
    // half-set plan; switched on last.
    g_counting.store(false);
    g_count.store(0);
    g_failures.store(0);
    g_fail_at.store(n);
    g_mode.store(mode);
    g_thread.store(std::this_thread::get_id());
    g_this_thread_only.store(this_thread_only);
    g_counting.store(true);
}

long AllocationsCounted() {
    return g_count.load();
}

bool AllocationFailed() {
    return g_failures.load() > 0;
}

long Failures() {
    return g_failures.load();
}

void Disarm() {
    // The counts stay, so they can be read after disarming.
    g_counting.store(false);
    g_fail_at.store(0);
}

void SetFailureObserver(FailureObserver observer) {
    g_observer.store(observer);
}

ExemptScope::ExemptScope() : m_outer(t_exempt) {
    ++t_exempt;
}

ExemptScope::~ExemptScope() {
    // Restores the saved depth, so scopes of both kinds nest: 1, then 0 inside a CountedScope,
    // then 1 again.
    t_exempt = m_outer;
}

CountedScope::CountedScope() : m_outer(t_exempt) {
    t_exempt = 0;
}

CountedScope::~CountedScope() {
    t_exempt = m_outer;
}

}  // namespace morv_test

using morv_test::AllocateOrNull;
using morv_test::AllocateOrThrow;

void* operator new(std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size, 0);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return AllocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return AllocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size, static_cast<std::size_t>(align));
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    morv_test::FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    morv_test::FreeAligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    morv_test::FreeAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    morv_test::FreeAligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    morv_test::FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    morv_test::FreeAligned(p);
}
