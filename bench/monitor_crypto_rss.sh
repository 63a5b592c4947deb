#!/usr/bin/env bash
# The resident memory of `kestrova monitor` and of `kestrova agent --headless` with a Gemini
# session and a browser session active (the paths that hash: the browser sessions' SHA-1 ids,
# Gemini's folder SHA-256), and which digest library each maps. Run it against two builds to
# compare them in one sitting:
#
#   bench/monitor_crypto_rss.sh [seconds] [kestrova ...]   default 20 s; this build's kestrova
#
# Everything lives in a temp folder (HOME, database, spool) that is removed at the end.
set -euo pipefail

seconds=${1:-20}
shift || true
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$here/build}
standin=$build/tests/engine/kestrova_standin
bins=("$@")
[[ ${#bins[@]} -gt 0 ]] || bins=("$build/src/app/kestrova")
[[ -x $standin ]] || { echo "monitor_crypto_rss: $standin is missing (build kestrova_standin)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-rss.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config DISPLAY= WAYLAND_DISPLAY= KESTROVA_WEB_URL= KESTROVA_API_URL=
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export KESTROVA_BROWSER_SESSIONS=1 KESTROVA_BROWSER_SPOOL=$tmp/spool
export KESTROVA_BROWSER_ADAPTERS=$tmp/adapters.json KESTROVA_POLL_INTERVAL=0.5
echo '{"adapters": [{"tool": "ChatGPT", "hosts": ["chatgpt.com"]}]}' >"$KESTROVA_BROWSER_ADAPTERS"
mkdir -p "$HOME" "$tmp/bin" "$tmp/proj"
cp "$standin" "$tmp/bin/gemini"
hash=$(printf '%s' "$tmp/proj" | sha256sum | cut -d' ' -f1)
mkdir -p "$HOME/.gemini/tmp/$hash/chats"
printf '{"projects": {"%s": ""}}' "$tmp/proj" >"$HOME/.gemini/projects.json"
now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
printf '{"sessionId": "g1", "projectHash": "%s", "startTime": "%s", "lastUpdated": "%s", "messages": [{"id": "m1", "timestamp": "%s", "type": "gemini", "model": "gemini-2.5-pro", "tokens": {"input": 100, "output": 10, "cached": 0, "thoughts": 0}}]}' \
  "$hash" "$now" "$now" "$now" >"$HOME/.gemini/tmp/$hash/chats/session-g1.json"

run=0
for kestrova in "${bins[@]}"; do
 for mode in monitor agent; do
  run=$((run + 1))
  export KESTROVA_DB_PATH=$tmp/data$run/kestrova.db KESTROVA_TELEMETRY_PORT=$(port) KESTROVA_DASHBOARD_PORT=$(port)
  mkdir -p "$tmp/data$run" "$tmp/spool"
  if [[ $mode == agent ]]; then args=(agent --headless); else args=(monitor); fi
  "$kestrova" "${args[@]}" >"$tmp/m$run.out" 2>"$tmp/m$run.err" & m=$!
  pids+=("$m")
  sleep 2
  (cd "$tmp/proj" && exec "$tmp/bin/gemini") & g=$!
  pids+=("$g")
  printf '{"event": "session_started", "tool": "ChatGPT", "external_id": "tab-%s", "host": "chatgpt.com"}' "$run" \
    >"$tmp/spool/0000000000000000000$run.json"
  sleep "$seconds"
  kill "$g"; wait "$g" 2>/dev/null || true   # the Gemini session ends: priced, its folder hashed
  sleep 5
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$m/status")
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$m/status")
  libs=$(grep -oE 'lib(crypto|nettle|b2)\.so[.0-9]*' "/proc/$m/maps" | sort -u | tr '\n' ' ')
  kill -TERM "$m"; wait "$m" || true
  starts=$(sqlite3 "$KESTROVA_DB_PATH" "select count(*) from sessions where tool in ('Gemini CLI', 'ChatGPT')" 2>/dev/null || echo "?")
  printf '%-34s %-7s rss %5.1f MB  peak %5.1f MB  sessions %s  maps: %s\n' "$kestrova" "$mode" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$hwm / 1024" | bc -l)" "$starts" "${libs:-none}"
 done
done
