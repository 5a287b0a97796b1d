/*
 * Every form of operator new ends in Allocate, which asks ShouldFail before it touches the heap,
 * so an injected failure reserves nothing. ShouldFail works on a few atomics that ArmOnThisThread
 * sets, and allocates nothing itself, as that would lead back into operator new. The throwing
 * forms turn a null into std::bad_alloc, the nothrow forms hand it on.
 */
#include "http_dns_task/failing_new.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace morv_test {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::thread::id> g_thread{};
// Allocations left up to and including the one to fail; it goes on below zero while armed.
std::atomic<int64_t> g_countdown{0};
std::atomic<int> g_mode{FailingNew::E_FAIL_ONCE};
std::atomic<int64_t> g_failures{0};

// True when this allocation is to fail.
bool ShouldFail() {
    // Allocations of other threads leave here, before the countdown, so they do not shift which
    // one fails.
    if (!g_armed.load(std::memory_order_acquire) || g_thread.load() != std::this_thread::get_id()) {
        return false;
    }
    // Armed with n = 2, the first allocation gets left = 1 and succeeds, the second gets 0 and
    // fails, the third gets -1 and fails only in E_FAIL_FROM_ON.
    const int64_t left = g_countdown.fetch_sub(1) - 1;
    if (left > 0) {
        return false;
    }
    if (left < 0 && g_mode.load() == FailingNew::E_FAIL_ONCE) {
        return false;
    }
    g_failures.fetch_add(1);
    return true;
}

void* Allocate(std::size_t size, std::size_t align) {
    if (ShouldFail()) {
        return nullptr;
    }
    // malloc(0) may return null, which AllocateOrThrow would take for a failure.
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
    void* p = Allocate(size, align);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void FailingNew::ArmOnThisThread(int64_t n, Mode mode) {
    // Disarmed while the fields change; the release store at the end pairs with the acquire load
    // in ShouldFail, so a thread that sees the flag set sees the new values too.
    g_armed.store(false);
    g_thread.store(std::this_thread::get_id());
    g_countdown.store(n);
    g_mode.store(mode);
    g_failures.store(0);
    g_armed.store(true, std::memory_order_release);
}

void FailingNew::Disarm() {
    g_armed.store(false, std::memory_order_release);
}

// Disarm leaves the count alone, so it can still be read afterwards; the next arming resets it.
int64_t FailingNew::Failures() {
    return g_failures.load();
}

}  // namespace morv_test

using morv_test::Allocate;
using morv_test::AllocateOrThrow;

// Alignment 0 selects plain malloc in Allocate.
void* operator new(std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return AllocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return AllocateOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<std::size_t>(align));
}

// free takes memory from both malloc and posix_memalign, so the aligned forms need nothing
// different.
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
