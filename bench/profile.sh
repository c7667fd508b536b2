#!/usr/bin/env bash
# Where the release server spends its CPU on the hot paths: for each of the
# authenticated GET /api/session and a 10 KB static file, over HTTP/1.1 (wrk
# -t1 -c64) and h2c (h2load -c64 -m10), `perf record -g` samples the server
# for SECONDS while the load runs, and the top of
# `perf report --no-children --sort symbol` is written to
# OUT/<tag>-<protocol>-<path>.txt.
#
#   bench/profile.sh [tag]            (tag: before; OUT: bench/profiles)
#
# Tunables (environment): SECONDS_SAMPLED (5), LINES (40), OUT, PORT (18086).
# Installs linux-perf, wrk and nghttp2-client when missing, then runs itself
# in a network namespace with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages perf:linux-perf wrk:wrk h2load:nghttp2-client
vh_enter_loopback "$@"
tag=${1:-before}
seconds=${SECONDS_SAMPLED:-5}
lines=${LINES:-40}
out=${OUT:-$vh_root/bench/profiles}
port=${PORT:-18086}

vh_build_release
mkdir -p "$out"
dir=$(mktemp -d)
load_pid=
cleanup() {
  if [[ -n "$load_pid" ]]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  vh_stop_server
  rm -rf "$dir"
}
trap cleanup EXIT

vh_prepare_dir "$dir" "$port"
mkdir "$dir/static"
head -c 10240 <(yes 'Varnhold and nginx serve these same ten kilobytes of text.') >"$dir/static/ten-kb.txt"
vh_start_server "$dir"
auth="Authorization: Bearer $vh_key"
base="http://127.0.0.1:$port"

# The load outlasts the sampling by a second on each side.
profile() {
  local proto=$1 path=$2 name=$3 load=$((seconds + 2))
  local -a header=()
  [[ "$path" == /api/session ]] && header=(-H "$auth")
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' "${header[@]}" "$base$path")
  [[ "$status" == 200 ]] || { echo "$path answered $status" >&2; return 1; }
  if [[ "$proto" == h1 ]]; then
    timeout $((load + 30)) wrk -t1 -c64 -d"${load}s" "${header[@]}" "$base$path" >"$dir/load.txt" 2>&1 &
  else
    timeout $((load + 30)) h2load -c64 -m10 -D"$load" "${header[@]}" "$base$path" >"$dir/load.txt" 2>&1 &
  fi
  load_pid=$!
  sleep 1
  perf record -q -g -p "$vh_server_pid" -o "$dir/perf.data" -- sleep "$seconds" >/dev/null 2>&1
  wait "$load_pid"
  load_pid=
  local file="$out/$tag-$proto-$name.txt"
  {
    echo "# $proto $path, $seconds s of perf record -g -p <server> under load; $(awk '{print "load average " $1}' /proc/loadavg)"
    echo "# perf report --no-children --sort symbol -g none (top $lines)"
    awk '/Requests\/sec|^finished in|Non-2xx|^status codes/ { print "# load: " $0 }' "$dir/load.txt"
  } >"$file"
  perf report -i "$dir/perf.data" --stdio --no-children --sort symbol -g none >"$dir/report.txt" 2>/dev/null
  # perf pads every line to its longest symbol; long template names are cut.
  sed -E -e '/^#/d' -e '/^[[:space:]]*$/d' -e 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' \
      -e 's/[[:space:]]+$//' "$dir/report.txt" |
    awk -v n="$lines" 'NR <= n { print substr($0, 1, 200) }' >>"$file"
  echo "$file"
}

profile h1 /api/session api-session
profile h1 /ten-kb.txt static-10k
profile h2c /api/session api-session
profile h2c /ten-kb.txt static-10k
