// The base of the work a host application can start: resolution tasks and
// gateway communication tasks.
#ifndef TARVIK_TASK_MANAGER_TASK_H
#define TARVIK_TASK_MANAGER_TASK_H

#include <cstdint>
#include <string>

namespace tarvik {

// The record a task is built from; the registry fills it on its own stack
// and the Task constructor copies what it needs.
struct TaskParam {
    int32_t task_type = 0;
    char host[256] = {};  // zero-terminated, at most 255 characters
};

// Lives on g_worker_thread. The task registry creates every task with new,
// drives it through Init, Start and Cancel on the worker thread and deletes
// it through a Task pointer, always after Cancel. A task's result callback
// runs from a message the task posted; the registry may cancel and delete
// the task from inside it.
class Task {
  public:
    enum ENUM_TASK_TYPE : int32_t {
        E_TASK_HTTP_DNS_GET = 1,
        E_TASK_AGW_HTTP_DNS_GET = 2,
        E_TASK_HTTP_DNS_POST = 3,
        E_TASK_AGW_HTTP_DNS_POST = 4,
        E_TASK_COMMUNICATION = 5,
    };

    Task(const TaskParam* param, uint64_t task_id);
    virtual ~Task();

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // True when the task accepts its input and may be started.
    virtual bool Init() = 0;
    // Stops all work and withdraws every pending message of the task, its
    // result among them; harmless when there is nothing to stop.
    virtual void Cancel() = 0;
    // 0 when the work is under way and a result will follow; any other code
    // when nothing started. The base starts nothing.
    virtual int Start();

    const std::string& GetConnectHost() const { return m_connect_host; }
    ENUM_TASK_TYPE GetTaskType() const { return m_task_type; }
    uint64_t GetTaskId() const { return m_task_id; }

    // Fixed for the life of the task.
    const ENUM_TASK_TYPE m_task_type;
    const std::string m_connect_host;
    const uint64_t m_task_id;
};

}  // namespace tarvik

#endif  // TARVIK_TASK_MANAGER_TASK_H
