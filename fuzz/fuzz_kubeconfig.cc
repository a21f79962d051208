// Fuzzes kubeconfig loading. The secrets of the file (a token, a password,
// a client key) are canaries that must never appear in an error message,
// since errors are logged. The input is the file with placeholders: a line
// "token: @TOKEN@", "password: @PASSWORD@" or "client-key-data: @KEY@" gets
// the canary in place of its placeholder; placeholders elsewhere stay as
// they are (a canary copied into a name would be the fuzzer's doing, and a
// name may be quoted in an error). For the same reason the check applies
// only when no canary sits outside a secret field, by the YAML as parsed
// (a multi-line scalar, an alias or a copy by the fuzzer can move it).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <yaml-cpp/yaml.h>

#include "fuzz/fuzz_check.h"
#include "pkg/kubeapi/config.h"

namespace {

constexpr std::string_view kToken = "c4n4ry-t0ken-7f3a9d";
constexpr std::string_view kPassword = "c4n4ry-passw0rd-51ce";
// "-----BEGIN PRIVATE KEY-----\nc4n4ry-key-9be2\n-----END PRIVATE KEY-----\n"
constexpr std::string_view kKeyData =
    "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCmM0bjRyeS1rZXktOWJlMgotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==";
constexpr std::string_view kKeyText = "c4n4ry-key-9be2";

std::string WithCanaries(std::string_view input) {
  struct {
    std::string_view key, placeholder, canary;
  } secrets[] = {
      {"token:", "@TOKEN@", kToken},
      {"password:", "@PASSWORD@", kPassword},
      {"client-key-data:", "@KEY@", kKeyData},
  };
  std::string out;
  while (!input.empty()) {
    auto nl = input.find('\n');
    std::string line(input.substr(0, nl));
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    auto start = line.find_first_not_of(" -");
    for (const auto& s : secrets) {
      if (start == std::string::npos || line.compare(start, s.key.size(), s.key) != 0) continue;
      auto at = line.find(s.placeholder, start + s.key.size());
      if (at != std::string::npos) line.replace(at, s.placeholder.size(), s.canary);
    }
    out += line;
    out += '\n';
  }
  return out;
}

bool IsSecretKey(const std::string& key) {
  return key == "token" || key == "password" || key == "client-key-data";
}

// Whether `canary` shows in a key or a value other than a secret's.
bool OutsideSecrets(const YAML::Node& node, std::string_view canary, bool secretSlot, int depth) {
  if (depth > 64) return true;  // too deep to tell: do not judge
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return !secretSlot && node.Scalar().find(canary) != std::string::npos;
    case YAML::NodeType::Sequence:
      for (const auto& item : node) {
        if (OutsideSecrets(item, canary, false, depth + 1)) return true;
      }
      return false;
    case YAML::NodeType::Map:
      for (const auto& kv : node) {
        if (OutsideSecrets(kv.first, canary, false, depth + 1)) return true;
        bool secret = kv.first.IsScalar() && IsSecretKey(kv.first.Scalar());
        if (OutsideSecrets(kv.second, canary, secret, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/corvane-fuzz-kubeconfig-" + std::to_string(getpid());
  std::string text = WithCanaries(std::string_view(reinterpret_cast<const char*>(data), size));
  {
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    f << text;
  }
  corvane::kube::RestConfig cfg;
  corvane::base::Error err = corvane::kube::LoadKubeconfig(path, &cfg);
  std::remove(path.c_str());
  if (!err) return 0;
  const std::string& msg = err.message();
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
  }
  for (std::string_view canary : {kToken, kPassword, kKeyData, kKeyText}) {
    if (msg.find(canary) == std::string::npos) continue;
    if (OutsideSecrets(root, canary, false, 0)) continue;
    FUZZ_CHECK(false, "secret in error text: " + msg);
  }
  return 0;
}
