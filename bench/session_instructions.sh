#!/usr/bin/env bash
# Instructions per authenticated GET /api/session (or, with TARGET=file, per
# GET of a 10 KB static file answered from the file cache), counted by
# callgrind: a figure that holds on a shared machine, where request rates do
# not. The
# release server runs under valgrind --tool=callgrind; a keep-alive client
# sends WARMUP requests, callgrind's counters are dumped (and so zeroed), then
# REQUESTS more, and the second dump's total over REQUESTS is the figure.
#
#   bench/session_instructions.sh            (builds the release binary first)
#
# With VH_BEFORE_BIN (an earlier revision's binary) it measures that one too,
# in the same way, and prints both and the change. METRICS=1 (the default)
# switches the metrics listener on in the measured server's config.toml
# (the earlier binary ignores the key).
#
# PROFILE_OUT=<file> keeps the profile of the measured requests (this
# revision's): callgrind_annotate's summary of the second dump, inclusive.
#
# Tunables (environment): WARMUP (200), REQUESTS (2000), PORT (18090),
# METRICS (1), PROTOCOL (h1: one kept-alive HTTP/1.1 connection; h2c: h2load,
# one connection with 10 streams at a time), TARGET (session: GET /api/session
# with the bench key; file: GET /ten-kb.txt), VH_SERVER_BIN / VH_FLAVOUR (lib.sh).
# Installs valgrind when missing, then runs itself in a network namespace
# with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages valgrind:valgrind callgrind_control:valgrind h2load:nghttp2-client
vh_enter_loopback "$@"
warmup=${WARMUP:-200}
requests=${REQUESTS:-2000}
port=${PORT:-18090}
metrics=${METRICS:-1}
protocol=${PROTOCOL:-h1}
target=${TARGET:-session}
case "$target" in
  session) path=/api/session ;;
  file) path=/ten-kb.txt ;;
  *) echo "TARGET is session or file" >&2; exit 2 ;;
esac
before_bin=${VH_BEFORE_BIN:-}
profile_out=${PROFILE_OUT:-}

vh_build_release

dir=$(mktemp -d)
cleanup() {
  vh_stop_server
  rm -rf "$dir"
}
trap cleanup EXIT

# Sends n keep-alive GET requests of the target with the bench key.
send_requests() {
  if [[ "$protocol" == h2c ]]; then
    h2load -n "$1" -c 1 -m 10 -H "Authorization: Bearer $vh_key" \
      "http://127.0.0.1:$port$path" >"$dir/h2load.log" 2>&1
    grep -q "$1 succeeded" "$dir/h2load.log" || { cat "$dir/h2load.log" >&2; return 1; }
    grep -q "status codes: $1 2xx" "$dir/h2load.log" || { cat "$dir/h2load.log" >&2; return 1; }
    return 0
  fi
  vh_get_keepalive "$port" "$1" "$path"
}

# Instructions per request of one binary.
measure() {
  local binary=$1 run="$dir/run-$2"
  mkdir -p "$run"
  vh_prepare_dir "$run" "$port"
  mkdir "$run/static"
  head -c 10240 <(yes 'Varnhold and nginx serve these same ten kilobytes of text.') >"$run/static/ten-kb.txt"
  if [[ "$metrics" == 1 ]]; then
    printf 'metrics_listen = "127.0.0.1:%d"\n' $((port + 1)) >>"$run/config.toml"
  fi
  (cd "$run" && exec valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out" \
    "$binary" >"$run/server.log" 2>&1) &
  vh_server_pid=$!
  vh_wait_listening "$run/server.log" 600 "under callgrind" || return 1
  send_requests "$warmup"
  callgrind_control -d "$vh_server_pid" >/dev/null
  send_requests "$requests"
  callgrind_control -d "$vh_server_pid" >/dev/null
  vh_stop_server
  # The second dump holds the counts since the first.
  local last total
  last=$(ls "$run"/callgrind.out.* | sort -t. -k3 -n | tail -1)
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$last")
  if [[ -n "$profile_out" && "$2" == after ]]; then
    callgrind_annotate --inclusive=yes --threshold=99 "$last" 2>/dev/null | head -120 >"$profile_out"
  fi
  echo $((total / requests))
}

after=$(measure "$vh_server_bin" after)
echo "after:  $after instructions per GET $path over $protocol (metrics_listen $([[ $metrics == 1 ]] && echo on || echo off))"
if [[ -n "$before_bin" ]]; then
  before=$(measure "$before_bin" before)
  echo "before: $before instructions per GET $path over $protocol"
  awk -v a="$after" -v b="$before" 'BEGIN { printf "change: %+.2f%%\n", (a - b) * 100 / b }'
fi
