#!/usr/bin/env bash
# readme_test.sh KESTROVA SOURCE_ROOT: what the README promises still holds. Every sample command
# runs (exit 0, some output) against the made-up home its samples come from; every KESTROVA_*
# variable the code reads is in a settings table (the agent's in the README, the server's in
# docs/SERVER.md) and every variable a table names is read; every script and doc it names exists.
# The samples' text is not compared: it changes with the tables, and scripts/readme-samples
# rewrites it. Runs in a process namespace of its own (the sample home is recorded by a monitor).
set -euo pipefail
kestrova="$1"
root="$2"
readme="$root/README.md"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
mkdir -p "${KESTROVA_TEST_TMP:-/tmp}"
work="$(mktemp -d "${KESTROVA_TEST_TMP:-/tmp}/readme.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$root/tests/docs/sample_home.sh" "$work/home" "$kestrova"
samples=0
while IFS= read -r command; do
  samples=$((samples + 1))
  read -r -a args <<<"$command"
  [ "${args[0]}" = kestrova ] || { fail "sample '$command' is not a kestrova command"; continue; }
  grep -qxF "\$ $command" "$readme" || fail "the sample block of '$command' does not begin with '\$ $command'"
  status=0
  env -i HOME="$work/home" PATH=/usr/bin:/bin TZ=UTC LANG=C.UTF-8 COLUMNS=80 KESTROVA_TELEMETRY_PORT=0 \
    "$kestrova" "${args[@]:1}" > "$work/out" 2> "$work/err" || status=$?
  [ "$status" -eq 0 ] || fail "'$command' exited with $status: $(cat "$work/err")"
  [ -s "$work/out" ] || fail "'$command' printed nothing"
done < <(sed -n 's/^<!-- sample: \(.*\) -->$/\1/p' "$readme")
[ "$samples" -gt 0 ] || fail "the README has no sample blocks"

# The variables the programs read, and those a table names (its rows' first cells).
grep -rhoE '"KESTROVA_[A-Z0-9_]+"' "$root/src" | tr -d '"' | sort -u > "$work/read"
table_names() { { grep -E '^\| *`KESTROVA_' "$1" || true; } | cut -d'|' -f2 | { grep -oE 'KESTROVA_[A-Z0-9_]+' || true; } | sort -u; }
# The README holds both tables (the server's also in docs/SERVER.md, which its man page reads).
table_names "$readme" | { grep -v '^KESTROVA_SERVER_' || true; } > "$work/agent_table"
{ table_names "$root/docs/SERVER.md"; table_names "$readme" | { grep '^KESTROVA_SERVER_' || true; }; } | sort -u > "$work/server_table"
grep -v '^KESTROVA_SERVER_' "$work/read" > "$work/agent_read" || true
grep '^KESTROVA_SERVER_' "$work/read" > "$work/server_read" || true
for side in agent server; do
  for name in $(comm -23 "$work/${side}_read" "$work/${side}_table"); do
    fail "$name is read by the code but not in the $side's settings table"
  done
  for name in $(comm -13 "$work/${side}_read" "$work/${side}_table"); do
    fail "the $side's settings table names $name, which the code never reads"
  done
done

# Scripts and documents the README names.
for path in $(grep -oE '(scripts|docs)/[A-Za-z0-9_.-]+' "$readme" | sort -u); do
  [ -e "$root/$path" ] || fail "the README names $path, which does not exist"
done

[ "$failures" -eq 0 ] || exit 1
echo "readme: $samples sample command(s) ran; the settings tables name every variable the code reads"
