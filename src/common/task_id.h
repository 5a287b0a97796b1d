// Task ids: drawn by the exported functions on host threads, under their
// own mutex (taken after the API mutex). The first id is 1; 0 is never used.
#ifndef TARVIK_COMMON_TASK_ID_H
#define TARVIK_COMMON_TASK_ID_H

#include <cstdint>
#include <mutex>

namespace tarvik {

extern std::mutex g_task_id_mutex;

uint64_t GenerateTaskId();

}  // namespace tarvik

#endif  // TARVIK_COMMON_TASK_ID_H
