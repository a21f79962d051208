// Fuzzes kubeconfig loading. The secrets of the file (a token, a password,
// a client key) must never appear in an error message, since errors are
// logged. The input is the file with placeholders: a line "token: @TOKEN@",
// "password: @PASSWORD@" or "client-key-data: @KEY@" gets a canary in place
// of its placeholder; placeholders elsewhere stay as they are.
//
// The property judges what the parser read, not what the message happens to
// contain: the file is loaded twice, with two sets of canaries of the same
// shape, and a message leaks a secret when it holds that run's canary more
// often than the other run's message does. Text that merely looks like a
// canary (a quoted name whose escapes spell one, "\x9c" + "4n4ry...") is
// the same in both runs and cancels out. A canary that the YAML, as parsed,
// holds outside a secret field (a multi-line scalar, an alias or a copy by
// the fuzzer can move it into a name, and a name may be quoted in an error)
// is not judged.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <yaml-cpp/yaml.h>

#include "fuzz/fuzz_check.h"
#include "pkg/kubeapi/config.h"

namespace {

// One set of secret values. Both sets have the same shape (lengths, valid
// base64), so that the loader takes the same path with either.
struct Canaries {
  std::string_view token, password, keyData, keyText;
};
// keyData: "-----BEGIN PRIVATE KEY-----\n<keyText>\n-----END PRIVATE KEY-----\n"
constexpr Canaries kFirst = {
    "c4n4ry-t0ken-7f3a9d", "c4n4ry-passw0rd-51ce",
    "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCmM0bjRyeS1rZXktOWJlMgotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==",
    "c4n4ry-key-9be2"};
constexpr Canaries kSecond = {
    "q7zw5x-vud8m-2e8b61", "q7zw5x-vudhkpm-3hk80",
    "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCnE3enc1eC12dWQtM2hrOAotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==",
    "q7zw5x-vud-3hk8"};

std::string WithCanaries(std::string_view input, const Canaries& c) {
  struct {
    std::string_view key, placeholder, canary;
  } secrets[] = {
      {"token:", "@TOKEN@", c.token},
      {"password:", "@PASSWORD@", c.password},
      {"client-key-data:", "@KEY@", c.keyData},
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

// The loader's error message for `text` ("" when it loads).
std::string LoadError(const std::string& text) {
  static const std::string path = "/tmp/corvane-fuzz-kubeconfig-" + std::to_string(getpid());
  {
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    f << text;
  }
  corvane::kube::RestConfig cfg;
  corvane::base::Error err = corvane::kube::LoadKubeconfig(path, &cfg);
  std::remove(path.c_str());
  return err ? err.message() : std::string();
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string first = WithCanaries(input, kFirst);
  std::string msg = LoadError(first);
  if (msg.empty()) return 0;
  std::string other = LoadError(WithCanaries(input, kSecond));
  YAML::Node root;
  try {
    root = YAML::Load(first);
  } catch (const YAML::Exception&) {
  }
  for (std::string_view canary : {kFirst.token, kFirst.password, kFirst.keyData, kFirst.keyText}) {
    if (Count(msg, canary) <= Count(other, canary)) continue;  // not the secret's doing
    if (OutsideSecrets(root, canary, false, 0)) continue;
    FUZZ_CHECK(false, "secret in error text: " + msg);
  }
  return 0;
}
