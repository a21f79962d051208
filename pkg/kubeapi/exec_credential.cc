/*
 * Turns a plugin's printed JSON into a credential and an optional expiry, or returns the first
 * error met. Kind and version are checked before status is read, then the certificate pair, the
 * presence of a token or certificate, and the timestamp. Both results are written as the checks
 * go, so they count only when no error is returned.
 */
#include "pkg/kubeapi/exec_credential.h"

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/format.h"
#include "pkg/base/rfc3339.h"

namespace corvane::kube {

base::Error ParseExecCredential(std::string_view output, std::string_view apiVersion,
                                Credential* out,
                                std::optional<std::chrono::system_clock::time_point>* expiry) {
  // The false argument makes bad JSON come back as a discarded value instead of an exception.
  nlohmann::json cred = nlohmann::json::parse(output, nullptr, false);
  if (cred.is_discarded() || !cred.is_object())
    return base::Errorf("printed no JSON ExecCredential");
  // Fields of another type read as missing.
  auto text = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text(cred, "kind") != "ExecCredential")
    return base::Errorf("printed kind %q, want ExecCredential", text(cred, "kind"));
  if (text(cred, "apiVersion") != apiVersion)
    return base::Errorf("printed apiVersion %q, want %q", text(cred, "apiVersion"), apiVersion);
  auto st = cred.find("status");
  if (st == cred.end() || !st->is_object())
    return base::Errorf("printed an ExecCredential without status");
  out->token = text(*st, "token");
  out->certData = text(*st, "clientCertificateData");
  out->keyData = text(*st, "clientKeyData");
  if (out->certData.empty() != out->keyData.empty())
    return base::Errorf("printed a client certificate without its key or the other way round");
  if (out->token.empty() && out->certData.empty())
    return base::Errorf("printed neither a token nor a client certificate");
  // Clears an expiry the caller may have passed in. Rounding down below turns 12:00:00.9 into
  // 12:00:00, so the kept expiry is never later than the stated one.
  expiry->reset();
  if (std::string exp = text(*st, "expirationTimestamp"); !exp.empty()) {
    std::chrono::system_clock::time_point t;
    if (base::ParseRfc3339(exp, &t))
      return base::Errorf("printed a malformed expirationTimestamp %q", exp);
    *expiry = std::chrono::floor<std::chrono::seconds>(t);  // the fraction is of no use
  }
  return {};
}

}  // namespace corvane::kube
