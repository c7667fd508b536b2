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
# Run it inside `unshare -n sh -c 'ip link set lo up && bench/session_bench.sh'`
# to keep every byte on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${PORT:-18080}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
requests=${REQUESTS:-100000}
streams=${STREAMS:-10}

for tool in wrk h2load; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
"$root/scripts/build" release varnhold-server >/dev/null

dir=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

printf 'host = "127.0.0.1"\nport = %d\n' "$port" >"$dir/config.toml"
# The last user's key is the one used, so a lookup walks all ten entries.
for i in $(seq 1 10); do
  key=$(printf 'benchkey%02dXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX' "$i")
  admin=false
  ((i == 1)) && admin=true
  printf '[[user]]\nusername = "user%02d"\napi_key = "%s"\nuuids = []\nadmin = %s\n\n' \
    "$i" "$key" "$admin" >>"$dir/users.toml"
done

(cd "$dir" && exec "$root/build/release/varnhold-server" >"$dir/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q '^Listening on' "$dir/server.log" 2>/dev/null && break
  sleep 0.1
done
grep -q '^Listening on' "$dir/server.log" || { cat "$dir/server.log" >&2; exit 1; }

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
rss=$(awk '/VmRSS/ {print $2, $3}' "/proc/$server_pid/status")
echo "server resident memory after the runs: $rss"
