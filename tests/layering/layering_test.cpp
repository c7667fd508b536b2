// The layers of src/ as the build sees them: every `#include "..."` of every
// source file against the modules its own module may use. Data flows one way
// (http → app → domain modules → core), so a stray include is a design fault
// even when it compiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

namespace fs = std::filesystem;

// What each module may include besides itself. The top-level files beside
// main.cpp (config, state_file, settings) belong to core, as in the build;
// main.cpp is the program and may use anything.
const std::map<std::string, std::set<std::string>> allowed = {
    {"core", {}},
    {"http", {"core"}},
    {"users", {"core"}},
    {"signin", {"core"}},
    {"accounts", {"signin", "core"}},
    {"ws_tunnel", {"core"}},
    {"app", {"http", "users", "accounts", "signin", "ws_tunnel", "core"}},
};

struct Violation {
  std::string file;  // relative to src/
  int line;
  std::string include;
  std::string from;
  std::string to;
};

std::string describe(const Violation& v) {
  return "src/" + v.file + ":" + std::to_string(v.line) + ": " + v.from + " must not include \"" +
         v.include + "\" (" + v.to + ")";
}

// The module of a file, by its path under src/; main for the program itself.
std::string module_of_file(const fs::path& relative) {
  auto first = relative.begin();
  if (std::next(first) != relative.end()) return first->string();
  return relative.stem() == "main" ? "main" : "core";
}

// The module an include names. A bare name is a top-level file when one
// exists, otherwise a file generated for the including module (the embedded
// root list).
std::string module_of_include(const fs::path& src, const std::string& including,
                              const std::string& include) {
  const fs::path path(include);
  if (std::next(path.begin()) != path.end()) return path.begin()->string();
  if (fs::exists(src / path)) return module_of_file(path);
  return including;
}

// One include the layers allow although they would refuse it, by file and
// exact include text (line numbers move).
struct Exception {
  std::string file;
  std::string include;
};

std::vector<Violation> check_tree(const fs::path& src, const std::vector<Exception>& exceptions) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::vector<Violation> found;
  for (const fs::path& file : files) {
    const fs::path relative = fs::relative(file, src);
    const std::string from = module_of_file(relative);
    if (from == "main") continue;
    const auto permitted = allowed.find(from);
    std::ifstream in(file);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      std::smatch match;
      if (!std::regex_search(text, match, include_line)) continue;
      const std::string include = match[1];
      const std::string to = module_of_include(src, from, include);
      if (to == from) continue;
      if (permitted != allowed.end() && permitted->second.contains(to)) continue;
      const bool excepted = std::any_of(exceptions.begin(), exceptions.end(), [&](const auto& e) {
        return e.file == relative.generic_string() && e.include == include;
      });
      if (!excepted) found.push_back({relative.generic_string(), number, include, from, to});
    }
  }
  return found;
}

TEST(Layering, EveryIncludeInSrcFollowsTheLayers) {
  const fs::path src = fs::path(VARNHOLD_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "http")) << src;
  for (const Violation& v : check_tree(src, {})) ADD_FAILURE() << describe(v);
}

// The check itself: a tree with one include of every refused kind, each
// reported with its file and line, and nothing else.
TEST(Layering, RefusedIncludesAreReportedWithFileAndLine) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  for (const char* module : {"core", "http", "users", "accounts", "signin", "ws_tunnel", "app"}) {
    fs::create_directories(src / module);
  }
  dir.write("src/settings.hpp", "#pragma once\n");
  dir.write("src/config.cpp", "#include \"settings.hpp\"\n#include \"users/user.hpp\"\n");
  dir.write("src/main.cpp", "#include \"app/run.hpp\"\n#include \"http/server.hpp\"\n");
  dir.write("src/core/json.cpp",
            "#include \"core/json.hpp\"\n\n  #  include \"http/message.hpp\"\n");
  dir.write("src/http/router.cpp",
            "#include <vector>\n#include \"core/error.hpp\"\n#include \"users/user.hpp\"\n"
            "#include \"app/auth.hpp\"\n// #include \"accounts/accounts_store.hpp\"\n");
  dir.write("src/users/sessions.cpp", "#include \"http/message.hpp\"\n#include \"settings.hpp\"\n");
  dir.write("src/signin/minecraft.cpp",
            "#include \"signin/errors.hpp\"\n#include \"accounts/accounts_store.hpp\"\n"
            "#include \"users/user.hpp\"\n");
  dir.write("src/accounts/access_token.cpp",
            "#include \"signin/records.hpp\"\n#include \"app/app_state.hpp\"\n");
  dir.write("src/ws_tunnel/session_join.cpp",
            "#include \"varnhold_mozilla_roots.inc\"\n#include \"http/query.hpp\"\n"
            "#include \"http/message.hpp\"\n");
  dir.write("src/app/routes.cpp",
            "#include \"http/router.hpp\"\n#include \"ws_tunnel/session_join.hpp\"\n");

  std::vector<std::string> reported;
  for (const Violation& v : check_tree(src, {{"ws_tunnel/session_join.cpp", "http/query.hpp"}})) {
    reported.push_back(describe(v));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{
                          "src/accounts/access_token.cpp:2: accounts must not include "
                          "\"app/app_state.hpp\" (app)",
                          "src/config.cpp:2: core must not include \"users/user.hpp\" (users)",
                          "src/core/json.cpp:3: core must not include \"http/message.hpp\" (http)",
                          "src/http/router.cpp:3: http must not include \"users/user.hpp\" (users)",
                          "src/http/router.cpp:4: http must not include \"app/auth.hpp\" (app)",
                          "src/signin/minecraft.cpp:2: signin must not include "
                          "\"accounts/accounts_store.hpp\" (accounts)",
                          "src/signin/minecraft.cpp:3: signin must not include \"users/user.hpp\" "
                          "(users)",
                          "src/users/sessions.cpp:1: users must not include \"http/message.hpp\" "
                          "(http)",
                          "src/ws_tunnel/session_join.cpp:3: ws_tunnel must not include "
                          "\"http/message.hpp\" (http)",
                      }));
}

}  // namespace
}  // namespace varnhold::test
