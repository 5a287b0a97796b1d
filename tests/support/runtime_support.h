// Small helpers for tests that drive a ThreadHelper from the test thread.
#ifndef TARVIK_TESTS_SUPPORT_RUNTIME_SUPPORT_H
#define TARVIK_TESTS_SUPPORT_RUNTIME_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace runtime_test {

// Generous bound for a wait that should end at once; never a speed check.
constexpr std::chrono::seconds kWaitBound{10};

// A one-shot gate: Wait blocks until Open (or the bound passes).
class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    bool Wait(std::chrono::milliseconds bound = kWaitBound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, bound, [this] { return m_open; });
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Polls `done` until it holds or the bound passes.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace runtime_test

#endif  // TARVIK_TESTS_SUPPORT_RUNTIME_SUPPORT_H
