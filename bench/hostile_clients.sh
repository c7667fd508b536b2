#!/usr/bin/env bash
# The authenticated API under hostile load: while IDLE connections sit open
# without a byte and SLOW clients trickle their headers one byte a second,
# wrk loads GET /api/session with a bearer key. Prints the server's resident
# memory before, during and after (every second for 10 s once the crowd has
# left, against the goal: back within twice the idle figure), and wrk's
# latency distribution (p99).
#
#   bench/hostile_clients.sh            (builds the release binary first)
#
# Tunables (environment): PORT (18081), IDLE (10000), SLOW (2000), DURATION
# (wrk seconds, 20), CONNECTIONS (64), MALLOC_INFO (1: also the allocator's
# arenas and their sizes at each point, read with gdb through malloc_info(3),
# which stops the server for a moment), VH_SERVER_BIN / VH_FLAVOUR (lib.sh).
# Every loop is bounded in count and time.
# It runs itself in a network namespace with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages wrk:wrk
[[ "${MALLOC_INFO:-0}" == 1 ]] && vh_ensure_packages gdb:gdb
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

# The allocator's arenas (one per thread that allocated, up to 8 per
# processor), from malloc_info(3) called in the server through gdb: how many,
# how much each has taken from the system, and how much of that is free.
arenas() {
  [[ "${MALLOC_INFO:-0}" == 1 ]] || return 0
  local xml=$dir/malloc-info.xml
  rm -f "$xml"
  timeout 60 gdb -q -batch -p "$vh_server_pid" \
    -ex "set \$f = (void *) fopen(\"$xml\", \"w\")" \
    -ex 'call (int) malloc_info(0, $f)' -ex 'call (int) fclose($f)' >/dev/null 2>&1 || true
  [[ -s "$xml" ]] || { echo "  (malloc_info: gdb could not call it)"; return 0; }
  awk '
    /<heap nr=/ { arenas++ }
    /<heap nr=/ { in_heap = 1 }
    /<\/heap>/ { in_heap = 0 }
    in_heap && /<total type="fast"/ { match($0, /size="[0-9]+"/); free += substr($0, RSTART + 6, RLENGTH - 7) }
    in_heap && /<total type="rest"/ { match($0, /size="[0-9]+"/); free += substr($0, RSTART + 6, RLENGTH - 7) }
    in_heap && /<system type="current"/ { match($0, /size="[0-9]+"/); sys += substr($0, RSTART + 6, RLENGTH - 7) }
    /^<total type="mmap"/ { match($0, /size="[0-9]+"/); mmapped = substr($0, RSTART + 6, RLENGTH - 7) }
    END {
      printf "  allocator: %d arenas, %.1f MB taken from the system, %.1f MB of it free in the arenas, %.1f MB in large mmap blocks\n",
        arenas, sys / 1e6, free / 1e6, mmapped / 1e6
    }' "$xml"
}

kib() { awk '/VmRSS/ {print $2}' "/proc/$vh_server_pid/status"; }

vh_prepare_dir "$dir" "$port"
vh_start_server "$dir"
key=$vh_key
sleep 1
idle_kib=$(kib)
echo "resident memory at start: $(vh_rss)"
arenas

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
arenas

url="http://127.0.0.1:$port/api/session"
header="Authorization: Bearer $key"
timeout $((duration + 30)) wrk -t1 -c"$connections" -d"${duration}s" --latency -H "$header" "$url" \
  | awk '/Requests\/sec|Non-2xx|Socket errors|^ +(50|99)%/'
echo "resident memory under load: $(vh_rss)"
wait "$crowd_pid" || true
crowd_pid=
echo "crowd: $(cat "$dir/crowd.log")"
# The server hands freed memory back once it sees the burst has passed.
back_at=
for i in $(seq 1 10); do
  sleep 1
  now_kib=$(kib)
  echo "resident memory ${i} s after the crowd left: ${now_kib} kB"
  if [[ -z "$back_at" ]] && ((now_kib <= 2 * idle_kib)); then back_at=$i; fi
done
arenas
awk -v idle="$idle_kib" -v now="$now_kib" -v at="${back_at:-}" 'BEGIN {
  printf "after the crowd: %.1f MB against %.1f MB idle (%.2fx); ", now / 1024, idle / 1024, now / idle
  if (at != "") printf "within 2x idle %s s after it left\n", at
  else printf "NOT within 2x idle in 10 s\n"
}'
