// Writes claim statuses as kubectl writes objects: a table of columns
// separated by at least three blanks (with -o wide, more columns), or one
// JSON document with every field. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cmd/kubectl-corvane/claim_status.h"
#include "cmd/kubectl-corvane/options.h"

namespace corvane::status {

// The table; `now` dates the events' ages. `allNamespaces` adds the
// NAMESPACE column.
std::string RenderTable(const std::vector<ClaimStatus>& claims, bool wide, bool allNamespaces,
                        std::chrono::system_clock::time_point now);

// The JSON document: {"items": [...]}, each claim with its attributes and
// latest event (its time and age); ends with a line break.
std::string RenderJson(const std::vector<ClaimStatus>& claims,
                       std::chrono::system_clock::time_point now);

}  // namespace corvane::status
