#!/usr/bin/env bash
# Checks the shell completions in the folder $1: drives the bash function as
# bash does (COMP_WORDS, COMP_CWORD) and compares what it offers; asks fish
# for its candidates and has zsh parse its script. Exits 77 (skipped) when
# all that ran passed but fish or zsh is not installed.
set -uo pipefail
dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch acme.json acme-old.json notes.txt 'my store.json'
mkdir acme.d
failures=0
skipped=0

# shellcheck source=/dev/null
source "$dir/certlift.bash"
if [[ $(complete -p certlift) != *"-F _certlift certlift" ]]; then
  echo "bash: certlift is not bound to _certlift: $(complete -p certlift)"
  failures=$((failures + 1))
fi

# Completes the last of the words given and prints the candidates, sorted,
# joined by "|".
offers() {
  COMP_WORDS=(certlift "$@")
  COMP_CWORD=$#
  COMP_LINE="certlift $*"
  COMP_POINT=${#COMP_LINE}
  _certlift
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|'
}

all='--acme|--domain|-acme|-domain|-h|-help'
files='acme-old.json|acme.d|acme.json|my store.json|notes.txt'
# expected candidates, then the words (the last one is under the cursor)
while IFS=';' read -r expected words; do
  eval "set -- $words"
  got=$(offers "$@")
  if [[ $got != "$expected" ]]; then
    echo "bash: certlift $words: offers '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
done <<EOF
$all;''
$all;-
--acme|--domain;--
-domain;-d
-h|-help;-h
$files;-acme ''
acme-old.json|acme.d|acme.json;--acme ac
my store.json;-acme my
$files;-acme =
acme-old.json|acme.d|acme.json;-acme = a
-acme=acme-old.json|-acme=acme.d|-acme=acme.json;-acme=ac
--acme=notes.txt;--acme=n
;-acme=x -domain ''
;-domain ''
;-domain = ex
$all;-domain -acme ''
$all;-acme x.json ''
-domain;-acme = x.json -d
$all;-domain=ex ''
--acme;-acme=x --a
;-- ''
;- -a
;run ''
;-h ''
;-help -a
EOF

# certlift-watch: certlift's options, then -exec with a command and, for
# the command's arguments, file names.
# shellcheck source=/dev/null
source "$dir/certlift-watch.bash"
if [[ $(complete -p certlift-watch) != *"-F _certlift_watch certlift-watch" ]]; then
  echo "bash: certlift-watch is not bound to _certlift_watch"
  failures=$((failures + 1))
fi
mkdir bin
printf '#!/bin/sh\n' >bin/reloadsvc
chmod +x bin/reloadsvc
export PATH="$scratch/bin:$PATH"
watch_offers() {
  COMP_WORDS=(certlift-watch "$@")
  COMP_CWORD=$#
  COMP_LINE="certlift-watch $*"
  COMP_POINT=${#COMP_LINE}
  _certlift_watch
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|'
}
watch_all='--acme|--domain|--exec|--once|--timeout|--version|-acme|-domain|-exec|-h|-help|-once|-timeout|-version'
files='acme-old.json|acme.d|acme.json|bin|my store.json|notes.txt'
while IFS=';' read -r expected words; do
  eval "set -- $words"
  got=$(watch_offers "$@")
  if [[ $got != "$expected" ]]; then
    echo "bash: certlift-watch $words: offers '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
done <<EOF
$watch_all;''
--exec;--e
-exec;-ex
$files;-acme ''
reloadsvc;-exec reloads
reloadsvc;-acme x.json -exec reloads
$files|{};-exec reloadsvc ''
{};-exec reloadsvc {
$files|{};-exec reloadsvc -acme ''
1m|2m|30s|5m;-timeout ''
1m;-timeout 1
reloadsvc;-timeout 2m -exec reloads
reloadsvc;-version -exec reloads
reloadsvc;-once -exec reloads
reloadsvc;--once=true -exec reloads
$files|{};--exec=reloadsvc ''
-exec=reloadsvc;-exec=reloads
;-domain ''
;x -exec ''
EOF

if command -v fish >/dev/null; then
  fish_offers() {
    fish -c "source '$dir/certlift.fish'; complete -C '$1'" | cut -f1 |
      LC_ALL=C sort | paste -sd'|'
  }
  while IFS=';' read -r expected line; do
    got=$(fish_offers "$line")
    if [[ $got != "$expected" ]]; then
      echo "fish: $line: offers '$got', expected '$expected'"
      failures=$((failures + 1))
    fi
  done <<EOF
$all;certlift -
acme-old.json|acme.d/|acme.json;certlift -acme ac
--acme=notes.txt;certlift --acme=n
;certlift -domain 
EOF
  while IFS=';' read -r expected line; do
    got=$(fish -c "source '$dir/certlift-watch.fish'; complete -C '$line'" |
      cut -f1 | LC_ALL=C sort | paste -sd'|')
    if [[ $got != "$expected" ]]; then
      echo "fish: $line: offers '$got', expected '$expected'"
      failures=$((failures + 1))
    fi
  done <<EOF
$watch_all;certlift-watch -
acme-old.json|acme.d/|acme.json;certlift-watch -acme ac
reloadsvc;certlift-watch -exec reloads
EOF
else
  echo "fish is not installed: its completion was not tried"
  skipped=1
fi

if command -v zsh >/dev/null; then
  for script in _certlift _certlift-watch; do
    zsh -n "$dir/$script" || failures=$((failures + 1))
  done
else
  echo "zsh is not installed: its completion was not parsed"
  skipped=1
fi

((failures == 0)) || exit 1
((skipped == 0)) || exit 77
