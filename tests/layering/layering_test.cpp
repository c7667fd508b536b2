// The layers of src/ as the build sees them: every `#include "..."` of every
// source file against the modules its own module may use. Data flows one way
// (http → app → domain modules → core), so a stray include is a design fault
// even when it compiles. The programs beside the server are held to what they
// may use of it: varnhold-relay (tools/relay) core and the tunnel's wire facts
// only, the benchmarks (bench/) the modules' headers and the test helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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
    {"activity", {"core"}},
    {"app", {"http", "users", "accounts", "signin", "ws_tunnel", "activity", "core"}},
};

struct Violation {
  std::string file;  // relative to the project's root
  int line;
  std::string include;
  std::string from;
  std::string to;
};

std::string describe(const Violation& v) {
  return v.file + ":" + std::to_string(v.line) + ": " + v.from + " must not include \"" +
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

// The C++ files under `dir`, in a stable order.
std::vector<fs::path> source_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Calls `each(line number, include text)` for every `#include "..."` of `file`.
template <class Each>
void for_each_include(const fs::path& file, Each each) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::ifstream in(file);
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    std::smatch match;
    if (std::regex_search(text, match, include_line)) each(number, match[1].str());
  }
}

// One include the layers allow although they would refuse it, by file and
// exact include text (line numbers move).
struct Exception {
  std::string file;
  std::string include;
};

std::vector<Violation> check_tree(const fs::path& src, const std::vector<Exception>& exceptions) {
  std::vector<Violation> found;
  for (const fs::path& file : source_files(src)) {
    const fs::path relative = fs::relative(file, src);
    const std::string from = module_of_file(relative);
    if (from == "main") continue;
    const auto permitted = allowed.find(from);
    for_each_include(file, [&](int number, const std::string& include) {
      const std::string to = module_of_include(src, from, include);
      if (to == from) return;
      if (permitted != allowed.end() && permitted->second.contains(to)) return;
      const bool excepted = std::any_of(exceptions.begin(), exceptions.end(), [&](const auto& e) {
        return e.file == relative.generic_string() && e.include == include;
      });
      if (!excepted)
        found.push_back({"src/" + relative.generic_string(), number, include, from, to});
    });
  }
  return found;
}

// One program beside the server: its files under `dir` (relative to `root`),
// and whether it may include `include`, which names `module` ("relay" for
// the relay's own files, "support" and "fakes" for the test helpers).
struct Program {
  std::string name;
  std::string dir;
  std::function<bool(const fs::path& root, const std::string& include, const std::string& module)>
      allows;
};

std::vector<Violation> check_program(const fs::path& root, const Program& program) {
  const fs::path src = root / "src";
  std::vector<Violation> found;
  for (const fs::path& file : source_files(root / program.dir)) {
    for_each_include(file, [&](int number, const std::string& include) {
      const std::string to = module_of_include(src, program.name, include);
      if (program.allows(root, include, to)) return;
      found.push_back(
          {fs::relative(file, root).generic_string(), number, include, program.name, to});
    });
  }
  return found;
}

// varnhold-relay links core alone: it may use core and the tunnel's wire
// facts (a header without code), nothing else of the server.
const Program relay_program{
    "relay", "tools/relay",
    [](const fs::path&, const std::string& include, const std::string& module) {
      return module == "relay" || module == "core" || include == "ws_tunnel/protocol.hpp";
    }};

// The benchmarks drive the whole server as the tests do: any module's
// headers (not its sources) and the test helpers, but not the relay's
// internals or another test's code.
const Program bench_program{
    "bench", "bench",
    [](const fs::path& root, const std::string& include, const std::string& module) {
      if (!include.ends_with(".hpp")) return false;
      if (module == "support" || module == "fakes") return fs::exists(root / "tests" / include);
      return (allowed.contains(module) || module == "core") && fs::exists(root / "src" / include);
    }};

TEST(Layering, EveryIncludeInSrcFollowsTheLayers) {
  const fs::path src = fs::path(VARNHOLD_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "http")) << src;
  for (const Violation& v : check_tree(src, {})) ADD_FAILURE() << describe(v);
}

TEST(Layering, TheRelayAndTheBenchUseOnlyWhatTheyMay) {
  const fs::path root(VARNHOLD_SOURCE_DIR);
  ASSERT_TRUE(fs::is_directory(root / "tools/relay")) << root;
  ASSERT_TRUE(fs::is_directory(root / "bench")) << root;
  for (const Program& program : {relay_program, bench_program}) {
    for (const Violation& v : check_program(root, program)) ADD_FAILURE() << describe(v);
  }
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

// The programs' check: each refused kind reported with its file and line.
TEST(Layering, RefusedIncludesOfTheRelayAndTheBenchAreReported) {
  TempDir dir;
  const fs::path root = dir.path();
  for (const char* path : {"src/core", "src/ws_tunnel", "src/app", "tools/relay", "bench",
                           "tests/support", "tests/fakes", "tests/integration/app"}) {
    fs::create_directories(root / path);
  }
  for (const char* file :
       {"src/settings.hpp", "src/core/text.hpp", "src/ws_tunnel/protocol.hpp",
        "src/ws_tunnel/session_join.hpp", "src/app/routes.hpp", "src/app/routes.cpp",
        "tests/support/temp_dir.hpp", "tests/fakes/fake_session_server.hpp",
        "tests/integration/app/app_fixture.hpp", "tools/relay/options.hpp"}) {
    dir.write(file, "#pragma once\n");
  }
  dir.write("tools/relay/serve.cpp",
            "#include \"relay/options.hpp\"\n#include \"core/text.hpp\"\n"
            "#include \"settings.hpp\"\n#include \"ws_tunnel/protocol.hpp\"\n"
            "#include \"ws_tunnel/session_join.hpp\"\n#include \"app/routes.hpp\"\n");
  dir.write("bench/tunnel_bench.cpp",
            "#include \"app/routes.hpp\"\n#include \"ws_tunnel/session_join.hpp\"\n"
            "#include \"support/temp_dir.hpp\"\n#include \"fakes/fake_session_server.hpp\"\n"
            "#include \"app/routes.cpp\"\n#include \"relay/options.hpp\"\n"
            "#include \"integration/app/app_fixture.hpp\"\n#include \"support/missing.hpp\"\n");

  std::vector<std::string> reported;
  for (const Program& program : {relay_program, bench_program}) {
    for (const Violation& v : check_program(root, program)) reported.push_back(describe(v));
  }
  EXPECT_EQ(reported,
            (std::vector<std::string>{
                "tools/relay/serve.cpp:5: relay must not include "
                "\"ws_tunnel/session_join.hpp\" (ws_tunnel)",
                "tools/relay/serve.cpp:6: relay must not include \"app/routes.hpp\" (app)",
                "bench/tunnel_bench.cpp:5: bench must not include \"app/routes.cpp\" (app)",
                "bench/tunnel_bench.cpp:6: bench must not include \"relay/options.hpp\" "
                "(relay)",
                "bench/tunnel_bench.cpp:7: bench must not include "
                "\"integration/app/app_fixture.hpp\" (integration)",
                "bench/tunnel_bench.cpp:8: bench must not include "
                "\"support/missing.hpp\" (support)",
            }));
}

}  // namespace
}  // namespace varnhold::test
