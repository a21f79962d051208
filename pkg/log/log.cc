// Values of structured lines and their rendering; the output side of the
// logger is in logger.cc.
#include "pkg/log/log.h"

#include <nlohmann/json.hpp>

#include "pkg/log/line_format.h"

namespace corvane::log {

Value::Value(const base::Error& e)
    : kind_(e ? Kind::kError : Kind::kJson), owned_(e ? e.message() : "null"), text_(owned_) {}

Value::Value(double v) : kind_(Kind::kJson), owned_(nlohmann::json(v).dump()), text_(owned_) {}

Value Value::Json(std::string json) { return Value(Kind::kJson, std::move(json)); }

std::string RenderStructured(std::string_view message, const base::Error* err,
                             std::initializer_list<KV> kvs) {
  std::string out;
  internal::AppendStructured(&out, message, err, kvs);
  return out;
}

}  // namespace corvane::log
