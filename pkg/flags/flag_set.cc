/*
 * Turns command-line arguments into typed variables owned by the caller. Each defining method
 * writes the default, wraps the pointer in a small Value adapter and registers it by name; parsing
 * then eats arguments from the front of one shared list, finds the adapter and lets it convert the
 * text. Names that were set successfully are remembered apart from the definitions. Options must
 * be defined before parsing, because an unknown name ends it with an error.
 */
#include "pkg/flags/flag_set.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "pkg/base/format.h"
#include "pkg/flags/duration.h"
#include "pkg/flags/strconv.h"

namespace corvane::flags {
namespace {

constexpr std::string_view kFlagsDomain = "flags";
constexpr int kHelpCode = 1;

// The reasons the built-in kinds give.
base::Error ParseErr() { return base::Error::New("parse error"); }
base::Error RangeErr() { return base::Error::New("value out of range"); }
// Callers rule out kNone first; whatever is not a range error is reported as a parse error.
base::Error NumErr(NumError e) { return e == NumError::kRange ? RangeErr() : ParseErr(); }

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return std::string(FormatBool(*p_)); }
  base::Error Set(std::string_view text) override {
    return ParseBool(text, p_) ? base::Error() : ParseErr();
  }
  // Keeps ParseOne from taking the next argument as the value, and through the inherited TypeName
  // leaves the kind word empty.
  bool IsBool() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  base::Error Set(std::string_view text) override {
    // Parsed into a local so that a bad text leaves the caller's variable as it was; the unsigned
    // and float kinds do the same.
    int64_t v = 0;
    NumError e = ParseInt(text, 64, &v);
    if (e != NumError::kNone) return NumErr(e);
    *p_ = v;
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class UintValue : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  base::Error Set(std::string_view text) override {
    uint64_t v = 0;
    NumError e = ParseUint(text, 64, &v);
    if (e != NumError::kNone) return NumErr(e);
    *p_ = v;
    return {};
  }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  std::string String() const override { return base::FormatFloat(*p_); }
  base::Error Set(std::string_view text) override {
    double v = 0;
    NumError e = ParseFloat(text, &v);
    if (e != NumError::kNone) return NumErr(e);
    *p_ = v;
    return {};
  }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

// Accepts any text, including an empty one. ZeroString is inherited, so an empty default is not
// listed.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  base::Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

// An overflowing text such as "3000000h" also yields "parse error" here, not "value out of range"
// as for the integers.
class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override { return base::FormatDuration(*p_); }
  base::Error Set(std::string_view text) override {
    // Go's flag package hides time's own message behind "parse error".
    return ParseDuration(text, p_) ? ParseErr() : base::Error();
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// The kind word of the listing and the help text to print: the first
// back-quoted word of the help text, when there is a pair of back quotes,
// is the kind word and loses its quotes; otherwise the value's kind.
void UnquoteUsage(const Flag& flag, std::string* kind, std::string* usage) {
  *usage = flag.usage;
  // For example, "write to `file` on exit" gives the kind "file" and the text "write to file on
  // exit". A single back quote is left in place.
  size_t open = flag.usage.find('`');
  if (open != std::string::npos) {
    size_t close = flag.usage.find('`', open + 1);
    if (close != std::string::npos) {
      *kind = flag.usage.substr(open + 1, close - open - 1);
      *usage = flag.usage.substr(0, open) + *kind + flag.usage.substr(close + 1);
      return;
    }
  }
  *kind = std::string(flag.value->TypeName());
}

}  // namespace

base::Error ErrHelp() {
  return base::Error::Coded(kFlagsDomain, kHelpCode, "flag: help requested");
}

// Goes by domain and code, not by the message text.
bool IsHelp(const base::Error& err) { return err.Is(kFlagsDomain, kHelpCode); }

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)),
      handling_(handling),
      out_(&std::cerr),
      exit_([](int status) { std::exit(status); }) {}

// The default must be stored before Define runs, because Define reads it back through String() to
// record what the listing shows. The other typed definers rely on the same order.
void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Define(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  Define(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}

void FlagSet::UintVar(uint64_t* p, std::string name, uint64_t value, std::string usage) {
  *p = value;
  Define(std::make_unique<UintValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Float64Var(double* p, std::string name, double value, std::string usage) {
  *p = value;
  Define(std::make_unique<Float64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Define(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds value, std::string usage) {
  *p = value;
  Define(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

// Takes no default: whatever the value holds at this moment is recorded as one.
void FlagSet::Var(ValuePtr value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// The name checks mirror ParseOne, which strips at most two dashes and cuts the name at the first
// "=", so a name breaking these rules could not be matched on a command line.
void FlagSet::Define(ValuePtr value, std::string name, std::string usage) {
  if (!name.empty() && name[0] == '-') {
    throw std::logic_error(base::Sprintf("flag %q begins with -", name));
  }
  if (name.find('=') != std::string::npos) {
    throw std::logic_error(base::Sprintf("flag %q contains =", name));
  }
  if (formal_.count(name) != 0) {
    throw std::logic_error(name_.empty() ? base::Sprintf("flag redefined: %s", name)
                                         : base::Sprintf("%s flag redefined: %s", name_, name));
  }
  // Braced initializers run left to right, so String() is called before the pointer is moved away.
  // The name is copied here because the next line moves it into the map key.
  Flag flag{name, std::move(usage), value->String(), std::move(value)};
  formal_.emplace(std::move(name), std::move(flag));
}

base::Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  // The list is replaced on each call, while the record of set names is kept, so IsSet stays true
  // for options from an earlier Parse.
  args_ = arguments;
  base::Error err;
  // False means either a normal end or a failure; only err tells them apart. Options applied
  // before a failure keep their new values.
  while (ParseOne(&err)) {
  }
  if (!err) return {};
  // An installed exit function may return, in which case the error is still handed back below.
  if (handling_ == ErrorHandling::kExitOnError) exit_(IsHelp(err) ? 0 : 2);
  return err;
}

bool FlagSet::ParseOne(base::Error* err) {
  if (args_.empty()) return false;
  // A copy, since the erase calls below would invalidate a reference to the first element.
  const std::string s = args_.front();
  // Ends at an empty argument, a lone "-" or a plain word, and leaves it in place as the first of
  // Args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=v". The argument is not removed yet, so it is still in
  // Args() after this error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "-a=b=c" gives the name "a" and the value "b=c". "-a=" gives an
  // empty value that still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is undefined, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") {  // a nice help message without defining them
      Usage();
      *err = ErrHelp();
      return false;
    }
    *err = Fail(base::Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  Value& v = *it->second.value;
  if (v.IsBool()) {
    // Only the "=" form can carry a value: "-v false" sets v to true and then stops at "false",
    // the first non-option.
    if (has_value) {
      if (base::Error e = v.Set(value)) {
        *err = Fail(base::Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        return false;
      }
    } else if (base::Error e = v.Set("true")) {
      *err = Fail(base::Sprintf("invalid boolean flag %s: %v", name, e));
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" passes "-5" and even "--"
    // would be used as a value.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      *err = Fail(base::Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    if (base::Error e = v.Set(value)) {
      *err = Fail(base::Sprintf("invalid value %q for flag -%s: %v", value, name, e));
      return false;
    }
  }
  // Recorded only after a successful Set. A repeated option is applied again, so the last one
  // wins.
  actual_.insert(name);
  return true;
}

// The message goes out before the listing and is moved into the error last, once it is no longer
// needed.
base::Error FlagSet::Fail(std::string message) {
  *out_ << message << '\n';
  Usage();
  return base::Error::New(std::move(message));
}

// Unlike Parse, this prints nothing on failure and never calls the exit function; the name counts
// as set only if the value was accepted.
base::Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return base::Errorf("no such flag -%s", name);
  if (base::Error err = it->second.value->Set(value)) return err;
  actual_.emplace(name);
  return {};
}

// The pointer stays good while the set lives: map nodes do not move and no method here removes
// one.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string kind, usage;
    UnquoteUsage(flag, &kind, &usage);
    std::string line = "  -" + name;
    if (!kind.empty()) line += " " + kind;
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      // "  -v" is four characters and stays on one line; "  -n int" is eight, so its help starts
      // on the next.
      line += "\n    \t";
    }
    for (char c : usage) {
      // Continuation lines of a help text get the same indent as its first.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Compares the default recorded at definition, so values set later do not change the listing.
    if (flag.def_value != flag.value->ZeroString()) {
      // Tests the class, not the kind word: a custom kind that calls itself "string" is listed
      // without quotes.
      if (dynamic_cast<const StringValue*>(flag.value.get()) != nullptr) {
        line += base::Sprintf(" (default %q)", flag.def_value);
      } else {
        line += base::Sprintf(" (default %v)", flag.def_value);
      }
    }
    *out_ << line << '\n';
  }
}

// A custom function replaces the header and the listing alike. It may call PrintDefaults, but
// calling Usage from it would recurse without end.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

}  // namespace corvane::flags
