#!/usr/bin/env bash
# One local client (127.0.0.2) that asks the server to hold memory with many
# connections, one crowd after the other, while another local client
# (127.0.0.1) logs in:
#
#   h1-headers  HTTP/1.1 connections that each send 63 KiB of a request head
#               and never finish it;
#   h2c-streams h2c connections that each open 100 streams with small header
#               blocks and never end them;
#   h2c-idle    h2c connections that send the preface and their settings, then
#               nothing.
#
# Prints the server's resident memory before each crowd, with it, and after
# it, how many of its connections the server kept, and the status and time of
# a login (POST /api/login) from 127.0.0.1 while the crowd is there.
#
#   bench/local_crowds.sh            (builds the release binary first)
#
# Tunables (environment): PORT (18083), CROWD (10000 connections per crowd),
# CROWD_SECONDS (how long each crowd is held, 10), KINDS (the crowds to run,
# all three by default), SOURCES (how many local addresses the crowd comes
# from, 127.0.0.2 on, 1 by default: more measure what a connection costs past
# one address's cap), VH_SERVER_BIN / VH_FLAVOUR
# (lib.sh). Every loop is bounded in count and time. It runs itself in a
# network namespace with only loopback (unshare -n).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vh_ensure_packages curl:curl ss:iproute2
vh_enter_loopback "$@"
port=${PORT:-18083}
crowd=${CROWD:-10000}
seconds=${CROWD_SECONDS:-10}
kinds=${KINDS:-h1-headers h2c-streams h2c-idle}
sources=${SOURCES:-1}

vh_build_release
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

cat >"$dir/crowd.py" <<'PY'
import asyncio, socket, struct, sys

kind, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
sources = int(sys.argv[5])

def frame(kind_byte, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind_byte, flags]) + struct.pack(">I", stream) + payload

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
# :method GET, :scheme http, :path /, :authority b (literal, not indexed).
HEADERS = bytes([0x82, 0x86, 0x84, 0x01, 0x01]) + b"b"

def opening(kind):
    if kind == "h1-headers":
        return b"GET / HTTP/1.1\r\nHost: b\r\nX-Pad: " + b"a" * (63 * 1024)
    if kind == "h2c-idle":
        return PREFACE
    streams = b"".join(frame(1, 0x4, 2 * i + 1, HEADERS) for i in range(100))
    return PREFACE + streams

async def one(payload, kept, source):
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 5)
    except Exception:
        return None
    try:
        writer.write(payload)
        await asyncio.wait_for(writer.drain(), 5)
    except Exception:
        writer.close()
        return None
    kept.append(writer)
    return writer

async def main():
    payload = opening(kind)
    kept = []
    for start in range(0, count, 500):
        await asyncio.gather(*(one(payload, kept, f"127.0.0.{2 + (start + i) % sources}")
                               for i in range(min(500, count - start))))
    await asyncio.sleep(1)
    print(f"  connections sent {count}, written to {len(kept)}", flush=True)
    await asyncio.sleep(seconds)
    for w in kept:
        w.close()

asyncio.run(main())
PY

login() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 --interface 127.0.0.1 \
    -H 'Content-Type: application/json' --data "{\"api_key\":\"$key\"}" \
    "http://127.0.0.1:$port/api/login" || echo "000 10"
}

open_connections() {
  # Established connections of the server's own port, as the kernel sees them.
  ss -Htn state established "( sport = :$port )" | wc -l
}

echo "resident memory at start: $(vh_rss)"
for kind in $kinds; do
  echo "== $kind"
  before=$(vh_rss)
  python3 "$dir/crowd.py" "$kind" "$port" "$crowd" "$seconds" "$sources" >"$dir/crowd.out" 2>&1 &
  crowd_pid=$!
  # The crowd is in place once it printed its line: at most 120 s.
  for _ in $(seq 1 240); do
    grep -q 'connections sent' "$dir/crowd.out" 2>/dev/null && break
    kill -0 "$crowd_pid" 2>/dev/null || break
    sleep 0.5
  done
  cat "$dir/crowd.out"
  echo "  resident memory before: $before, with the crowd: $(vh_rss)"
  echo "  connections the server holds: $(open_connections)"
  echo "  login from 127.0.0.1: $(login)"
  wait "$crowd_pid" || true
  crowd_pid=
  sleep 2
  echo "  resident memory after: $(vh_rss)"
done
