/*
 * Starts child processes with their output piped back, then multiplexes all their pipes and exits
 * through one poll loop. spawn() appends a record to `children_`; wait() drains the pipes, stamps
 * times and calls reap() when a child ends; outcomes() copies whatever has been gathered so far. A
 * descriptor of -1 means closed or unavailable, and `exited` means the pid has been collected, so
 * neither is touched again. Nothing is read between calls to wait(), so a child that fills its
 * pipe blocks until the next one.
 */
#include "support/child_set.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace varnhold::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

}  // namespace

ChildSet::~ChildSet() {
  for (Child& child : children_) {
    // A collected pid may already belong to another process, so only children not yet reaped are
    // killed. The blocking waitpid then leaves no zombie.
    if (!child.outcome.exited) {
      ::kill(child.pid, SIGKILL);
      int status = 0;
      ::waitpid(child.pid, &status, 0);
    }
    for (int fd : {child.out_fd, child.err_fd, child.pidfd}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

void ChildSet::spawn(const Launch& launch) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of sibling children. A sibling holding a write end
  // would delay end of file here until it exited too.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::string program = program_.string();
  std::vector<std::string> args = launch.args;
  // argv and envp hold pointers into `program`, `args` and `key`, which must stay alive and
  // unmodified until posix_spawn returns.
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string key = "VARNHOLD_API_KEY=" + launch.api_key;
  std::vector<char*> envp;
  if (!launch.api_key.empty()) envp.push_back(key.data());
  envp.push_back(nullptr);

  Child child;
  child.start = SteadyClock::now();
  int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent must drop its write ends, or its reads would never see end of file after the child
  // exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  child.out_fd = out[0];
  child.err_fd = err[0];
  // Where this call fails, pidfd stays -1 and wait() falls back to polling waitpid for this child.
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  children_.push_back(std::move(child));
}

void ChildSet::wait(std::chrono::milliseconds limit, const std::function<void()>& tick) {
  const auto deadline = SteadyClock::now() + limit;
  const std::size_t max_iterations = 10'000'000;
  for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
    // The tick may spawn, which can reallocate `children_`, so it runs before any reference into
    // the vector is taken. Its new children join this same round.
    if (tick) tick();
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, int>> owners;  // child, 0 out / 1 err / 2 pidfd
    bool need_waitpid_poll = false;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      Child& c = children_[i];
      if (c.out_fd >= 0) {
        fds.push_back({c.out_fd, POLLIN, 0});
        owners.push_back({i, 0});
      }
      if (c.err_fd >= 0) {
        fds.push_back({c.err_fd, POLLIN, 0});
        owners.push_back({i, 1});
      }
      if (!c.outcome.exited && c.pidfd >= 0) {
        fds.push_back({c.pidfd, POLLIN, 0});
        owners.push_back({i, 2});
      } else if (!c.outcome.exited) {
        need_waitpid_poll = true;
      }
    }
    if (fds.empty() && !need_waitpid_poll) return;
    auto now = SteadyClock::now();
    if (now >= deadline) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With 10 s left this sleeps up to 50 ms, but only 1 ms when a tick or a waitpid check has to
    // run often.
    int timeout =
        static_cast<int>(std::min<long>(left.count(), tick || need_waitpid_poll ? 1 : 50));
    int ready = ::poll(fds.data(), fds.size(), std::max(timeout, 0));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
      // A hangup also sets revents, so the read below still runs and finds the remaining data or
      // the end. Each round reads at most 4096 bytes per pipe; poll reports the rest again.
      if (fds[k].revents == 0) continue;
      Child& c = children_[owners[k].first];
      if (owners[k].second == 2) {
        reap(c);
        continue;
      }
      int& fd = owners[k].second == 0 ? c.out_fd : c.err_fd;
      std::array<char, 4096> chunk;
      ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got > 0) {
        std::string& text = owners[k].second == 0 ? c.outcome.out : c.outcome.err;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        if (owners[k].second == 0 && !c.outcome.line_ms && text.find('\n') != std::string::npos) {
          c.outcome.line_ms = ms_since(c.start);
        }
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    if (need_waitpid_poll) {
      for (Child& c : children_) {
        if (!c.outcome.exited && c.pidfd < 0) reap(c);
      }
    }
  }
}

std::vector<ChildOutcome> ChildSet::outcomes() const {
  std::vector<ChildOutcome> out;
  for (const Child& c : children_) out.push_back(c.outcome);
  return out;
}

void ChildSet::reap(Child& c) {
  int status = 0;
  pid_t r = ::waitpid(c.pid, &status, WNOHANG);
  if (r != c.pid) return;
  c.outcome.exited = true;
  c.outcome.exit_ms = ms_since(c.start);
  // Exit code 3 gives 3, and death by SIGKILL gives -9, so the sign tells the two apart.
  c.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (c.pidfd >= 0) {
    ::close(c.pidfd);
    c.pidfd = -1;
  }
}

}  // namespace varnhold::test
