// A minimal logger that writes every line to standard error with the
// klog header. Verbosity, vmodule and file output are configured elsewhere.
#include "pkg/log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

namespace corvane::log {
namespace {

std::mutex& OutputMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::string_view BaseNameWithoutExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  return path;
}

std::string Header(Severity severity, const char* file, int line) {
  static const char kLetters[] = "IWEF";
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02d%02d %02d:%02d:%02d.%06ld %7d ",
                kLetters[static_cast<int>(severity)], tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec), static_cast<int>(getpid()));
  std::string out = buf;
  out += BaseNameWithoutExtension(file);
  out += ":" + std::to_string(line) + "] ";
  return out;
}

void AppendValue(std::string* out, const Value& v) {
  if (v.kind() == Value::Kind::kJson) {
    out->append(v.text());
    return;
  }
  std::string_view text = v.text();
  if (text.find('\n') == std::string_view::npos) {
    out->append(base::Quote(text));
    return;
  }
  out->append("<\n");
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out->push_back('\t');
    out->append(text.substr(start, end - start));
    out->push_back('\n');
    if (end == text.size()) break;
    start = end + 1;
  }
  out->append(" >");
}

}  // namespace

Value::Value(const base::Error& e)
    : kind_(e ? Kind::kError : Kind::kJson), owned_(e ? e.message() : "null"), text_(owned_) {}

Value::Value(double v) : kind_(Kind::kJson), owned_(nlohmann::json(v).dump()), text_(owned_) {}

Value Value::Json(std::string json) { return Value(Kind::kJson, std::move(json)); }

bool VEnabled(int level, const char*) { return level <= 0; }

std::string RenderStructured(std::string_view message, const base::Error* err,
                             std::initializer_list<KV> kvs) {
  std::string out = base::Quote(message);
  if (err && *err) {
    out += " err=";
    AppendValue(&out, Value(*err));
  }
  for (const KV& kv : kvs) {
    out.push_back(' ');
    out.append(kv.key);
    out.push_back('=');
    AppendValue(&out, kv.value);
  }
  return out;
}

void PrintLine(Severity severity, const char* file, int line, std::string_view message) {
  std::string text = Header(severity, file, line);
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void PrintStructured(Severity severity, const char* file, int line, const base::Error* err,
                     std::string_view message, std::initializer_list<KV> kvs) {
  PrintLine(severity, file, line, RenderStructured(message, err, kvs));
}

void Flush(std::chrono::nanoseconds) { std::fflush(stderr); }

void FlushAndExit(int status) {
  Flush();
  std::_Exit(status);
}

}  // namespace corvane::log
