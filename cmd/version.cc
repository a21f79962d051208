/*
 * Serves the version macro set at compile time, bare or as a printable line.
 */
#include "cmd/version.h"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be defined by the build"
#endif

namespace corvane::cmd {

std::string_view Version() { return CORVANE_VERSION; }

std::string VersionLine(std::string_view program) {
  // An empty program still leaves the leading space.
  return std::string(program) + " " + std::string(Version()) + "\n";
}

}  // namespace corvane::cmd
