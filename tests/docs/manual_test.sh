#!/usr/bin/env bash
# manual_test.sh BUILD_PACKAGING_DIR: the manual pages the build wrote have every section a reader
# looks for and no formatting warnings, and the bash, zsh and fish completions offer a day's words
# for a day (never file names), an option's choices and the commands at each level.
set -euo pipefail
dir="$(realpath "$1")"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for tool in man zsh fish; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

for page in kestrova.1 kestrova-server.8; do
  sections="$(MANWIDTH=100 man -l "$dir/$page" 2>/dev/null | grep -E '^[A-Z][A-Z ]+$' || true)"
  for s in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$s" <<<"$sections" || fail "$page has no $s section"
  done
  warnings="$(man --warnings -l "$dir/$page" 2>&1 >/dev/null || true)"
  [ -z "$warnings" ] || fail "$page: $warnings"
done
MANWIDTH=100 man -l "$dir/kestrova.1" 2>/dev/null | grep -q '~/.kestrova/kestrova.db' || fail "kestrova.1 lists no database under FILES"
# Every command, at every level, has its place under COMMANDS with its options and example.
commands="$(MANWIDTH=100 man -l "$dir/kestrova.1" 2>/dev/null | sed -n '/^COMMANDS$/,/^ENVIRONMENT$/p')"
for heading in "kestrova today" "kestrova report" "kestrova account pair" "kestrova limits status" "kestrova help"; do
  grep -q "^   $heading " <<<"$commands" || fail "kestrova.1 has no '$heading' under COMMANDS"
done
for text in "--watch [SECONDS]" "--kinds" "kestrova report --from -29 --by model --kinds"; do
  grep -qF -- "$text" <<<"$commands" || fail "kestrova.1's COMMANDS do not show '$text'"
done

# In a folder holding a file, so a completion of file names shows.
mkdir -p "${KESTROVA_TEST_TMP:-/tmp}"
work="$(mktemp -d "${KESTROVA_TEST_TMP:-/tmp}/completion.XXXXXX")"
trap 'rm -rf "$work"' EXIT
touch "$work/notes.txt"
cd "$work"
today="$(date +%F)"

bash_complete() {  # bash_complete FILE FUNCTION WORD...: the candidates, one a line
  bash -c 'source "$1"; f=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "$f"; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$@"
}
zsh_complete() {  # zsh_complete FILE WORD...: compadd and _files stand in for zsh's own
  zsh -f -c 'compadd() { if [[ $1 == -a ]]; then print -l -- ${(P)2}; else print -l -- "$@"; fi }
    _files() { print -- "(files)" }
    file=$1; shift; words=("$@"); CURRENT=${#words}; source $file' _ "$@"
}
fish_complete() {  # fish_complete FILE COMMANDLINE
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$@" | cut -f1
}

# expect LABEL "CANDIDATES" word... : each word is among the candidates
expect() {
  local label="$1" got="$2" w
  shift 2
  for w in "$@"; do
    grep -qxF -- "$w" <<<"$got" || fail "$label: '$w' not offered (got: $(echo $got))"
  done
}
refuse() {
  local label="$1" got="$2" w
  shift 2
  for w in "$@"; do
    ! grep -qxF -- "$w" <<<"$got" || fail "$label: '$w' offered"
  done
}

a="$dir/completion/kestrova"
s="$dir/completion/kestrova-server"
for shell in bash zsh fish; do
  case $shell in
    bash) c() { bash_complete "$a" _kestrova kestrova "$@"; } ;;
    zsh) c() { zsh_complete "$dir/completion/_kestrova" kestrova "$@"; } ;;
    fish) c() { local line="kestrova $*"; fish_complete "$dir/completion/kestrova.fish" "$line"; } ;;
  esac
  for option in "today --date" "check --date" "report --from" "report --to"; do
    # shellcheck disable=SC2086
    got="$(c $option "")"
    expect "$shell: $option" "$got" today yesterday "$today"
    refuse "$shell: $option" "$got" notes.txt "(files)"
  done
  got="$(c report --by "")"
  expect "$shell: report --by" "$got" day tool repo model branch
  got="$(c rep)"
  expect "$shell: rep" "$got" report
  got="$(c account "")"
  expect "$shell: account" "$got" pair status sync unpair
  refuse "$shell: account" "$got" today
  # Subcommands, and an action's words from its help's "on, off or status".
  for command in limits telemetry autostart; do
    got="$(c $command "")"
    expect "$shell: $command" "$got" on off status
  done
  got="$(c help "")"
  expect "$shell: help" "$got" report limits account
done
# The server takes files (its database, its certificate).
got="$(zsh_complete "$dir/completion/_kestrova-server" kestrova-server --db "")"
expect "zsh: kestrova-server --db" "$got" "(files)"
got="$(fish_complete "$dir/completion/kestrova-server.fish" "kestrova-server --db no")"
expect "fish: kestrova-server --db" "$got" notes.txt
got="$(bash_complete "$s" _kestrova_server kestrova-server ad)"
expect "bash: kestrova-server" "$got" admin

[ "$failures" -eq 0 ] || exit 1
echo "manual: both pages have every section; the three shells complete days, choices and commands"
