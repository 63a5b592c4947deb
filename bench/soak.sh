#!/usr/bin/env bash
# Soak: stand-in assistants start and end at random while `kestrova monitor` is killed (SIGKILL)
# and restarted; afterwards the database is compared with what really ran.
#
#   bench/soak.sh [minutes]        default 3; fractions allowed (0.5)
#   KESTROVA_BUILD_DIR=build       where kestrova and kestrova_standin were built
#   KESTROVA_SOAK_KEEP=1           keep the temp folder (its path is printed)
#
# Everything lives in a temp folder: HOME, the database, the stand-ins. The monitor sees every
# process on the machine, so the run takes the same lock as the test suite.
set -euo pipefail

minutes=${1:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTROVA_BUILD_DIR:-$here/build}
kestrova=$build/src/app/kestrova
standin=$build/tests/engine/kestrova_standin
for f in "$kestrova" "$standin"; do
  [[ -x $f ]] || { echo "soak: $f is missing (build the kestrova and kestrova_standin targets)" >&2; exit 2; }
done
if [[ -z ${KESTROVA_SOAK_LOCKED:-} ]]; then
  KESTROVA_SOAK_LOCKED=1 exec flock /tmp/kestrova-ctest.lock "$0" "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-soak.XXXXXX")
export HOME=$tmp/home KESTROVA_DB_PATH=$tmp/data/kestrova.db
mkdir -p "$HOME" "$tmp/bin" "$tmp/project" "$tmp/data"
# Executable name, display name, arguments.
tools=("claude|Claude Code|--model opus fix the bug" "codex|Codex CLI|exec write tests"
       "gemini|Gemini CLI|-p hello" "aider|Aider|--model sonnet")
for t in "${tools[@]}"; do cp "$standin" "$tmp/bin/${t%%|*}"; done

runs=$tmp/runs.tsv          # pid, executable, display name, real start, real end (epoch seconds)
monitor_log=$tmp/monitor.tsv  # monitor pid, up, down
: >"$runs"; : >"$monitor_log"
declare -A tool_of start_of
monitor_pid=""; monitor_up=""; monitor_runs=0

start_monitor() {
  monitor_runs=$((monitor_runs + 1))
  "$kestrova" monitor >"$tmp/monitor$monitor_runs.out" 2>"$tmp/monitor$monitor_runs.err" &
  monitor_pid=$!; monitor_up=$EPOCHREALTIME
}
stop_monitor() {  # $1: signal
  kill -"$1" "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" 2>/dev/null || true
  printf '%s\t%s\t%s\n' "$monitor_pid" "$monitor_up" "$EPOCHREALTIME" >>"$monitor_log"
  monitor_pid=""
}
start_tool() {
  local t=${tools[RANDOM % ${#tools[@]}]}
  local exe=${t%%|*} rest=${t#*|}
  local name=${rest%%|*} args=${rest#*|}
  local t0=$EPOCHREALTIME
  # shellcheck disable=SC2086  # the arguments are words on purpose
  (cd "$tmp/project" && exec "$tmp/bin/$exe" $args) &
  local pid=$!
  tool_of[$pid]="$exe	$name"; start_of[$pid]=$t0
}
end_tool() {  # $1: pid
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  printf '%s\t%s\t%s\t%s\n' "$1" "${tool_of[$1]}" "${start_of[$1]}" "$EPOCHREALTIME" >>"$runs"
  unset "tool_of[$1]" "start_of[$1]"
}
cleanup() {
  for pid in "${!tool_of[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [[ -n $monitor_pid ]] && kill -KILL "$monitor_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -n ${KESTROVA_SOAK_KEEP:-} ]] || rm -rf "$tmp"
}
trap cleanup EXIT

now_us() { echo "${EPOCHREALTIME/./}"; }
deadline=$(( $(now_us) + $(awk -v m="$minutes" 'BEGIN { printf "%.0f", m * 60e6 }') ))
pause() { sleep "$(awk -v r="$RANDOM" -v lo="$1" -v hi="$2" 'BEGIN { printf "%.3f", lo + (hi - lo) * r / 32767 }')"; }

echo "soak: ${minutes} min in $tmp" >&2
start_monitor
kills=0
while (( $(now_us) < deadline )); do
  roll=$((RANDOM % 100))
  running=(${!tool_of[@]})
  # Only runs of at least 3 s end: longer than a poll, as real sessions are.
  old=()
  for pid in "${running[@]}"; do
    (( $(now_us) - ${start_of[$pid]/./} >= 3000000 )) && old+=("$pid")
  done
  if (( roll < 45 && ${#running[@]} < 10 )); then
    start_tool
  elif (( roll < 85 && ${#old[@]} > 0 )); then
    end_tool "${old[RANDOM % ${#old[@]}]}"
  elif (( roll >= 92 )) && [[ -n $monitor_pid ]]; then
    stop_monitor KILL; kills=$((kills + 1))
    pause 0 4
    start_monitor
  fi
  pause 0.2 2.5
done

# Let the monitor see the last runs end, then stop it cleanly.
sleep 3
for pid in "${!tool_of[@]}"; do end_tool "$pid"; done
sleep 6
stop_monitor TERM
echo "soak: monitor killed $kills times, started $monitor_runs times" >&2

python3 - "$runs" "$monitor_log" "$KESTROVA_DB_PATH" <<'PY'
import sqlite3, statistics, sys
from datetime import datetime

runs_path, monitor_path, db = sys.argv[1:4]
runs = []
for line in open(runs_path):
    pid, exe, name, start, end = line.rstrip("\n").split("\t")
    runs.append(dict(pid=int(pid), exe=exe, tool=name, start=float(start), end=float(end)))
up = [tuple(map(float, l.split("\t")[1:3])) for l in open(monitor_path)]
def epoch(text):
    return datetime.fromisoformat(text).timestamp() if text else None

con = sqlite3.connect(db)
con.row_factory = sqlite3.Row
rows = [dict(r) for r in con.execute("select * from sessions order by id")]
by_key = {}
for r in rows:
    by_key.setdefault((r["tool"], r["pid"]), []).append(r)

missing, doubled, used = [], [], set()
start_err, end_live, end_missed = [], [], []
for run in runs:
    cands = [r for r in by_key.get((run["tool"], run["pid"]), []) if abs(epoch(r["started_at"]) - run["start"]) < 30]
    if not cands:
        missing.append(run)
        continue
    if len(cands) > 1:
        doubled.append((run, cands))
    r = cands[-1]
    used.update(c["id"] for c in cands)
    start_err.append(epoch(r["started_at"]) - run["start"])
    if r["ended_at"] is None:
        continue
    err = epoch(r["ended_at"]) - run["end"]
    # An end seen by a running monitor, or one squared away at the next start ("lost").
    (end_live if r["enrichment_status"] not in ("lost", "duplicate") else end_missed).append(err)
extra = [r for r in rows if r["id"] not in used]
still_open = [r for r in rows if r["ended_at"] is None]

def summary(xs):
    if not xs:
        return "n=0"
    return "n=%d median=%+.3fs max|err|=%.3fs" % (len(xs), statistics.median(xs), max(abs(x) for x in xs))

print("runs: %d   rows: %d   monitor runs: %d" % (len(runs), len(rows), len(up)))
# A run that a monitor watched for under a poll and a start-up cannot be expected in the table.
unseen = [r for r in missing if watched_for(r) < 4.0]
print("missing: %d (of which %d were watched under 4 s)   doubled: %d   rows matching no run: %d   rows left open: %d"
      % (len(missing), len(unseen), len(doubled), len(extra), len(still_open)))
def watched_for(run):  # seconds of the run during which a monitor ran
    return sum(max(0.0, min(b, run["end"]) - max(a, run["start"])) for a, b in up)
for run in missing:
    print("  missing: %s pid %d, %.1fs long, %.1fs of it watched"
          % (run["tool"], run["pid"], run["end"] - run["start"], watched_for(run)))
for run, cands in doubled:
    print("  doubled: %s pid %d: rows %s" % (run["tool"], run["pid"], [c["id"] for c in cands]))
print("start error (row - real): " + summary(start_err))
print("end error, seen ending:    " + summary(end_live))
print("end error, lost (ended while the monitor was down): " + summary(end_missed))
PY
