#!/usr/bin/env bash
# The authenticated API under hostile load: while IDLE connections sit open
# without a byte and SLOW clients trickle their headers one byte a second,
# wrk loads GET /api/session with a bearer key. Prints the server's resident
# memory before, during and after, and wrk's latency distribution (p99).
#
#   bench/hostile_clients.sh            (builds the release binary first)
#
# Tunables (environment): PORT (18081), IDLE (10000), SLOW (2000), DURATION
# (wrk seconds, 20), CONNECTIONS (64). Every loop is bounded in count and time.
# It runs itself in a network namespace with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages wrk:wrk
vh_enter_loopback "$@"
port=${PORT:-18081}
idle=${IDLE:-10000}
slow=${SLOW:-2000}
duration=${DURATION:-20}
connections=${CONNECTIONS:-64}

vh_build_release
# The clients below need a descriptor each.
ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d)
crowd_pid=
cleanup() {
  if [[ -n "$crowd_pid" ]]; then
    kill "$crowd_pid" 2>/dev/null || true
    wait "$crowd_pid" 2>/dev/null || true
  fi
  vh_stop_server
  rm -rf "$dir"
}
trap cleanup EXIT

vh_prepare_dir "$dir" "$port"
vh_start_server "$dir"
key=$vh_key
echo "resident memory at start: $(vh_rss)"

# The crowd: idle sockets and slow header tricklers, for DURATION + 10 s.
/usr/bin/python3 - "$port" "$idle" "$slow" "$((duration + 10))" >"$dir/crowd.log" 2>&1 <<'PY' &
import asyncio, sys, time
port, idle, slow, seconds = (int(a) for a in sys.argv[1:])
opened = {"idle": 0, "slow": 0, "closed_by_server": 0}

async def idle_client(end):
    try:
        _, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return
    opened["idle"] += 1
    await asyncio.sleep(max(0, end - time.monotonic()))
    writer.close()

async def slow_client(end):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return
    opened["slow"] += 1
    line = b"GET /api/session HTTP/1.1\r\nX-Slow: " + b"a" * 200
    for byte in line:
        if time.monotonic() >= end:
            break
        try:
            writer.write(bytes([byte]))
            await writer.drain()
        except OSError:
            opened["closed_by_server"] += 1
            return
        await asyncio.sleep(1)
    writer.close()

async def main():
    end = time.monotonic() + seconds
    tasks = [asyncio.create_task(idle_client(end)) for _ in range(idle)]
    tasks += [asyncio.create_task(slow_client(end)) for _ in range(slow)]
    await asyncio.gather(*tasks)
    print(opened, flush=True)

asyncio.run(main())
PY
crowd_pid=$!
sleep 5
echo "resident memory with the crowd: $(vh_rss)"

url="http://127.0.0.1:$port/api/session"
header="Authorization: Bearer $key"
timeout $((duration + 30)) wrk -t1 -c"$connections" -d"${duration}s" --latency -H "$header" "$url" \
  | awk '/Requests\/sec|Non-2xx|Socket errors|^ +(50|99)%/'
echo "resident memory under load: $(vh_rss)"
wait "$crowd_pid" || true
crowd_pid=
echo "crowd: $(cat "$dir/crowd.log")"
sleep 2
echo "resident memory after the crowd left: $(vh_rss)"
# The server hands freed memory back once it sees the burst has passed (it
# looks every 2 seconds).
sleep 4
echo "resident memory 6 s after the crowd left: $(vh_rss)"
