#pragma once
// Names the calling thread as `top -H`, `perf` and a core dump show it, so that an operator
// can tell which of a station's threads is busy. The kernel keeps 15 characters.

#include <pthread.h>

namespace kv::platform {

inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace kv::platform
