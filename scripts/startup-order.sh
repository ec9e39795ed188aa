#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions farrowquill runs while it starts
# and checks, explains or runs a small plan. The linker puts them side by side,
# so start-up touches fewer pages of the program (each page fault costs here
# about as much as thousands of instructions). Needs valgrind. Run it again
# after large changes to the start-up path: a stale list costs speed, never
# correctness.
#   scripts/startup-order.sh [path/to/farrowquill]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$root/build/farrowquill}")
work=$(mktemp -d /tmp/fq-order.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > plan.yaml <<'PLAN'
name: order
inputs:
  who:
    default: world
steps:
  - id: greet
    run: echo "hello $FQ_INPUT_who"
    outputs:
      text: stdout
  - id: show
    run: echo "${{steps.greet.outputs.text}} ${{inputs.who}}"
PLAN
profile() { # profile NAME ARGS...: the functions one command runs
  valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="cg.$1" "$bin" "${@:2}" >/dev/null 2>&1 || true
}
profile help --help
profile validate validate plan.yaml
profile explain explain plan.yaml
profile dryrun dry-run plan.yaml
profile run run plan.yaml
# Callgrind marks recursive calls with 'N; the program's own symbols only.
grep -h '^fn=' cg.* | sed "s/^fn=//; s/'[0-9]*\$//" | sort -u > ran
nm "$bin" | awk 'NF == 3 { print $3 }' | sort -u > defined
comm -12 ran defined > "$root/cmake/startup-order.txt"
echo "startup-order: $(wc -l < "$root/cmake/startup-order.txt") functions"
