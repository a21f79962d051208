#include "pkg/base/thread_name.h"

#include <pthread.h>

#include <string>

namespace corvane::base {

void SetThreadName(std::string_view name) {
  // pthread_setname_np refuses a name longer than the kernel keeps.
  std::string cut(name.substr(0, kMaxThreadNameLength));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace corvane::base
