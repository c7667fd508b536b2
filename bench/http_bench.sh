#!/usr/bin/env bash
# Load test of a running server: wrk over HTTP/1.1, h2load over h2c (prior
# knowledge, since the URLs are http://). Bounded in time and request count;
# prints requests per second for each run.
#
#   bench/http_bench.sh [static-url] [api-url]
#   defaults: http://127.0.0.1:8080/  and  http://127.0.0.1:8080/api/session
#
# Tunables (environment): DURATION (wrk seconds, 10), CONNECTIONS (50),
# THREADS (2), REQUESTS (h2load total, 100000), STREAMS (h2load per connection, 10).
set -euo pipefail

static_url=${1:-http://127.0.0.1:8080/}
api_url=${2:-http://127.0.0.1:8080/api/session}
duration=${DURATION:-10}
connections=${CONNECTIONS:-50}
threads=${THREADS:-2}
requests=${REQUESTS:-100000}
streams=${STREAMS:-10}

for tool in wrk h2load; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

run_wrk() {
  local url=$1
  local rps
  rps=$(timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" "$url" |
        awk '/Requests\/sec/ {print $2}')
  printf '%-8s %-45s %s req/s\n' "h1" "$url" "${rps:-failed}"
}

run_h2load() {
  local url=$1
  local rps
  rps=$(timeout 120 h2load -n"$requests" -c"$connections" -m"$streams" -t"$threads" "$url" |
        awk '/^finished in/ {gsub(",", "", $4); print $4}')
  printf '%-8s %-45s %s req/s\n' "h2c" "$url" "${rps:-failed}"
}

for url in "$static_url" "$api_url"; do
  run_wrk "$url"
  run_h2load "$url"
done
