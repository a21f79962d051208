// What the fuzzers share: a check that ends the run with a readable report
// when a property fails (libFuzzer then keeps the input), and small helpers
// to split one input into several fields. Single-threaded use only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                       \
  do {                                                                 \
    if (!(cond)) ::corvane::fuzz::Fail(__FILE__, __LINE__, #cond, detail); \
  } while (0)

// Reads an input as a sequence of fields: single bytes, and texts that end
// at a separator byte (or the end of the input).
class Fields {
 public:
  Fields(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = uint8_t(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // The text up to the next `sep` (consumed), or all that is left.
  std::string_view Text(char sep = '\n') {
    auto at = rest_.find(sep);
    auto text = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return text;
  }
  std::string_view Rest() {
    auto r = rest_;
    rest_ = {};
    return r;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace corvane::fuzz
