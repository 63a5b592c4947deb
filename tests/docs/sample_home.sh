#!/usr/bin/env bash
# sample_home.sh HOME [KESTROVA]: a home folder whose Claude Code logs hold a week of made-up work
# in three projects with two models (usage lines only, no prompt text), for the README's sample
# output and its test. Times are relative to now, so `today` has a day to show. With KESTROVA (the
# program), its monitor then records the logs in HOME's database and is stopped; it watches the
# process table, so run this in a process namespace of its own.
set -euo pipefail
home="$1"
kestrova="${2:-}"
mkdir -p "$home"
now=$(date -u +%s)

# line SESSION PROJECT SECONDS_AGO MODEL INPUT OUTPUT CACHE_READ CACHE_WRITE INDEX
line() {
  local ts
  ts=$(date -u -d "@$(($now - $3))" +%Y-%m-%dT%H:%M:%S.000Z)
  printf '{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"%s","sessionId":"%s","version":"1.0.80","gitBranch":"main","type":"assistant","message":{"id":"msg_%s_%s","type":"message","role":"assistant","model":"%s","usage":{"input_tokens":%s,"output_tokens":%s,"cache_read_input_tokens":%s,"cache_creation_input_tokens":%s}},"requestId":"req_%s_%s","timestamp":"%s"}\n' \
    "$2" "$1" "$1" "$9" "$4" "$5" "$6" "$7" "$8" "$1" "$9" "$ts"
}

# conversation SESSION PROJECT START_SECONDS_AGO MODEL REQUESTS: one request a minute.
conversation() {
  local dir="$home/.claude/projects/$(printf '%s' "$2" | tr '/_' '--')" i
  mkdir -p "$dir"
  for ((i = 0; i < $5; i++)); do
    line "$1" "$2" $(($3 - i * 60)) "$4" $((1200 + i * 37)) $((420 + i * 11)) $((18000 + i * 900)) 2400 "$i"
  done >> "$dir/$1.jsonl"
}

sonnet=claude-sonnet-4-20250514
opus=claude-opus-4-20250514
day=86400
conversation 11111111-aaaa-4000-8000-000000000001 /home/sam/src/kestrel_lib 2400 "$sonnet" 30
conversation 11111111-aaaa-4000-8000-000000000002 /home/sam/src/webshop 1500 "$opus" 12
conversation 11111111-aaaa-4000-8000-000000000003 /home/sam/oss/parser $((day + 3000)) "$sonnet" 25
conversation 11111111-aaaa-4000-8000-000000000004 /home/sam/src/kestrel_lib $((2 * day + 5000)) "$opus" 18
conversation 11111111-aaaa-4000-8000-000000000005 /home/sam/src/webshop $((4 * day + 2000)) "$sonnet" 40

[ -n "$kestrova" ] || exit 0
# The environment of a new user, with nothing of this machine's own settings.
new_user=(env -i HOME="$home" PATH=/usr/bin:/bin TZ=UTC LANG=C.UTF-8 KESTROVA_TELEMETRY_PORT=0)
run() { "${new_user[@]}" "$@"; }
# Not through run: a function in the background is a shell of its own, and the signal would end
# that shell rather than the monitor.
"${new_user[@]}" "$kestrova" monitor > "$home/monitor.out" 2>&1 &
monitor=$!
for _ in $(seq 120); do
  run "$kestrova" today --json 2>/dev/null | grep -q '"session_count": [1-9]' && break
  sleep 0.25
done
kill -TERM "$monitor"
status=0
wait "$monitor" || status=$?
[ "$status" -eq 0 ] || { echo "sample_home: the monitor ended with status $status:" >&2; cat "$home/monitor.out" >&2; exit 1; }
run "$kestrova" today --json | grep -q '"session_count": [1-9]' || {
  echo "sample_home: the monitor recorded nothing in 30 s:" >&2
  cat "$home/monitor.out" >&2
  exit 1
}
rm -f "$home/monitor.out"
