// A recorder for the host callbacks of the exported functions, shared by the
// Linux interface tests and the Windows DLL tests: standard library and the
// public header only, so that it builds for every platform.
#ifndef MORV_TESTS_INTERFACE_CALLBACK_SUPPORT_H
#define MORV_TESTS_INTERFACE_CALLBACK_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tarvik.h"

namespace morv_test {

// One host callback as it arrived.
struct CallbackRecord {
    std::string host;
    bool has_ip = false;
    std::string ip;
    int port = -1;
    int protocol = -1;
    uint64_t task_id = 0;
    int errcode = -1;
    bool has_data = false;
    std::string data;
    int data_len = -1;
};

// The record of one address callback, and of one gateway callback.
inline CallbackRecord AddrRecord(const char* host, const char* ip, uint64_t task_id, int errcode) {
    CallbackRecord r;
    r.host = host != nullptr ? host : "";
    r.has_ip = ip != nullptr;
    r.ip = ip != nullptr ? ip : "";
    r.task_id = task_id;
    r.errcode = errcode;
    return r;
}
inline CallbackRecord DataRecord(const char* data, int data_len, uint64_t task_id, int errcode) {
    CallbackRecord r;
    r.has_data = data != nullptr;
    if (data != nullptr && data_len > 0) {
        r.data.assign(data, static_cast<size_t>(data_len));
    }
    r.data_len = data_len;
    r.task_id = task_id;
    r.errcode = errcode;
    return r;
}

// Collects callbacks, which arrive on the library's callback thread; pass it
// as user_data with the matching static callback below.
class Recorder {
  public:
    void Add(const CallbackRecord& record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(record);
        m_cond.notify_all();
    }
    bool WaitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, bound, [&] { return m_records.size() >= n; });
    }
    std::vector<CallbackRecord> Records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }

    static void OnAddr(const char* host, const char* ip, void* user_data, uint64_t task_id,
                       int errcode) {
        static_cast<Recorder*>(user_data)->Add(AddrRecord(host, ip, task_id, errcode));
    }
    static void OnProtocolAddr(const char* host, const char* ip, int port, int protocol,
                               void* user_data, uint64_t task_id, int errcode) {
        CallbackRecord r = AddrRecord(host, ip, task_id, errcode);
        r.port = port;
        r.protocol = protocol;
        static_cast<Recorder*>(user_data)->Add(r);
    }
    static void OnData(const char* data, int data_len, uint64_t task_id, void* user_data,
                       int errcode) {
        static_cast<Recorder*>(user_data)->Add(DataRecord(data, data_len, task_id, errcode));
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<CallbackRecord> m_records;
};

}  // namespace morv_test

#endif  // MORV_TESTS_INTERFACE_CALLBACK_SUPPORT_H
