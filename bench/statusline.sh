#!/usr/bin/env bash
# What `kestrova statusline` adds to a Claude Code status line: the user's own command alone
# against ours running it, both started as Claude Code starts a status line (sh -c, the object on
# standard input). Target: under 5 ms added, median. Usage: bench/statusline.sh [build dir]
set -euo pipefail
build="${1:-build}"
kestrova="$(cd "$build" && pwd)/src/app/kestrova"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
now=$(date +%s)
cat > "$work/object.json" <<JSON
{"session_id":"3f2a","transcript_path":"/home/u/.claude/projects/p/3f2a.jsonl","cwd":"/home/u/p","model":{"id":"claude-sonnet-4-5","display_name":"Sonnet"},"cost":{"total_cost_usd":2.29,"total_duration_ms":60000},"context_window":{"used":1000,"size":200000},"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":$((now + 3600))},"seven_day":{"used_percentage":17,"resets_at":$((now + 86400))}}}
JSON
user="printf 'mine: %s' \"\$(head -c 20)\""
ours="'$kestrova' statusline --spool '$work/limits-spool.json' --command '$(printf '%s' "$user" | sed "s/'/'\\\\''/g")'"
python3 - "$work" "$user" "$ours" "${RUNS:-300}" <<'PY'
import statistics, subprocess, sys, time
work, user, ours, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
obj = open(work + "/object.json", "rb").read()
def run(cmd):
    t = time.perf_counter()
    subprocess.run(["/bin/sh", "-c", cmd], input=obj, stdout=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - t) * 1000
for _ in range(20): run(user); run(ours)
a, b = [], []
for _ in range(runs):  # interleaved, so load on the machine falls on both alike
    a.append(run(user)); b.append(run(ours))
ma, mb = statistics.median(a), statistics.median(b)
print(f"user's command alone: median {ma:.2f} ms")
print(f"through kestrova statusline: median {mb:.2f} ms")
print(f"added: {mb - ma:.2f} ms (target < 5 ms)")
PY
