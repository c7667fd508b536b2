// The operator's documents of the metrics against the metrics themselves:
// docs/operations.md names every metric family the server writes, the alert
// rules pass promtool and use only metrics that exist, and README's warning
// line is the one the server prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "core/metrics.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {

// Reads a file of the source tree, named relative to its root. A file that can't be opened fails
// the calling test but doesn't stop it; the text is then empty, and the searches that follow fail
// too.
std::string source_text(const std::string& relative) {
  std::ifstream file(std::string(VARNHOLD_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(file) << relative;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The families of an exposition, from its TYPE lines.
std::set<std::string> families() {
  // A fresh Metrics is enough, because families are written before anything is counted. The routes
  // are set so that the series labelled by route have values to show.
  Metrics metrics;
  metrics.set_routes({"static", "/api/session"});
  const std::string text = metrics.render();
  std::set<std::string> out;
  // Group 1 is the family name: `# TYPE varnhold_joins_total counter` gives varnhold_joins_total.
  // A histogram has one such line, without _bucket, _sum or _count.
  const std::regex type_line(R"(# TYPE (\S+) \S+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), type_line);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

TEST(MetricsDocs, OperationsNamesEveryMetricFamily) {
  const std::string doc = source_text("docs/operations.md");
  const auto names = families();
  // Guards the loop below: if the pattern stopped matching, an empty set would pass without
  // checking anything.
  ASSERT_GE(names.size(), 20u);
  for (const std::string& name : names) {
    // The backquotes make the match exact, so a longer name that contains this one doesn't count
    // as naming it.
    EXPECT_NE(doc.find("`" + name + "`"), std::string::npos) << name;
  }
}

TEST(MetricsDocs, AlertRulesPassPromtoolAndUseOnlyMetricsThatExist) {
  test::TempDir dir;
  const std::string rules = std::string(VARNHOLD_SOURCE_DIR) + "/docs/varnhold-alerts.yml";
  // Both output streams go to one file, so promtool's complaints can be shown when the check
  // fails.
  const std::string command =
      "promtool check rules " + rules + " > " + (dir / "said.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream said_file(dir / "said.txt");
  const std::string said((std::istreambuf_iterator<char>(said_file)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  // The number is that of the rules in the alerts file; adding or removing a rule there means
  // changing it here.
  EXPECT_NE(said.find("SUCCESS: 5 rules found"), std::string::npos) << said;

  const std::string text = source_text("docs/varnhold-alerts.yml");
  const auto names = families();
  // Finds names anywhere in the file, comments included. A match ends at the first character that
  // isn't a lower-case letter or underscore, such as `{` or `[`.
  const std::regex used(R"(varnhold_[a-z_]+)");
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), used); it != std::sregex_iterator();
       ++it) {
    std::string name = (*it)[0].str();
    // Rules query a histogram through its _bucket series, while families() knows the bare name:
    // varnhold_join_duration_seconds_bucket becomes varnhold_join_duration_seconds. The _sum and
    // _count endings aren't cut, so a rule using them would fail the lookup below.
    if (name.ends_with("_bucket")) name.resize(name.size() - std::string("_bucket").size());
    if (name.starts_with("varnhold_alerts")) continue;  // the file's own name in its comment
    seen.insert(name);
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // These must be used by some rule; the loop above would accept a file that had lost them.
  for (const char* needed :
       {"varnhold_token_renewals_total", "varnhold_joins_total", "varnhold_refusals_total"}) {
    EXPECT_TRUE(seen.contains(needed)) << needed;
  }
}

TEST(MetricsDocs, ReadmeShowsTheWarningTheServerPrints) {
  const std::string readme = source_text("README.md");
  EXPECT_NE(readme.find("WARNING: metrics listening on non-loopback address 0.0.0.0:9464; "
                        "anyone who can reach it can read the server's metrics\n"),
            std::string::npos);
  EXPECT_NE(readme.find("metrics_listen = \"127.0.0.1:9464\""), std::string::npos);
  EXPECT_NE(readme.find("credentials_file:"), std::string::npos);
}

}  // namespace
}  // namespace varnhold
