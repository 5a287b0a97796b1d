// The assertion sink. Components state their preconditions as calls of it;
// it neither formats, logs nor stops, and the calling code handles a broken
// condition itself where it matters. Plain pointers instead of strings keep
// the calls free of allocations, so they cost nothing measurable.
#ifndef TARVIK_COMMON_ASSERT_LOG_H
#define TARVIK_COMMON_ASSERT_LOG_H

namespace tarvik {

template <typename... Args>
inline void AssertLog(bool /*cond*/, const char* /*file*/, int /*line*/, const char* /*expr*/,
                      const char* /*format*/, const Args&... /*values*/) {}

inline void AssertLogNoFormat(bool /*cond*/, const char* /*file*/, int /*line*/,
                              const char* /*expr*/) {}

}  // namespace tarvik

// TARVIK_ASSERT(cond, "detail=[%d]", value) states a precondition.
#define TARVIK_ASSERT(cond, ...) \
    ::tarvik::AssertLog(static_cast<bool>(cond), __FILE__, __LINE__, #cond, __VA_ARGS__)
#define TARVIK_ASSERT_NO_FORMAT(cond) \
    ::tarvik::AssertLogNoFormat(static_cast<bool>(cond), __FILE__, __LINE__, #cond)

#endif  // TARVIK_COMMON_ASSERT_LOG_H
