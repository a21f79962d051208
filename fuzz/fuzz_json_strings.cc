// Fuzzes the small JSON readers of typed objects (a string literal, an
// object of strings) against nlohmann's parser: both accept and refuse the
// same texts, and give the same values.
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/kubeobjects/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::kube::json::ParseString;
  using corvane::kube::json::ParseStringPairs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // nlohmann stops reading at a NUL byte and takes what came before; the
  // readers here refuse the NUL (a control character or trailing text).
  // Such inputs are still read, only not compared.
  if (text.find('\0') != std::string_view::npos) {
    std::string s;
    std::vector<std::pair<std::string, std::string>> pairs;
    FUZZ_CHECK(ParseString(text, &s) && ParseStringPairs(text, &pairs), "NUL accepted");
    return 0;
  }
  // nlohmann keeps the last of duplicate keys and forgets the others, so an
  // object with duplicates is judged by its values seen here.
  bool duplicates = false, nonString = false;
  std::set<std::string> keys;
  auto seen = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key)
      duplicates |= !keys.insert(parsed.get<std::string>()).second;
    using E = nlohmann::json::parse_event_t;  // depth: of the object holding the member
    if (depth == 1 && ((event == E::value && !parsed.is_string()) || event == E::object_start ||
                       event == E::array_start))
      nonString = true;
    return true;
  };
  nlohmann::json want = nlohmann::json::parse(text, seen, /*allow_exceptions=*/false);

  std::string s;
  bool ok = !ParseString(text, &s);
  FUZZ_CHECK(ok == want.is_string(), std::string(text));
  if (ok) FUZZ_CHECK(s == want.get<std::string>(), std::string(text));

  // An object whose values are all strings, or null.
  bool wantPairs = want.is_null();
  if (want.is_object()) {
    wantPairs = true;
    for (const auto& [k, v] : want.items()) wantPairs = wantPairs && v.is_string();
    if (duplicates) wantPairs = !nonString;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  ok = !ParseStringPairs(text, &pairs);
  FUZZ_CHECK(ok == wantPairs, std::string(text));
  if (ok) {
    // Both keep the last of duplicate keys.
    std::map<std::string, std::string> got(pairs.rbegin(), pairs.rend());
    for (const auto& [k, v] : pairs) got[k] = v;
    std::map<std::string, std::string> expected;
    if (want.is_object())
      for (const auto& [k, v] : want.items()) expected[k] = v.get<std::string>();
    FUZZ_CHECK(got == expected, std::string(text));
  }
  return 0;
}
