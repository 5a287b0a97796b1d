#include "task_manager/task.h"

#include <cstring>

#include "common/assert_log.h"

namespace tarvik {

namespace {

// Reads the host field up to its zero, and never past the field: a record
// whose field has no zero gives its first 255 bytes.
std::string HostOf(const TaskParam* param) {
    if (param == nullptr) {
        return std::string();
    }
    const void* zero = std::memchr(param->host, '\0', sizeof(param->host));
    size_t len = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - param->host)
                                 : sizeof(param->host) - 1;
    return std::string(param->host, len);
}

}  // namespace

Task::Task(const TaskParam* param, uint64_t task_id)
    : m_task_type(static_cast<ENUM_TASK_TYPE>(param != nullptr ? param->task_type : 0)),
      m_connect_host(HostOf(param)),
      m_task_id(task_id) {
    TARVIK_ASSERT_NO_FORMAT(param != nullptr);
    TARVIK_ASSERT(task_id > 0, "task_id=[%llu]", static_cast<unsigned long long>(task_id));
}

Task::~Task() = default;

int Task::Start() {
    return 0;
}

}  // namespace tarvik
