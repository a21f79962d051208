// The build's version ("v0.8.0"), set by the build system.
#pragma once

#include <string>
#include <string_view>

namespace corvane::cmd {

std::string_view Version();

// The line --version prints: the program path as invoked, a space and the
// version, then a line break.
std::string VersionLine(std::string_view program);

}  // namespace corvane::cmd
