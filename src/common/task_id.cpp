/*
 * Hands out increasing task ids from one counter shared by all callers.
 */
#include "common/task_id.h"

namespace tarvik {

std::mutex g_task_id_mutex;

namespace {
uint64_t g_task_id = 0;
}  // namespace

uint64_t GenerateTaskId() {
    std::lock_guard<std::mutex> lock(g_task_id_mutex);
    return ++g_task_id;
}

}  // namespace tarvik
