#!/usr/bin/env bash
# Builds the fuzz targets with clang++-14 and runs each in turn for SECONDS
# (default 60) on a copy of its seed corpus, then the shell expansion
# property of the tool server on new seeds with the program and tests of the
# main build (BUILD, default build). Exits non-zero when any target
# reports a crash, leak, timeout or undefined behaviour; the input that caused
# it is kept in the run's temporary directory, which is then left in place.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
main_build=$(realpath "${2:-build}")
build=$(pwd)/build-fuzz
targets=(plan_fuzz tmpl_fuzz dispatch_fuzz stdio_fuzz)
# Inputs reach max_len, and each must be done within timeout seconds: a
# linear scan of 128 KiB takes milliseconds even under the sanitizers, while
# a quadratic one takes seconds, so a hang is a finding as a crash is.
max_len=131072
timeout=2

cmake -S fuzz -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
cmake --build "$build" -j "$(nproc)"

# fill UNIT [HEAD]: HEAD, then UNIT repeated to max_len bytes.
fill() {
  python3 -c 'import os, sys
unit, head, n = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), int(sys.argv[3])
sys.stdout.buffer.write((head + unit * (n // len(unit) + 1))[:n])' "$1" "${2:-}" "$max_len"
}

# Seeds of the largest size, each the worst case of one scanner, written
# here rather than kept in the tree.
large_seeds() {
  local dir=$1
  case $(basename "$(dirname "$dir")") in
    tmpl_fuzz)
      fill '${{steps.s.outputs.o${{inputs.a' > "$dir/large_refs"
      fill '<<A $("${' '${{inputs.a}}' > "$dir/large_shell" ;;
    plan_fuzz)
      fill '${{steps.s.outputs.o${{inputs.a' 'name: p
steps:
  - id: s
    run: ' > "$dir/large_refs"
      fill '  - {id: s, rn: x, destructve: 1}
' 'name: p
steps:
' > "$dir/large_typos" ;;
    *)
      fill $'{"a":[1,"\\ud800\xff",' > "$dir/large_json" ;;
  esac
}

work=$(mktemp -d)
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  large_seeds "$work/$t/corpus"
  echo "fuzz: $t for ${seconds}s"
  # Run from the work directory: nothing the target does lands in the tree.
  if ! (cd "$work/$t" && "$build/$t" -max_total_time="$seconds" \
      -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$t/artifacts/" corpus >"$work/$t/log" 2>&1); then
    failed+=("$t")
    tail -n 40 "$work/$t/log"
    echo "fuzz: $t failed; log and inputs in $work/$t"
  fi
done

# CI runs the property on the suite's fixed seed, so a landing never hangs on
# chance; by hand it takes a new seed and more texts.
if [ -n "${CI:-}" ]; then
  texts=250 seed=20261218
else
  texts=$((seconds * 25))
  seed=$(( (RANDOM << 15) | RANDOM ))
fi
echo "property: $texts generated shell texts, seed $seed"
if ! (cd "$work" && FQ_BIN="$main_build/farrowquill" FQ_PROPERTY_TEXTS=$texts \
    FQ_PROPERTY_SEED=$seed "$main_build/tests/mcp/mcp_test" \
    --gtest_filter='ExpansionProperty.*' >"$work/property.log" 2>&1); then
  failed+=("expansion property (seed $seed)")
  tail -n 40 "$work/property.log"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}"
  exit 1
fi
rm -rf "$work"
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without a finding;" \
  "the expansion property held"
