#!/usr/bin/env bash
# The agent at rest: CPU share and peak resident memory of `kestrova agent --headless` with 500
# extra processes, one open stand-in session whose log never changes and no dashboard page open,
# against `kestrova monitor` alone in the same conditions; then the same agent with a year of
# history (100 Claude Code conversations a day, each a log file and a closed, priced session),
# against the agent with none; then the agent again with the dashboard page open in headless
# Chromium (the page polls every 5 s), against the idle agent.
#
#   bench/agent_idle.sh [seconds]   per phase; default 600
#   KESTROVA_BUILD_DIR=build        where kestrova and kestrova_standin were built
#   KESTROVA_IDLE_HISTORY_DAYS=365  days of history in the history phase (0 leaves it out)
#
# CPU counts every thread of the agent and the usage tool runs it waited for (user + system).
#
# Everything lives in a temp folder (HOME, database, stand-ins) that is removed at the end.
set -euo pipefail

# In a process namespace of its own, so only the bench's processes are seen: other users' and
# other builds' assistant runs on a shared machine would otherwise be recorded and priced too.
if [[ -z ${KESTROVA_IDLE_IN_NS:-} ]] && unshare --fork --pid --mount-proc true 2>/dev/null; then
  export KESTROVA_IDLE_IN_NS=1
  exec unshare --fork --pid --mount-proc "$0" "$@"
fi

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

history_days=${KESTROVA_IDLE_HISTORY_DAYS:-365}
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
# CPU seconds (user + system, threads included, and the children it waited for) of a pid.
cpu() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / t }' "/proc/$1/stat"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# measure <label> <cmd...>: starts it, lets it settle (SETTLE seconds, 5 by default), measures
# `seconds` of rest, stops it.
measure() {
  local label=$1; shift
  "$@" >"$tmp/$label.out" 2>"$tmp/$label.err" & local pid=$!
  sleep "${SETTLE:-5}"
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

# A year of history in a home and database of their own: per day 100 conversations of three
# exchanges, each log dated (and stamped) on its day, and each a closed session priced from it.
if (( history_days > 0 )); then
  hhome=$tmp/history/home hdb=$tmp/history/data/kestrova.db
  mkdir -p "$hhome/.claude/projects" "$(dirname "$hdb")"
  # The agent makes its schema; the rows go in beside it.
  HOME=$hhome KESTROVA_DB_PATH=$hdb timeout 3 "$kestrova" monitor >/dev/null 2>&1 || true
  python3 - "$hhome/.claude/projects" "$hdb" "$history_days" <<'PY'
import datetime, os, sqlite3, sys
projects, db, days = sys.argv[1], sys.argv[2], int(sys.argv[3])
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
con = sqlite3.connect(db)
rows = []
for d in range(1, days + 1):
    base = (now - datetime.timedelta(days=d)).replace(hour=9, minute=0, second=0)
    folder = os.path.join(projects, "-home-u-proj%d" % (d % 20))
    os.makedirs(folder, exist_ok=True)
    for c in range(100):
        cid = "h%03d-%03d" % (d, c)
        t0 = base + datetime.timedelta(minutes=5 * c)
        lines = []
        for i in range(3):
            ts = (t0 + datetime.timedelta(seconds=60 * i)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            lines.append('{"type":"user","sessionId":"%s","cwd":"/home/u/proj","timestamp":"%s","message":{"role":"user","content":"question %d"},"uuid":"u%s%d"}' % (cid, ts, i, cid, i))
            lines.append('{"type":"assistant","sessionId":"%s","cwd":"/home/u/proj","timestamp":"%s","requestId":"req_%s_%d","message":{"id":"msg_%s_%d","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"answer"}],"usage":{"input_tokens":10,"cache_creation_input_tokens":300,"cache_read_input_tokens":20000,"output_tokens":200}},"uuid":"a%s%d"}' % (cid, ts, cid, i, cid, i, cid, i))
        path = os.path.join(folder, cid + ".jsonl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        t1 = t0 + datetime.timedelta(minutes=3)
        os.utime(path, (t1.timestamp(), t1.timestamp()))
        rows.append(("Claude Code", "cli", 100000 + len(rows), "/home/u/proj", "tmux", "claude",
                     t0.isoformat(), t1.isoformat(), 180.0, 30, 600, 60000, 900, 61540, 0.05, 6,
                     "claude-sonnet-4-20250514", "matched", "ccusage", cid, t1.isoformat()))
con.executemany("INSERT INTO sessions (tool, source, pid, repo, terminal, command, started_at, ended_at, "
                "duration_seconds, tokens_input, tokens_output, tokens_cache_read, tokens_cache_creation, "
                "tokens_total, cost_usd, messages, models, enrichment_status, enrichment_source, "
                "enrichment_external_id, enriched_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
con.commit()
print("history: %d days, %d conversations and sessions" % (days, len(rows)))
PY
  # The first sweep (a month of logs through the usage tool) is start-up, not rest.
  HOME=$hhome KESTROVA_DB_PATH=$hdb SETTLE=${HISTORY_SETTLE:-60} measure agent-history "$kestrova" agent --headless
fi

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
    printf "agent idle peak RSS: %.1f MB (target < 16 MB)\n", rss["agent-idle"]
    if ("agent-history" in cpu) {
      printf "agent with history / agent with none CPU: %.2fx (target <= 1.2x)\n", (cpu["agent-idle"] > 0 ? cpu["agent-history"] / cpu["agent-idle"] : 0)
      printf "agent with history peak RSS: %.1f MB (target < 16 MB)\n", rss["agent-history"]
    }
    printf "agent with page open / idle agent CPU: %.2fx\n", (cpu["agent-idle"] > 0 ? cpu["agent-dashboard-open"] / cpu["agent-idle"] : 0)
  }' "$tmp/results"
echo "phase length: $seconds s each"
