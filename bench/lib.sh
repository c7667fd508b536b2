# Shared start-up of the load scripts, sourced by them (not run on its own).
#
#   source "$(dirname "$0")/lib.sh"
#   vh_ensure_packages wrk:wrk h2load:nghttp2-client   # before vh_enter_loopback: apt needs the network
#   vh_enter_loopback "$@"                              # re-runs the script in a loopback-only namespace
#   vh_build_release
#   vh_prepare_dir "$dir" "$port"                       # config.toml + ten users; sets vh_key
#   vh_start_server "$dir"                              # sets vh_server_pid, waits for the listen line
#   vh_stop_server
#
# The users' keys are given in plain text and hashed by the server at its first
# start. The bench key is the tenth user's, so every key lookup walks all ten
# entries (one salted SHA-256 each) before it matches.

vh_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build the scripts run: release by default; VH_FLAVOUR=bench takes the
# release build that also has the benchmarks (scripts/build bench), so that
# one tree serves both.
vh_flavour=${VH_FLAVOUR:-release}
# VH_SERVER_BIN runs another binary (an earlier revision's, for before and
# after figures) and builds nothing.
vh_server_bin=${VH_SERVER_BIN:-"$vh_root/build/$vh_flavour/varnhold-server"}
vh_server_pid=
vh_key=

# Installs the Debian packages of the given command:package pairs whose command
# is missing; quiet and a no-op when everything is there.
vh_ensure_packages() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) != 0 ]]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    return 1
  fi
  # Quiet on success, the whole log on failure.
  local log
  log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
           --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "could not install: ${missing[*]}" >&2
    return 1
  fi
  rm -f "$log"
}

# Re-executes the calling script inside a new network namespace that has only
# loopback, unless it already runs in one; then brings loopback up.
vh_enter_loopback() {
  if ip -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}' | grep -qvx lo; then
    if [[ -n "${VH_IN_LOOPBACK_NS:-}" ]]; then
      echo "still not in a loopback-only namespace" >&2
      exit 1
    fi
    exec env VH_IN_LOOPBACK_NS=1 unshare -n -- bash "$0" "$@"
  fi
  ip link set lo up
}

vh_build_release() {
  [[ -z "${VH_SERVER_BIN:-}" ]] || return 0
  "$vh_root/scripts/build" "$vh_flavour" varnhold-server >/dev/null
}

# Writes config.toml (127.0.0.1:port) and a users file of ten users, the first
# an administrator, into dir. Sets vh_key to the tenth user's key.
vh_prepare_dir() {
  local dir=$1 port=$2 i key admin
  printf 'host = "127.0.0.1"\nport = %d\n' "$port" >"$dir/config.toml"
  : >"$dir/users.toml"
  for i in $(seq 1 10); do
    key=$(printf 'benchkey%02dXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX' "$i")
    admin=false
    ((i == 1)) && admin=true
    printf '[[user]]\nusername = "user%02d"\napi_key = "%s"\nuuids = []\nadmin = %s\n\n' \
      "$i" "$key" "$admin" >>"$dir/users.toml"
  done
  vh_key=$key
}

# Waits until the server started as $vh_server_pid has written its
# "Listening on" line to `log`, at most `tries` tenths of a second; says why
# and fails when it ends or the time runs out: vh_wait_listening log tries [how].
vh_wait_listening() {
  local log=$1 tries=$2 how=${3:-}
  for _ in $(seq 1 "$tries"); do
    grep -q '^Listening on' "$log" 2>/dev/null && return 0
    kill -0 "$vh_server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  echo "the server did not start${how:+ $how}" >&2
  return 1
}

# Starts the release server in dir (output in dir/server.log) and waits up to
# ten seconds for its listen line.
vh_start_server() {
  local dir=$1
  (cd "$dir" && exec "$vh_server_bin" >"$dir/server.log" 2>&1) &
  vh_server_pid=$!
  vh_wait_listening "$dir/server.log" 100
}

vh_stop_server() {
  if [[ -n "$vh_server_pid" ]]; then
    kill "$vh_server_pid" 2>/dev/null || true
    # A server ended by the signal exits with 143: not a failure here.
    wait "$vh_server_pid" 2>/dev/null || true
    vh_server_pid=
  fi
  return 0
}

# Sends n GET requests of `path` on one HTTP/1.1 keep-alive connection to
# 127.0.0.1:port with the bench key; fails on any answer but 200:
# vh_get_keepalive port n path.
vh_get_keepalive() {
  /usr/bin/python3 - "$1" "$vh_key" "$2" "$3" <<'PY'
import http.client, sys
port, key, n, path = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
for _ in range(n):
    connection.request("GET", path, headers={"Authorization": "Bearer " + key})
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"GET {path} answered {answer.status}")
PY
}

vh_rss() { awk '/VmRSS/ {print $2, $3}' "/proc/$vh_server_pid/status"; }
