// SetThreadName names the calling thread, so that ps, top and /proc show what
// each of corvane's threads is for. Thread-safe: it only touches the calling
// thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::base {

// Linux keeps at most 15 characters of a thread's name; longer names are cut.
inline constexpr size_t kMaxThreadNameLength = 15;

// Names the calling thread. A failure is ignored: the name is only a help to
// whoever looks at the process.
void SetThreadName(std::string_view name);

}  // namespace corvane::base
