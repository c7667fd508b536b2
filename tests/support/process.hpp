#pragma once
// A child process with captured standard output and standard error, for
// black-box tests of the real server binary.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnhold::test {

class Process {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts `program` with `args` in `cwd`; stdin is /dev/null. The child gets
  // this process's environment without its proxy variables, plus `env`.
  Process(const std::filesystem::path& program, std::vector<std::string> args,
          const std::filesystem::path& cwd, const Environment& env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output holds a complete line containing `needle`;
  // returns that line, or nothing if the child exited or the time ran out.
  std::optional<std::string> wait_for_stdout_line(const std::string& needle,
                                                  std::chrono::milliseconds limit);
  // Waits for the child to exit; its exit status, or nothing on timeout
  // (-signal when killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void kill();

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads whatever is available from both pipes for up to `limit`.
  void pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

}  // namespace varnhold::test
