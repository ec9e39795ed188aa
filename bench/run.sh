#!/usr/bin/env bash
# Benchmarks of farrowquill, each beside its floor measured in the same run.
#   bench/run.sh [path/to/farrowquill]     (ROUNDS=30 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(readlink -f "${1:-$here/../build/farrowquill}")
rounds=${ROUNDS:-30}
work=$(mktemp -d /tmp/fq-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

cc -O2 -o hello "$here/c/hello.c"
cc -O2 -o spawnloop "$here/c/spawnloop.c"
plan() { # plan N: a plan of N `true` shell steps
  { echo "name: bench$1"; echo "steps:"
    for i in $(seq 1 "$1"); do printf '  - id: s%d\n    run: "true"\n' "$i"; done; } > "plan$1.yaml"
}
for n in 1 100 10000 20000; do plan "$n"; done
# Two steps, an input and a step output: the references are found and checked.
cat > refs.yaml <<'EOF_PLAN'
name: benchrefs
inputs:
  who:
    default: world
steps:
  - id: greet
    run: echo "hello ${{inputs.who}}"
    outputs:
      text: stdout
  - id: show
    run: echo "${{steps.greet.outputs.text}}"
EOF_PLAN
median() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]]["median_ms"])' "$@"; }
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$@"; }
rows=()
row() { rows+=("$(printf '%-44s %10.2f %-30s %10.2f %7s %s' "$@")"); }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Start-up: validate of a one-step plan, and of a plan with references,
# against a C hello-world.
"$here/timer.py" --rounds "$rounds" --warmup 3 -n hello ./hello -n validate "$bin validate plan1.yaml" \
  -n refs "$bin validate refs.yaml" -n help "$bin --help" > startup.json
h=$(median startup.json hello); v=$(median startup.json validate); r=$(median startup.json refs)
row "start-up: validate, 1-step plan (ms)" "$v" "C hello-world (ms)" "$h" "$(ratio "$v" "$h")" "<= 1.3"
row "start-up: validate, plan with references (ms)" "$r" "C hello-world (ms)" "$h" "$(ratio "$r" "$h")" "<= 1.3"

# Per step: run of 100 `true` steps against 100 posix_spawn of sh -c true from C.
"$here/timer.py" --rounds "$rounds" --warmup 2 --prepare 'rm -rf .farrowquill' \
  -n c1 "./spawnloop 1" -n c100 "./spawnloop 100" \
  -n fq1 "$bin run plan1.yaml" -n fq100 "$bin run plan100.yaml" > steps.json
c_step=$(python3 -c "print((float('$(median steps.json c100)') - float('$(median steps.json c1)')) / 99)")
fq_step=$(python3 -c "print((float('$(median steps.json fq100)') - float('$(median steps.json fq1)')) / 99)")
row "per step: run of 100 true steps (ms)" "$fq_step" "C posix_spawn sh -c true (ms)" "$c_step" "$(ratio "$fq_step" "$c_step")" "<= 1.1"

# Load and validate: 10,000 and 20,000 steps; linear cost gives a ratio near 2.
"$here/timer.py" --rounds 10 --warmup 1 -n v10k "$bin validate plan10000.yaml" \
  -n v20k "$bin validate plan20000.yaml" > load.json
a=$(median load.json v10k); b=$(median load.json v20k)
row "validate 20,000 steps (ms)" "$b" "validate 10,000 steps (ms)" "$a" "$(ratio "$b" "$a")" "~ 2 (linear)"

# Memory per HTTP response body: an endless body is cut off at the 16 MiB limit.
"$here/http_body.py" "$bin" 5 > body.json
body() { python3 -c 'import json,sys; print(json.load(open("body.json"))[sys.argv[1]])' "$1"; }
e=$(body endless); l=$(body 16MiB); s=$(body 1KiB)
row "peak RSS, run with endless HTTP body (KB)" "$e" "body of 16 MiB, the limit (KB)" "$l" "$(ratio "$e" "$l")" "<= 1"
row "peak RSS, run with 16 MiB HTTP body (KB)" "$l" "body of 1 KiB (KB)" "$s" "$(ratio "$l" "$s")" "-"

# SSE: peak memory of one POST (1 and 60 MiB bodies, answered also on a stream)
# as a multiple of its body plus its response; the worst of the four.
"$here/sse_memory.py" --port 19103 --sizes 1,60 --stream -- "$bin" mcp --transport sse --port 19103 > memory.json
m=$(python3 -c 'import json; print(json.load(open("memory.json"))["worst_ratio"])')
row "mcp sse peak memory per POST (x body+resp)" "$m" "body + response (x)" 1 "$m" "<= 3"

# Streamable HTTP at /mcp beside the SSE transport's /message, one server,
# taking turns: the server's CPU per keep-alive POST ping.
cc -O2 -o post_loop "$here/c/post_loop.c" -lpthread
"$here/mcp_http_cpu.py" --client ./post_loop --port 19103 -- "$bin" mcp --transport sse --port 19103 > http-cpu.json
a=$(python3 -c 'import json; print(json.load(open("http-cpu.json"))["mcp_us"])')
b=$(python3 -c 'import json; print(json.load(open("http-cpu.json"))["message_us"])')
row "mcp POST ping on /mcp, server CPU (us)" "$a" "POST ping on /message (us)" "$b" "$(ratio "$a" "$b")" "<= 1"

source "$here/mcp.sh"

# Step output memory: peak RSS of a run whose one step prints 64 and 256 MiB.
echo
"$here/step_memory.py" "$bin" 64 256

# Each scanner of callers' texts on adversarial inputs of 1 and 2 MiB; linear
# time gives a ratio near 2 (bench/scan_bench.cpp, built with the program).
echo
"$(dirname "$bin")/bench/scan_bench"

printf '\n%-44s %10s %-30s %10s %7s %s\n' "benchmark" "farrowquill" "floor" "floor" "ratio" "target"
printf '%s\n' "${rows[@]}"
