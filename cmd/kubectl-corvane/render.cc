/*
 * Turns claim statuses into text, either an aligned table for people or a JSON document for
 * programs. Both forms return a string and leave the printing to the caller. The caller also
 * passes in `now`, so all ages in one output are measured from the same instant. The table is
 * built in two passes, because a column's width is known only once every row has been collected.
 */
#include "cmd/kubectl-corvane/render.h"

#include <nlohmann/json.hpp>

#include "pkg/base/rfc3339.h"

namespace corvane::status {
namespace {

using nlohmann::json;

// Stands for a missing value in the table only; the JSON form uses null or an empty string.
constexpr const char* kNone = "<none>";

// "iops=4000,throughput=250" from the attributes, taking each value from
// `value`; attributes without a value are left out.
template <typename F>
std::string AttributeList(const std::vector<Attribute>& attrs, F value) {
  std::string out;
  for (const auto& a : attrs) {
    std::optional<std::string> v = value(a);
    if (!v) continue;
    // Tests the text so far, not the position: when the first attribute has no value, the list
    // still starts without a comma, as in "throughput=250".
    if (!out.empty()) out += ",";
    out += a.name + "=" + *v;
  }
  return out.empty() ? kNone : out;
}

// A message on one line: a table row must not break.
std::string OneLine(std::string s) {
  // Characters are replaced one for one, so "\r\n" becomes two spaces. Tabs go too, because they
  // would count as one character in the width but show as several.
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return s;
}

}  // namespace

std::string RenderTable(const std::vector<ClaimStatus>& claims, bool wide, bool allNamespaces,
                        std::chrono::system_clock::time_point now) {
  // The header is the first row, so its titles count towards the widths. Each later row must push
  // its cells under the same conditions and in the same order, as `width` has exactly one entry
  // per header cell.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header;
  if (allNamespaces) header.push_back("NAMESPACE");
  for (const char* h : {"NAME", "STATE", "REQUESTED", "APPLIED"}) header.push_back(h);
  if (wide) {
    for (const char* h : {"VOLUME", "DRIVER", "VAC"}) header.push_back(h);
  }
  for (const char* h : {"LAST EVENT", "AGE", "MESSAGE"}) header.push_back(h);
  rows.push_back(header);

  for (const auto& c : claims) {
    std::vector<std::string> row;
    if (allNamespaces) row.push_back(c.namespace_);
    row.push_back(c.name);
    row.push_back(StateName(c.state));
    // A requested value always exists and is wrapped only to fit AttributeList; an applied value
    // may be missing and is then left out of its list.
    row.push_back(
        AttributeList(c.attributes, [](const Attribute& a) { return std::optional(a.requested); }));
    row.push_back(AttributeList(c.attributes, [](const Attribute& a) { return a.applied; }));
    if (wide) {
      row.push_back(c.volume.empty() ? kNone : c.volume);
      row.push_back(c.driver);
      row.push_back(c.volumeAttributesClass.empty() ? kNone : c.volumeAttributesClass);
    }
    if (c.lastEvent) {
      row.push_back(c.lastEvent->reason);
      row.push_back(HumanAge(now - c.lastEvent->time));
      row.push_back(OneLine(c.lastEvent->message));
    } else {
      // Fills all three event columns, so the row keeps the header's length.
      row.insert(row.end(), {kNone, "", ""});
    }
    rows.push_back(std::move(row));
  }

  std::vector<size_t> width(header.size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the column width plus a gap of three: "data" in a column of width 8 gets 8 - 4 + 3
      // = 7 spaces. The width is the column's maximum, so the subtraction cannot wrap. The last
      // cell gets no padding.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 3, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string RenderJson(const std::vector<ClaimStatus>& claims,
                       std::chrono::system_clock::time_point now) {
  // Created as an array, so that no claims gives an empty list and not null.
  json items = json::array();
  for (const auto& c : claims) {
    json attrs = json::array();
    for (const auto& a : c.attributes) {
      // A null "applied" means that no value is recorded, which differs from an empty one.
      attrs.push_back({{"name", a.name},
                       {"annotation", a.key},
                       {"requested", a.requested},
                       {"applied", a.applied ? json(*a.applied) : json(nullptr)}});
    }
    // Stays null without an event, so the "lastEvent" key is present for every claim.
    json event = nullptr;
    if (c.lastEvent) {
      event = {{"type", c.lastEvent->type},
               {"reason", c.lastEvent->reason},
               {"message", c.lastEvent->message},
               {"count", c.lastEvent->count},
               {"time", base::FormatRfc3339(c.lastEvent->time)},
               {"age", HumanAge(now - c.lastEvent->time)}};
    }
    items.push_back({{"namespace", c.namespace_},
                     {"name", c.name},
                     {"state", StateName(c.state)},
                     {"volume", c.volume},
                     {"driver", c.driver},
                     {"volumeAttributesClass", c.volumeAttributesClass},
                     {"attributes", attrs},
                     {"lastEvent", event}});
  }
  return json({{"items", items}}).dump(2) + "\n";
}

}  // namespace corvane::status
