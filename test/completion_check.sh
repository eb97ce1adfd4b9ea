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
else
  echo "fish is not installed: its completion was not tried"
  skipped=1
fi

if command -v zsh >/dev/null; then
  zsh -n "$dir/_certlift" || failures=$((failures + 1))
else
  echo "zsh is not installed: its completion was not parsed"
  skipped=1
fi

((failures == 0)) || exit 1
((skipped == 0)) || exit 77
