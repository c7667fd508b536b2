#!/usr/bin/env bash
# Authenticated API load: GET /api/session with a bearer key, against the
# release server started in a temporary directory whose users file holds ten
# users (keys given in plain text, hashed by the server at start-up). Every
# request pays for the key lookup: one salted SHA-256 per user until a match.
#
#   bench/session_bench.sh            (builds the release binary first)
#
# Tunables (environment): PORT (18080), DURATION (wrk seconds, 10),
# CONNECTIONS (64), THREADS (2), REQUESTS (h2load total, 100000), STREAMS (10).
# It runs itself in a network namespace with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages wrk:wrk h2load:nghttp2-client
vh_enter_loopback "$@"
port=${PORT:-18080}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
requests=${REQUESTS:-100000}
streams=${STREAMS:-10}

vh_build_release

dir=$(mktemp -d)
cleanup() {
  vh_stop_server
  rm -rf "$dir"
}
trap cleanup EXIT

vh_prepare_dir "$dir" "$port"
vh_start_server "$dir"
key=$vh_key

url="http://127.0.0.1:$port/api/session"
header="Authorization: Bearer $key"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "$header" "$url")
[[ "$status" == 200 ]] || { echo "GET /api/session answered $status" >&2; exit 1; }

wrk_rps=$(timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" \
          -H "$header" "$url" | awk '/Requests\/sec/ {print $2}')
printf '%-8s %-45s %s req/s\n' "h1" "$url" "${wrk_rps:-failed}"
h2_rps=$(timeout 120 h2load -n"$requests" -c"$connections" -m"$streams" -t"$threads" \
         -H "$header" "$url" | awk '/^finished in/ {gsub(",", "", $4); print $4}')
printf '%-8s %-45s %s req/s\n' "h2c" "$url" "${h2_rps:-failed}"
echo "server resident memory after the runs: $(vh_rss)"
