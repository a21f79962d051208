// Standard base64 (RFC 4648, "+/" alphabet): how protocol-buffer bytes are
// written in JSON and how a kubeconfig carries certificates and keys.
// Plain functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Encodes `in` with "=" padding.
std::string Base64Encode(std::string_view in);

// Decodes `in` into `out`, ignoring blanks and line breaks (a kubeconfig may
// wrap the text) and accepting missing padding. False when `in` has a
// character outside the alphabet, data after the padding, or a length no
// encoder makes; `out` is then unspecified.
bool Base64Decode(std::string_view in, std::string* out);

}  // namespace corvane::base
