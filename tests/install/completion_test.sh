#!/usr/bin/env bash
# Runs the completion script of one shell (bash, zsh or fish) in that shell
# and checks what it offers for a table of command lines: commands, flags,
# --transport values, plan files and directories. zsh completes in a real
# line editor on a pseudo-terminal; fish and bash through their own hooks.
# Usage: completion_test.sh SHELL, with FQ_BIN naming the program.
set -euo pipefail
shell=$1
command -v "$shell" >/dev/null || { echo "skipped: $shell is not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/work/plans" "$tmp/scripts"
ln -s "$FQ_BIN" "$tmp/bin/farrowquill"
export PATH="$tmp/bin:$PATH"
cd "$tmp/work"
touch plan.yaml notes.txt

# The words typed before Tab, then what the shell offers (sorted, a
# directory without its trailing slash).
cases=(
  "farrowquill |completion dry-run explain help mcp run validate"
  "farrowquill r|run"
  "farrowquill --v|--version"
  "farrowquill --json v|validate"
  "farrowquill help ex|explain"
  "farrowquill completion |bash fish powershell zsh"
  "farrowquill run --a|--approve"
  "farrowquill mcp --t|--transport"
  "farrowquill mcp --transport |sse stdio"
  "farrowquill mcp --transport s|sse stdio"
  "farrowquill validate |notes.txt plan.yaml plans"
  "farrowquill run --input a=1 p|plan.yaml plans"
  "farrowquill mcp --plans |plans"
  "farrowquill run plan.yaml |"
)

normalise() { sed 's:/$::' | grep -v '^$' | sort -u | paste -sd' ' || true; }

complete_bash() {
  local script="$tmp/scripts/farrowquill.bash"
  farrowquill completion bash >"$script"
  local line words
  for c in "${cases[@]}"; do
    line=${c%%|*}
    # The hook reads the words and the cursor as bash hands them over.
    bash --norc --noprofile -c '
      source "$1" || exit 9
      read -ra COMP_WORDS <<<"$2"
      [[ $2 == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMP_LINE=$2; COMP_POINT=${#2}
      COMP_TYPE=9
      _farrowquill_complete
      printf "%s\n" "${COMPREPLY[@]}"' bash "$script" "$line" | normalise
  done
}

complete_fish() {
  local script="$tmp/scripts/farrowquill.fish"
  farrowquill completion fish >"$script"
  for c in "${cases[@]}"; do
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' \
      "$script" "${c%%|*}" | cut -f1 | normalise
  done
}

complete_zsh() {
  mkdir -p "$tmp/zfunc"
  farrowquill completion zsh >"$tmp/zfunc/_farrowquill"
  # Every match the completion system is given lands in $FQ_OUT, then a mark.
  cat >"$tmp/.zshrc" <<'RC'
PS1='> '
fpath=($FQ_ZFUNC $fpath)
autoload -Uz compinit && compinit -u -D
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "$@"
    return
  fi
  local -a __hits
  builtin compadd -A __hits "$@"
  (( $#__hits )) && print -rl -- $__hits >>$FQ_OUT
  builtin compadd "$@"
}
_fq_tab() { zle complete-word; print -r -- '::done::' >>$FQ_OUT; zle kill-whole-line; }
zle -N _fq_tab
bindkey -e '^I' _fq_tab
print -r -- '::done::' >>$FQ_OUT
RC
  cat >"$tmp/drive.zsh" <<'DRIVE'
zmodload zsh/zpty zsh/zselect
out=$FQ_OUT
wait_done() {
  local i junk
  for i in {1..400}; do
    while zpty -r -t z junk 2>/dev/null; do :; done
    [[ -s $out ]] && grep -q '^::done::$' $out && return 0
    zselect -t 5 || true
  done
  print -u2 "no answer from zsh for: $1"
  return 1
}
: >$out
zpty z 'ZDOTDIR=$FQ_ZDOTDIR zsh -i'
wait_done start || exit 1
for line in "$@"; do
  : >$out
  zpty -w -n z "$line"$'\t'
  wait_done "$line" || exit 1
  grep -v '^::done::$' $out | sed 's:/$::' | grep -v '^$' | sort -u | paste -sd' ' || true
done
zpty -d z
DRIVE
  local lines=()
  for c in "${cases[@]}"; do lines+=("${c%%|*}"); done
  FQ_OUT="$tmp/matches" FQ_ZFUNC="$tmp/zfunc" FQ_ZDOTDIR="$tmp" \
    zsh -f "$tmp/drive.zsh" "${lines[@]}"
}

mapfile -t got < <("complete_$shell")
failed=0
for i in "${!cases[@]}"; do
  want=${cases[i]#*|}
  if [[ "${got[i]-<none>}" != "$want" ]]; then
    echo "$shell: '${cases[i]%%|*}': want '$want', got '${got[i]-<none>}'"
    failed=1
  fi
done
[[ $failed == 0 ]] && echo "$shell: ${#cases[@]} command lines complete as expected"
exit $failed
