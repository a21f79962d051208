// FlagSet parses command-line options with the syntax, messages and usage
// listing of Go's flag package, which operators of Kubernetes sidecars know:
//   -name, --name          a boolean option set to true
//   -name=value            any option (a boolean too: --version=false)
//   -name value            any option but a boolean
// Parsing stops at the first argument that is not an option, at a lone "-"
// and after "--". An undefined -h or -help prints the usage listing and
// yields ErrHelp. Errors are printed to the output, followed by the usage
// listing.
//
// A FlagSet is meant to be set up and parsed by one thread; it is not
// thread-safe. Values are written through the pointers given at definition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::flags {

// The value of one option. Custom kinds implement it; the built-in kinds
// (bool, int, uint, float, string, duration) come with FlagSet.
class Value {
 public:
  virtual ~Value() = default;
  // The current value as text; at definition it becomes the listed default.
  virtual std::string String() const = 0;
  // Parses and stores `text`. The error's message is the reason shown in
  // "invalid value %q for flag -%s: %v".
  virtual base::Error Set(std::string_view text) = 0;
  // A boolean option needs no value after its name.
  virtual bool IsBool() const { return false; }
  // The kind word of the usage listing ("int", "duration", ...); custom
  // kinds are "value", boolean ones show none.
  virtual std::string_view TypeName() const { return IsBool() ? "" : "value"; }
  // What String() gives for the zero value of this kind: a default equal to
  // it is not listed.
  virtual std::string ZeroString() const { return ""; }
};
using ValuePtr = std::unique_ptr<Value>;

// One defined option.
struct Flag {
  std::string name;
  std::string usage;      // help text
  std::string def_value;  // String() of the value at definition
  ValuePtr value;
};

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse ends the process: status 0 for help, 2 otherwise
};

// The error Parse returns when -h or -help was asked for ("flag: help
// requested"); IsHelp tells it apart from the others.
base::Error ErrHelp();
bool IsHelp(const base::Error& err);

class FlagSet {
 public:
  using ExitFunc = std::function<void(int status)>;

  // `name` is shown in "Usage of <name>:" (just "Usage:" when empty).
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Where errors and the usage listing go; standard error by default. The
  // stream must outlive the set.
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const { return *out_; }
  // How kExitOnError ends the process; std::exit by default. Tests install
  // a function that records the status and returns, and Parse then returns
  // the error.
  void SetExit(ExitFunc exit) { exit_ = std::move(exit); }
  // Replaces the usage function (the default prints the header line and
  // PrintDefaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Defining options. Each stores `value` in *p (which must outlive the
  // set) and records it as the default. Defining a name twice, or a name
  // that starts with "-" or holds "=", is a programming error and throws
  // std::logic_error.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t value, std::string usage);
  void UintVar(uint64_t* p, std::string name, uint64_t value, std::string usage);
  void Float64Var(double* p, std::string name, double value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);
  void Var(ValuePtr value, std::string name, std::string usage);

  // Parses the arguments that follow the program name. The options given
  // are applied in order; the first error stops parsing.
  base::Error Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets a defined option as if given on the command line.
  base::Error Set(std::string_view name, std::string_view value);
  // The option `name`, or null.
  const Flag* Lookup(std::string_view name) const;
  // Whether `name` has been set by Parse or Set.
  bool IsSet(std::string_view name) const;
  // Calls fn for every defined option, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Writes the listing of every option, in name order, to the output.
  void PrintDefaults() const;
  // Calls the usage function.
  void Usage() const;

 private:
  void Define(ValuePtr value, std::string name, std::string usage);
  // Parses one option at the head of the remaining arguments; false when
  // parsing is done (end, non-option, "--") or failed (*err set).
  bool ParseOne(base::Error* err);
  // Prints `message` and the usage listing; returns `message` as an error.
  base::Error Fail(std::string message);

  const std::string name_;
  const ErrorHandling handling_;
  std::ostream* out_;
  ExitFunc exit_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace corvane::flags
