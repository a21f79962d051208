// Go-style text formatting: the verbs %s, %v, %+v, %#v, %q, %d, %x, %w and
// %% over a small set of value kinds, so messages read exactly as operators
// of Kubernetes sidecars know them. Errorf keeps the argument of %w as the
// cause of the error it returns. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::base {

// Quote returns s in double quotes with Go's escapes (strconv.Quote): quote, backslash,
// \a \b \f \n \r \t \v, \xNN for other control bytes and bytes that are not
// valid UTF-8, \uNNNN for non-printable characters; printable UTF-8 stays.
std::string Quote(std::string_view s);

// FormatDuration writes d the way Go's time.Duration.String does: "10m0s",
// "1.5s", "300ms", "0s", "-2h45m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// FormatFloat writes v in the shortest form that reads back exactly, the
// way Go's %v does for float64 ("5", "0.1", "1e+21").
std::string FormatFloat(double v);

// One argument of Sprintf. Implicitly made from the supported kinds.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration };

  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(bool b) : kind_(Kind::kBool), int_(b) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::kInt), int_(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::kUint), uint_(v) {}
  FmtArg(double v) : kind_(Kind::kFloat), float_(v) {}
  FmtArg(float v) : kind_(Kind::kFloat), float_(v) {}
  FmtArg(const Error& e) : kind_(Kind::kError), str_(e ? std::string_view(e.message()) : "<nil>"), err_(&e) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const Error* error() const { return err_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
};

// Formats `format` with `args`. A missing argument shows as "%!v(MISSING)"
// and an unused one is appended as "%!(EXTRA ...)", as in Go. When `wrapped`
// is given, it receives the first error argument consumed by %w.
std::string VFormat(std::string_view format, const std::vector<FmtArg>& args,
                    Error* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return VFormat(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Errorf returns a new error with the formatted message; the error given
// for %w becomes its cause.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  Error cause;
  std::string msg = VFormat(format, std::vector<FmtArg>{FmtArg(args)...}, &cause);
  if (cause) return Error::Wrap(std::move(cause), std::move(msg));
  return Error::New(std::move(msg));
}

}  // namespace corvane::base
