#!/usr/bin/env bash
# Heap allocations per authenticated GET /api/session over HTTP/1.1, counted
# by heaptrack: like the instruction count, a figure that holds on a shared
# machine. The release server runs under heaptrack twice, once answering
# FEW requests and once MANY on one kept-alive connection; the difference of
# the two runs' allocation calls over MANY - FEW is the figure (start-up and
# shut-down cancel out). Prints the allocating functions of the larger run
# with the most calls; those called about once per request are the request's.
#
#   bench/session_allocations.sh             (builds the release binary first)
#
# With VH_BEFORE_BIN (an earlier revision's binary) it counts that one too and
# prints both. METRICS=1 (the default) switches the metrics listener on.
#
# Tunables (environment): FEW (500), MANY (2500), PORT (18094), METRICS (1),
# TOP (25: call sites printed), VH_SERVER_BIN / VH_FLAVOUR (lib.sh).
# Installs heaptrack when missing, then runs itself in a network namespace
# with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages heaptrack:heaptrack
vh_enter_loopback "$@"
few=${FEW:-500}
many=${MANY:-2500}
port=${PORT:-18094}
metrics=${METRICS:-1}
top=${TOP:-25}
before_bin=${VH_BEFORE_BIN:-}

vh_build_release

dir=$(mktemp -d)
cleanup() {
  vh_stop_server
  rm -rf "$dir"
}
trap cleanup EXIT

# Sends n keep-alive GET /api/session requests with the bench key.
send_requests() { vh_get_keepalive "$port" "$1" /api/session; }

# Allocation calls of one run of `binary` answering n requests; the trace
# stays in $dir/run-<name>-<n>.
allocations() {
  local binary=$1 name=$2 n=$3 run="$dir/run-$2-$3"
  mkdir -p "$run"
  vh_prepare_dir "$run" "$port"
  if [[ "$metrics" == 1 ]]; then
    printf 'metrics_listen = "127.0.0.1:%d"\n' $((port + 1)) >>"$run/config.toml"
  fi
  (cd "$run" && exec heaptrack -o "$run/trace" "$binary" >"$run/server.log" 2>&1) &
  vh_server_pid=$!
  vh_wait_listening "$run/server.log" 300 "under heaptrack" || return 1
  send_requests "$n"
  # heaptrack runs the server as its child; the signal goes to the server.
  pkill -TERM -P "$vh_server_pid" -x "$(basename "$binary")" || true
  wait "$vh_server_pid" 2>/dev/null || true
  vh_server_pid=
  local trace
  trace=$(ls "$run"/trace*.zst "$run"/trace*.gz 2>/dev/null | head -1)
  heaptrack_print -f "$trace" -p 0 -a 0 -T 0 -l 0 -n "$top" >"$run/print.txt" 2>/dev/null || true
  heaptrack_print -f "$trace" -p 0 -a 1 -T 0 -l 0 -n "$top" >"$run/calls.txt" 2>/dev/null || true
  awk '/^calls to allocation functions:/ { print $5; exit }' "$run/print.txt"
}

measure() {
  local binary=$1 name=$2 small large
  small=$(allocations "$binary" "$name" "$few")
  large=$(allocations "$binary" "$name" "$many")
  awk -v a="$small" -v b="$large" -v n=$((many - few)) 'BEGIN { printf "%.2f", (b - a) / n }'
}

after=$(measure "$vh_server_bin" after)
echo "after:  $after allocations per GET /api/session over HTTP/1.1 (metrics_listen $([[ $metrics == 1 ]] && echo on || echo off))"
if [[ -n "$before_bin" ]]; then
  before=$(measure "$before_bin" before)
  echo "before: $before allocations per GET /api/session over HTTP/1.1"
fi
echo
echo "after, the $top call sites with the most allocation calls over $many requests:"
# Each merged site's count and the function that called the allocator.
sed -n '/MOST CALLS TO ALLOCATION FUNCTIONS/,$p' "$dir/run-after-$many/calls.txt" |
  awk '/calls to allocation functions with/ { count = $1; getline; print count "\t" $0 }'
echo "(counts over the whole run of $many requests: start-up's are included)"
