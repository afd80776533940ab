#pragma once
// Names the calling thread as `top -H`, /proc/<pid>/task/*/comm and gdb show it, so a busy or stuck
// thread of the server can be told from the others. The kernel keeps 15 bytes; longer names are cut.
#include <pthread.h>

#include <string>

namespace vesperon::util {

inline void name_this_thread(std::string name) {
  if (name.size() > 15) name.resize(15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace vesperon::util
