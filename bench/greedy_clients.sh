#!/usr/bin/env bash
# Clients that ask the server to hold memory for little, one crowd after the
# other, each from one address of its own while a well-behaved client on
# another address keeps using the API:
#
#   headers   h2c connections whose streams refer 18 times each to one
#             3,000-byte field the HPACK table holds (54 KB decoded for ~40
#             bytes sent) and never end;
#   declared  HTTP/1.1 requests that declare a 2 MiB body and send nothing,
#             and h2c streams of unknown length that send one byte and never end.
#
# Prints the server's resident memory before, during and after each crowd, and
# the status and time of an authenticated request (GET /api/session) and of a
# login (POST /api/login, a request with a body) made meanwhile.
#
#   bench/greedy_clients.sh            (builds the release binary first)
#
# Tunables (environment): PORT (18082), CROWD (200 connections per crowd, at
# most 256: the per-address cap), STREAMS (100 per h2c connection), CROWD_SECONDS
# (each crowd's lifetime, 15), PROBES (requests of each kind, 20), CROWD_ADDR
# (10.77.0.1; loopback addresses count like any other, unless config.toml names
# the address as its trusted_proxy). Every loop is bounded in count and time. It runs itself in
# a network namespace with only loopback (unshare -n) and gives loopback two
# more addresses, one for the crowd and one for the well-behaved client.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages curl:curl g++:g++
vh_enter_loopback "$@"
port=${PORT:-18082}
crowd=${CROWD:-200}
streams=${STREAMS:-100}
seconds=${CROWD_SECONDS:-15}
probes=${PROBES:-20}
crowd_addr=${CROWD_ADDR:-10.77.0.1}
client_addr=10.77.0.2
server_addr=10.77.0.3
for address in "$crowd_addr" "$client_addr" "$server_addr"; do
  [[ $address == 127.* ]] || ip addr add "$address/32" dev lo
done

vh_build_release
ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d)
crowd_pids=()
cleanup() {
  local pid
  for pid in "${crowd_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  vh_stop_server
  rm -rf "$dir"
}
trap cleanup EXIT

g++ -std=c++20 -O2 -o "$dir/greedy_h2" "$vh_root/bench/greedy_h2.cpp" -lnghttp2

vh_prepare_dir "$dir" "$port"
# Listens on every address so that the crowd reaches it from an address of its own.
sed -i 's/^host = .*/host = "0.0.0.0"/' "$dir/config.toml"
vh_start_server "$dir"
key=$vh_key
url="http://$server_addr:$port"

# PROBES sequential requests of each kind from the well-behaved client's
# address; prints the statuses seen and the median and worst time.
probe() {
  local kind
  for kind in session login; do
    local args=(-s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 10
                --interface "$client_addr")
    if [[ $kind == session ]]; then
      args+=(-H "Authorization: Bearer $key" "$url/api/session")
    else
      args+=(-H 'Content-Type: application/json' --data "{\"api_key\":\"$key\"}" "$url/api/login")
    fi
    for _ in $(seq 1 "$probes"); do curl "${args[@]}" || echo "000 10"; done |
      sort -k2 -n | awk -v kind="$kind" '
        { status[$1]++; t[NR] = $2 }
        END {
          s = ""; for (k in status) s = s k "x" status[k] " ";
          printf "  %-8s statuses %s median %.1f ms, worst %.1f ms\n", kind, s,
                 t[int((NR + 1) / 2)] * 1000, t[NR] * 1000 }'
  done
}

run_crowd() {
  local name=$1
  echo "== $name crowd"
  echo "resident memory before: $(vh_rss)"
  echo "requests before:"
  probe
  shift
  local pid started
  crowd_pids=()
  for pid_cmd in "$@"; do
    bash -c "$pid_cmd" >>"$dir/crowd.log" 2>&1 &
    crowd_pids+=($!)
  done
  started=$SECONDS
  # Let the crowd connect and send (it writes everything at once).
  sleep 3
  echo "resident memory with the crowd: $(vh_rss)"
  echo "requests with the crowd:"
  probe
  echo "resident memory with the crowd, $((SECONDS - started)) s in: $(vh_rss)"
  for pid in "${crowd_pids[@]}"; do wait "$pid" || true; done
  crowd_pids=()
  echo "crowd: $(tail -n "$#" "$dir/crowd.log" | tr '\n' ' ')"
  sleep 2
  echo "resident memory 2 s after the crowd left: $(vh_rss)"
  # The server hands freed memory back once it sees the burst has passed (it
  # looks every 2 seconds).
  sleep 4
  echo "resident memory 6 s after the crowd left: $(vh_rss)"
}

declared_h1() {
  cat <<PY
/usr/bin/python3 - <<'INNER'
import socket, time
end = time.monotonic() + $seconds
held = []
for _ in range($crowd // 2):
    try:
        s = socket.socket()
        s.bind(("$crowd_addr", 0))
        s.connect(("$server_addr", $port))
        s.sendall(b"POST /api/login HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 2097152\r\n\r\n")
        held.append(s)
    except OSError:
        break
time.sleep(max(0, end - time.monotonic()))
print({"declared_h1": len(held)})
INNER
PY
}

echo "resident memory at start: $(vh_rss)"
run_crowd "header-compression" \
  "'$dir/greedy_h2' $server_addr $port $crowd $streams $seconds headers $crowd_addr"
run_crowd "declared-length" \
  "$(declared_h1)" \
  "'$dir/greedy_h2' $server_addr $port $((crowd / 2)) $streams $seconds open-bodies $crowd_addr"
