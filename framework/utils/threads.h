#pragma once
// Names the calling thread (at most 15 characters), so that top -H, /proc and profiles tell the
// agent's threads apart.

#include <pthread.h>

namespace utils {

inline void NameThisThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace utils
