// Checks the monitoring kit: the alert rules exist once in two forms that
// must not drift apart, every query speaks of metrics corvane serves, and
// the dashboard is a well-formed Grafana dashboard whose every query parses.
// The rules' behaviour is unit-tested by promtool (rules_test.yaml), run as
// a test of its own.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "deploy/test_support.h"

namespace corvane::deploy {
namespace {

using nlohmann::json;

const std::string& MonitoringDir() {
  static const std::string dir = SourceDir() + "/deploy/monitoring";
  return dir;
}

// The series corvane's metrics endpoint serves, and Prometheus' own `up`.
const std::set<std::string> kServedSeries = {
    "csi_sidecar_operations_seconds_bucket",
    "csi_sidecar_operations_seconds_count",
    "csi_sidecar_operations_seconds_sum",
    "process_start_time_seconds",
    "up",
};

// The metric names a PromQL expression selects: identifiers followed by a
// label set or a range, and the bare ones among a few well-known prefixes.
std::set<std::string> MetricNames(const std::string& expr) {
  std::set<std::string> out;
  static const std::regex kName(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)\s*\{)");
  static const std::regex kBare(R"(\b((?:csi|process)_[a-zA-Z0-9_]*|up)\b)");
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kName);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kBare);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  // Functions and label names that precede "{" or match the prefixes.
  for (const char* notMetric : {"by", "without", "on", "ignoring"}) out.erase(notMetric);
  return out;
}

// Deep equality of two YAML trees; scalars compare as text.
bool SameYaml(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameYaml(a[i], b[i])) return false;
      }
      return true;
    case YAML::NodeType::Map:
      if (a.size() != b.size()) return false;
      for (const auto& kv : a) {
        YAML::Node other = b[kv.first.Scalar()];
        if (!other || !SameYaml(kv.second, other)) return false;
      }
      return true;
    default:
      return true;
  }
}

TEST(MonitoringTest, PrometheusRuleHoldsTheRulesOfTheRulesFile) {
  YAML::Node plain = YAML::LoadFile(MonitoringDir() + "/rules.yaml");
  YAML::Node crd = YAML::LoadFile(MonitoringDir() + "/prometheus-rule.yaml");
  EXPECT_EQ(crd["kind"].as<std::string>(), "PrometheusRule");
  ASSERT_TRUE(plain["groups"]);
  EXPECT_TRUE(SameYaml(plain["groups"], crd["spec"]["groups"]))
      << "rules.yaml and prometheus-rule.yaml differ:\n"
      << YAML::Dump(plain["groups"]) << "\n---\n"
      << YAML::Dump(crd["spec"]["groups"]);
}

TEST(MonitoringTest, AlertsWatchCorvaneServedMetricsAndSayWhatToCheck) {
  YAML::Node plain = YAML::LoadFile(MonitoringDir() + "/rules.yaml");
  std::set<std::string> alerts;
  for (const auto& group : plain["groups"]) {
    for (const auto& rule : group["rules"]) {
      const std::string name = rule["alert"].as<std::string>("");
      SCOPED_TRACE(name);
      alerts.insert(name);
      for (const auto& metric : MetricNames(rule["expr"].as<std::string>())) {
        EXPECT_EQ(kServedSeries.count(metric), 1u) << "unknown series " << metric;
      }
      EXPECT_FALSE(rule["labels"]["severity"].as<std::string>("").empty());
      EXPECT_FALSE(rule["annotations"]["summary"].as<std::string>("").empty());
      EXPECT_FALSE(rule["annotations"]["description"].as<std::string>("").empty());
    }
  }
  for (const char* want : {"CorvaneModificationCallsFailing", "CorvaneModificationCallsSlow",
                           "CorvaneMetricsEndpointDown"}) {
    EXPECT_EQ(alerts.count(want), 1u) << want;
  }
}

json LoadDashboard() {
  std::ifstream in(MonitoringDir() + "/dashboard.json");
  return json::parse(in);
}

// Grafana's variables replaced by values Prometheus accepts, as Grafana
// would before sending the query.
std::string Expand(std::string expr) {
  static const std::vector<std::pair<std::regex, std::string>> kVars = {
      {std::regex(R"(\$__rate_interval|\$__interval|\$__range)"), "5m"},
      {std::regex(R"(\$\{?job\}?)"), "corvane-metrics"},
      {std::regex(R"(\$\{?pod\}?)"), ".*"},
  };
  for (const auto& [re, value] : kVars) expr = std::regex_replace(expr, re, value);
  return expr;
}

TEST(DashboardTest, PanelsAreWellFormedAndCoverWhatOperatorsAsk) {
  const json dash = LoadDashboard();
  EXPECT_EQ(dash.value("uid", ""), "corvane");
  EXPECT_FALSE(dash.value("title", "").empty());
  EXPECT_TRUE(dash["schemaVersion"].is_number_integer());

  std::set<std::string> variables;
  for (const auto& v : dash["templating"]["list"]) variables.insert(v["name"].get<std::string>());
  EXPECT_EQ(variables, (std::set<std::string>{"datasource", "job", "pod"}));

  std::set<int> ids;
  std::string all_queries;
  const std::set<std::string> kPanelTypes = {"timeseries", "stat", "table", "gauge", "bargauge"};
  ASSERT_TRUE(dash["panels"].is_array());
  for (const auto& p : dash["panels"]) {
    const std::string title = p.value("title", "");
    SCOPED_TRACE(title);
    EXPECT_FALSE(title.empty());
    EXPECT_TRUE(ids.insert(p["id"].get<int>()).second) << "duplicate panel id";
    EXPECT_EQ(kPanelTypes.count(p.value("type", "")), 1u);
    for (const char* k : {"x", "y", "w", "h"})
      EXPECT_TRUE(p["gridPos"][k].is_number_integer()) << k;
    EXPECT_LE(p["gridPos"]["x"].get<int>() + p["gridPos"]["w"].get<int>(), 24);
    EXPECT_EQ(p["datasource"]["uid"], "${datasource}");
    ASSERT_FALSE(p["targets"].empty());
    std::set<std::string> refs;
    for (const auto& t : p["targets"]) {
      EXPECT_TRUE(refs.insert(t.value("refId", "")).second) << "duplicate refId";
      const std::string expr = t.value("expr", "");
      EXPECT_FALSE(expr.empty());
      for (const auto& metric : MetricNames(expr)) {
        EXPECT_EQ(kServedSeries.count(metric), 1u) << "unknown series " << metric;
      }
      all_queries += expr + "\n";
    }
  }
  // What the dashboard is for: calls by method and status code, the error
  // ratio of modification calls, latency quantiles, start-up calls, restarts.
  for (const char* want :
       {"by (method_name, grpc_status_code)", "grpc_status_code!=\"OK\"", "histogram_quantile(0.5,",
        "histogram_quantile(0.95,", "histogram_quantile(0.99,", "/csi.v1.Identity/Probe",
        "/modify.v1.Modify/GetCSIDriverModificationCapability",
        "changes(process_start_time_seconds"}) {
    EXPECT_NE(all_queries.find(want), std::string::npos) << "no query with " << want;
  }
}

// promtool parses every query: each becomes a recording rule of a rules
// file that `promtool check rules` must accept.
TEST(DashboardTest, EveryQueryParses) {
  if (!HaveProgram("promtool")) GTEST_SKIP() << "promtool is not on the PATH";
  const json dash = LoadDashboard();
  YAML::Node rules;
  int n = 0;
  for (const auto& p : dash["panels"]) {
    for (const auto& t : p["targets"]) {
      YAML::Node rule;
      rule["record"] = "dashboard:query_" + std::to_string(++n);
      rule["expr"] = Expand(t["expr"].get<std::string>());
      rules.push_back(rule);
    }
  }
  for (const auto& v : dash["templating"]["list"]) {
    if (v.value("type", "") != "query") continue;
    // label_values(SELECTOR, label): the selector must parse too.
    static const std::regex kLabelValues(R"(label_values\((.*),\s*\w+\))");
    std::smatch m;
    const std::string q = v["query"]["query"].get<std::string>();
    ASSERT_TRUE(std::regex_match(q, m, kLabelValues)) << q;
    YAML::Node rule;
    rule["record"] = "dashboard:variable_" + v["name"].get<std::string>();
    rule["expr"] = Expand(m[1]);
    rules.push_back(rule);
  }
  YAML::Node doc;
  doc["groups"][0]["name"] = "dashboard";
  doc["groups"][0]["rules"] = rules;
  TempDir tmp;
  const std::string file = tmp.path() + "/dashboard-rules.yaml";
  std::ofstream(file) << YAML::Dump(doc);
  CommandResult res = RunCommand({"promtool", "check", "rules", file});
  EXPECT_EQ(res.status, 0) << res.output << res.errors;
  EXPECT_NE(res.output.find("SUCCESS: " + std::to_string(rules.size()) + " rules found"),
            std::string::npos)
      << res.output;
}

}  // namespace
}  // namespace corvane::deploy
