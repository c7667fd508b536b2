#!/usr/bin/env bash
# Start-up cost of the release server with ten users: the time from starting
# the process to its listen line, then its resident memory and thread count
# once idle. One start first turns the plain keys into salted hashes (and
# rewrites users.toml); the STARTS starts after it, on the same directory,
# are measured and their medians printed.
#
#   bench/startup.sh                  (builds the release binary first)
#
# Tunables (environment): STARTS (10), PORT (18085), SETTLE (seconds idle
# before memory and threads are read, 1).
# It runs itself in a network namespace with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_enter_loopback "$@"
starts=${STARTS:-10}
port=${PORT:-18085}
settle=${SETTLE:-1}

vh_build_release

dir=$(mktemp -d)
reader=
cleanup() {
  vh_stop_server
  [[ -n "$reader" ]] && exec {reader}<&-
  rm -rf "$dir"
}
trap cleanup EXIT
vh_prepare_dir "$dir" "$port"

# Starts the server with its output on a pipe and sets start_us to the
# microseconds until the listen line came through it (the pipe wakes the reader at once,
# where polling a log file would add its own interval).
timed_start() {
  rm -f "$dir/out"
  mkfifo "$dir/out"
  local t0 t1 line
  t0=$(date +%s%N)
  (cd "$dir" && exec "$vh_server_bin" >"$dir/out" 2>&1) &
  vh_server_pid=$!
  exec {reader}<"$dir/out"
  while IFS= read -r -t 10 line <&"$reader"; do
    if [[ "$line" == "Listening on"* ]]; then
      t1=$(date +%s%N)
      start_us=$(((t1 - t0) / 1000))
      return 0
    fi
  done
  echo "no listen line within 10 s" >&2
  return 1
}

stop() {
  vh_stop_server
  exec {reader}<&-
  reader=
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

timed_start
first_us=$start_us
stop
times=() rss=() threads=()
for ((i = 1; i <= starts; i++)); do
  timed_start
  times+=("$start_us")
  sleep "$settle"
  rss+=("$(ps -o rss= -p "$vh_server_pid" | tr -d ' ')")
  threads+=("$(ps -o nlwp= -p "$vh_server_pid" | tr -d ' ')")
  stop
done

printf 'first start (hashes the ten plain keys): %.1f ms\n' "$(awk -v u="$first_us" 'BEGIN { print u / 1000 }')"
printf 'start to listen line, median of %d: %.1f ms (all, us: %s)\n' "$starts" \
  "$(printf '%s\n' "${times[@]}" | median | awk '{ print $1 / 1000 }')" "${times[*]}"
echo "idle resident memory, median: $(printf '%s\n' "${rss[@]}" | median) kB (all: ${rss[*]})"
echo "threads when idle, median: $(printf '%s\n' "${threads[@]}" | median) (all: ${threads[*]})"
