// The ExecCredential an exec plugin prints: the checks that turn its output
// into a credential and an expiry. Plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/kubeapi/credentials.h"

namespace corvane::kube {

// Reads `output` as an ExecCredential of `apiVersion` that carries a token,
// a client certificate with its key, or both. `expiry` is left empty when
// the plugin states none. The output holds the secret, so an error describes
// only its shape; its text follows the plugin's name ("printed ...").
base::Error ParseExecCredential(std::string_view output, std::string_view apiVersion,
                                Credential* out,
                                std::optional<std::chrono::system_clock::time_point>* expiry);

}  // namespace corvane::kube
