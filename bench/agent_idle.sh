#!/usr/bin/env bash
# The agent at rest: CPU share and peak resident memory of `kestrova agent --headless` with 500
# extra processes, one open stand-in session whose log never changes and no dashboard page open,
# against `kestrova monitor` alone in the same conditions; then the agent again with the
# dashboard page open in headless Chromium (the page polls every 5 s), against the idle agent.
#
#   bench/agent_idle.sh [seconds]   per phase; default 600
#   KESTROVA_BUILD_DIR=build        where kestrova and kestrova_standin were built
#
# Everything lives in a temp folder (HOME, database, stand-ins) that is removed at the end.
set -euo pipefail

seconds=${1:-600}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$here/build}
kestrova=$build/src/app/kestrova
standin=$build/tests/engine/kestrova_standin
for f in "$kestrova" "$standin"; do
  [[ -x $f ]] || { echo "agent_idle: $f is missing (build kestrova and kestrova_standin)" >&2; exit 2; }
done
command -v chromium >/dev/null || { echo "agent_idle: chromium is missing (scripts/setup)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-idle.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME=$tmp/home KESTROVA_DB_PATH=$tmp/data/kestrova.db XDG_CONFIG_HOME=$tmp/config
export DISPLAY= WAYLAND_DISPLAY= KESTROVA_WEB_URL= KESTROVA_API_URL=
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export KESTROVA_DASHBOARD_PORT=$port
mkdir -p "$HOME/.claude/projects/-proj" "$tmp/bin" "$tmp/proj" "$tmp/data"
# One conversation log that stays as it is for the whole run.
printf '%s\n' '{"type":"user","sessionId":"s1","timestamp":"2026-01-01T10:00:00Z","cwd":"/proj","message":{"role":"user","content":"x"}}' \
  >"$HOME/.claude/projects/-proj/s1.jsonl"

# 500 extra processes, and one open stand-in session.
for _ in $(seq 500); do sleep 100000 & pids+=($!); done
cp "$standin" "$tmp/bin/claude"
(cd "$tmp/proj" && exec "$tmp/bin/claude") & pids+=($!)

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system, threads included) of a pid.
cpu() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# measure <label> <cmd...>: starts it, lets it settle, measures `seconds` of rest, stops it.
measure() {
  local label=$1; shift
  "$@" >"$tmp/$label.out" 2>"$tmp/$label.err" & local pid=$!
  sleep 5
  local c0 t0 c1 t1
  c0=$(cpu "$pid"); t0=$(date +%s.%N)
  sleep "$seconds"
  c1=$(cpu "$pid"); t1=$(date +%s.%N)
  local hwm; hwm=$(hwm_kb "$pid")
  kill -TERM "$pid"; wait "$pid" || true
  awk -v l="$label" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v h="$hwm" \
    'BEGIN { printf "%-22s cpu %.3f%%  peak rss %.1f MB\n", l, 100 * (c1 - c0) / (t1 - t0), h / 1024 }' | tee -a "$tmp/results"
}

measure monitor "$kestrova" monitor
measure agent-idle "$kestrova" agent --headless

# The page open in headless Chromium while the agent runs.
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$tmp/chromium" \
  "http://127.0.0.1:$port/" >/dev/null 2>&1 & browser=$!
pids+=("$browser")
measure agent-dashboard-open "$kestrova" agent --headless
kill "$browser" 2>/dev/null || true

awk '{ gsub(/%/, "", $3); cpu[$1] = $3; rss[$1] = $6 }
  END {
    printf "agent idle / monitor CPU: %.2fx (target <= 1.5x)\n", (cpu["monitor"] > 0 ? cpu["agent-idle"] / cpu["monitor"] : 0)
    printf "agent idle peak RSS: %.1f MB (target < 20 MB)\n", rss["agent-idle"]
    printf "agent with page open / idle agent CPU: %.2fx\n", (cpu["agent-idle"] > 0 ? cpu["agent-dashboard-open"] / cpu["agent-idle"] : 0)
  }' "$tmp/results"
echo "phase length: $seconds s each"
