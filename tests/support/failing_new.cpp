#include "support/failing_new.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace morv_test {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_failed{false};
thread_local int t_exempt = 0;

// True when this allocation is the one to fail.
bool ShouldFail() {
    if (!g_counting.load() || t_exempt > 0) {
        return false;
    }
    const long n = g_count.fetch_add(1) + 1;
    const long at = g_fail_at.load();
    if (at > 0 && n == at) {
        g_failed.store(true);
        return true;
    }
    return false;
}

void* Allocate(std::size_t size, std::size_t align) {
    if (size == 0) {
        size = 1;
    }
    if (align <= alignof(std::max_align_t)) {
        return std::malloc(size);
    }
    void* p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* AllocateOrThrow(std::size_t size, std::size_t align) {
    if (ShouldFail()) {
        throw std::bad_alloc();
    }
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

void FailNthAllocation(long n) {
    g_counting.store(false);
    g_count.store(0);
    g_failed.store(false);
    g_fail_at.store(n);
    g_counting.store(true);
}

long AllocationsCounted() {
    return g_count.load();
}

bool AllocationFailed() {
    return g_failed.load();
}

void Disarm() {
    g_counting.store(false);
    g_fail_at.store(0);
}

ExemptScope::ExemptScope() {
    ++t_exempt;
}

ExemptScope::~ExemptScope() {
    --t_exempt;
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
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
