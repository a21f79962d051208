#include "pkg/log/line_format.h"

#include <atomic>
#include <ctime>

#include "pkg/base/format.h"

namespace corvane::log::internal {
namespace {

// Formatting the local time means a time-zone lookup; lines come many per
// second, so each thread keeps the text of the last second it formatted.
std::atomic<uint64_t> time_cache_generation{0};

struct SecondCache {
  int64_t second = INT64_MIN;
  uint64_t generation = 0;
  char text[14];  // "MMDD hh:mm:ss"
};

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

const char* SecondText(int64_t second) {
  thread_local SecondCache cache;
  uint64_t generation = time_cache_generation.load(std::memory_order_relaxed);
  if (cache.second != second || cache.generation != generation) {
    time_t t = static_cast<time_t>(second);
    struct tm tm {};
    localtime_r(&t, &tm);
    char* p = cache.text;
    Put2(p, tm.tm_mon + 1);
    Put2(p + 2, tm.tm_mday);
    p[4] = ' ';
    Put2(p + 5, tm.tm_hour);
    p[7] = ':';
    Put2(p + 8, tm.tm_min);
    p[10] = ':';
    Put2(p + 11, tm.tm_sec);
    p[13] = '\0';
    cache.second = second;
    cache.generation = generation;
  }
  return cache.text;
}

void AppendPadded(std::string* out, int64_t v, int width, char pad) {
  char digits[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) digits[n++] = '-';
  for (int i = n; i < width; ++i) out->push_back(pad);
  while (n > 0) out->push_back(digits[--n]);
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

std::string_view HeaderFileName(std::string_view path, bool add_dir_header) {
  if (path.empty()) return "???";
  std::string_view name = BaseName(path);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (!add_dir_header || name.data() == path.data()) return name;
  // Widen the view to the start of the parent directory.
  std::string_view dirs = path.substr(0, name.data() - path.data() - 1);
  size_t start = dirs.rfind('/');
  start = start == std::string_view::npos ? 0 : start + 1;
  return path.substr(start, name.data() + name.size() - (path.data() + start));
}

void AppendHeader(std::string* out, Severity severity, std::chrono::system_clock::time_point when,
                  int pid, std::string_view file_name, int line) {
  static constexpr char kLetters[] = "IWEF";
  int s = static_cast<int>(severity);
  // Severities outside the four known ones only come from casts; show the
  // nearest known letter rather than garbage.
  out->push_back(kLetters[s < 0 ? 0 : s > 3 ? 3 : s]);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  int64_t second = micros / 1000000;
  int64_t micro = micros % 1000000;
  if (micro < 0) {
    micro += 1000000;
    --second;
  }
  out->append(SecondText(second), 13);
  out->push_back('.');
  AppendPadded(out, micro, 6, '0');
  out->push_back(' ');
  AppendPadded(out, pid, 7, ' ');
  out->push_back(' ');
  out->append(file_name);
  out->push_back(':');
  AppendPadded(out, line < 0 ? 0 : line, 0, ' ');
  out->append("] ");
}

void AppendValue(std::string* out, const Value& value) {
  if (value.kind() == Value::Kind::kJson) {
    out->append(value.text());
    return;
  }
  std::string_view text = value.text();
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    out->append(base::Quote(text));
    return;
  }
  // Multi-line texts are written as they are, each line indented by a tab,
  // and closed by " >" on a line of its own; the space sets the delimiter
  // apart from a value line that happens to start with ">".
  out->append("<\n");
  while (nl != std::string_view::npos) {
    out->push_back('\t');
    out->append(text.substr(0, nl + 1));
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
  }
  if (!text.empty()) {
    out->push_back('\t');
    out->append(text);
    out->push_back('\n');
  }
  out->append(" >");
}

void AppendStructured(std::string* out, std::string_view message, const base::Error* err,
                      std::initializer_list<KV> kvs) {
  out->append(base::Quote(message));
  if (err && *err) {
    out->append(" err=");
    AppendValue(out, Value(*err));
  }
  for (const KV& kv : kvs) {
    out->push_back(' ');
    out->append(kv.key);
    out->push_back('=');
    AppendValue(out, kv.value);
  }
}

void ResetTimeCache() { time_cache_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace corvane::log::internal
