// activity-burst DB FIRST: records events numbered FIRST, FIRST + 1, ... into
// the activity record at DB as fast as its writer takes them, and prints
// "committed N" each time it sees more of them committed (N: one past the
// last committed number). A test kills it with SIGKILL mid-burst: every
// number below the last N printed must then be in the file. Stops by itself
// after 30 seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "activity/activity_record.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: activity-burst DB FIRST\n");
    return 2;
  }
  using namespace std::chrono_literals;
  varnhold::ActivityOptions options;
  options.path = argv[1];
  options.batch_max = 64;  // many commits in a short run
  const long long first = std::atoll(argv[2]);
  varnhold::ActivityRecord record(options);
  const std::string reason(120, 'r');
  long long next = first;
  std::uint64_t reported = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Never more queued than fits: a dropped event would break the count.
    if (record.health().queued < 256) {
      for (int i = 0; i < 32; ++i) {
        record.record(varnhold::Event{.kind = varnhold::EventKind::join,
                                      .user = "burst",
                                      .outcome = "VARNHOLD/1 OK",
                                      .reason = reason,
                                      .join_id = "burst" + std::to_string(next),
                                      .sign_in_id = static_cast<std::uint64_t>(next)});
        ++next;
      }
    }
    const varnhold::ActivityHealth health = record.health();
    if (health.dropped != 0) {
      std::printf("dropped %llu\n", static_cast<unsigned long long>(health.dropped));
      return 1;
    }
    if (health.committed != reported) {
      reported = health.committed;
      std::printf("committed %llu\n", static_cast<unsigned long long>(first) + reported);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}
