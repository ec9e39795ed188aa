# Sourced by run.sh: the tool server beside the minimal server built on the
# official TypeScript SDK, with the shared load drivers (needs the anchors of
# the shared bench kit: setup-anchors.sh).
kit=${BENCH_KIT:-$here/../../shared/bench-kit}
anchors=${ANCHORS:-/tmp/anchors}
if [ ! -x "$kit/mcp_stdio_load.py" ] || [ ! -d "$anchors/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "mcp: skipped (needs $kit and its anchors: $kit/setup-anchors.sh)"
  return 0
fi
export NODE_PATH=$anchors/node_modules
sdk=(node "$kit/sdk-anchor/server.cjs")
field() { python3 -c 'import json,sys
d=json.load(open(sys.argv[1]))["summary"]
for k in sys.argv[2].split("."): d=d[k]
print(d)' "$@"; }
stdio() { # stdio NAME ARGS... -- CMD...: one load, results in NAME.json
  local name=$1; shift
  "$kit/mcp_stdio_load.py" --json "$name.json" "$@" > /dev/null
}

for m in ping tools/list; do
  tag=${m//\//-}
  stdio "fq-$tag" --method "$m" -n 20000 --runs 3 -- "$bin" mcp
  stdio "sdk-$tag" --method "$m" -n 20000 --runs 3 -- "${sdk[@]}"
  a=$(field "fq-$tag.json" req_per_s_median); b=$(field "sdk-$tag.json" req_per_s_median)
  row "mcp stdio $m, pipelined (req/s)" "$a" "SDK server (req/s)" "$b" "$(ratio "$a" "$b")" ">= 10"
done
stdio fq-call --method tools/call --tool plan.schema -n 20000 --runs 3 -- "$bin" mcp
stdio sdk-call --method tools/call --tool ping -n 20000 --runs 3 -- "${sdk[@]}"
a=$(field fq-call.json req_per_s_median); b=$(field sdk-call.json req_per_s_median)
row "mcp stdio tools/call, pipelined (req/s)" "$a" "SDK server, its ping tool" "$b" "$(ratio "$a" "$b")" "-"
stdio fq-lock --mode lockstep --method ping -n 5000 --runs 3 -- "$bin" mcp
stdio sdk-lock --mode lockstep --method ping -n 5000 --runs 3 -- "${sdk[@]}"
a=$(field fq-lock.json req_per_s_median); b=$(field sdk-lock.json req_per_s_median)
row "mcp stdio ping, lock-step (req/s)" "$a" "SDK server (req/s)" "$b" "$(ratio "$a" "$b")" "-"
stdio fq-100k --method ping -n 100000 --runs 1 -- "$bin" mcp
stdio sdk-100k --method ping -n 100000 --runs 1 -- "${sdk[@]}"
a=$(field fq-100k.json peak_hwm_kb_median); b=$(field sdk-100k.json peak_hwm_kb_median)
row "mcp stdio peak RSS over 100,000 pings (KB)" "$a" "SDK server (KB)" "$b" "$(ratio "$a" "$b")" "<= 0.1"

sse() { # sse NAME PORT CMD...: three runs of each variant in $variants, one server
  local name=$1 port=$2; shift 2
  "$kit/mcp_sse_load.py" --port "$port" --variants "$variants" --runs 3 --duration 5 \
    --connections 16 --threads 2 --json "$name.json" --server-log "$work/$name.log" -- "$@" > /dev/null
}
runs() { # runs VARIANT KEY FILE...: the median of KEY over every run of VARIANT
  python3 -c 'import json,statistics,sys
v=[r[sys.argv[2]] for f in sys.argv[3:] for r in json.load(open(f))["runs"]
   if r["variant"] == sys.argv[1] and r.get(sys.argv[2]) is not None]
print(statistics.median(v))' "$@"
}
# The two servers take turns: the SDK server's rate moves with the machine's
# load far more than ours, so back-to-back blocks would compare two machines.
variants=stream,nostream
for r in 1 2; do
  sse "fq-sse$r" 19100 "$bin" mcp --transport sse --port 19100
  sse "sdk-sse$r" 19101 "${sdk[@]}" --sse --port 19101
done
# The floor comparison runs without a stream at all: the drainer of an earlier
# open-stream run can still be parsing its backlog when a no-stream run begins.
cc -O2 -o conn_floor "$here/c/conn_floor.c" -lpthread
variants=nostream sse floor-sse 19102 ./conn_floor 19102
variants=nostream sse fq-alone 19100 "$bin" mcp --transport sse --port 19100
a=$(runs stream req_per_s fq-sse?.json); b=$(runs stream req_per_s sdk-sse?.json)
row "mcp sse POST ping c16, open stream (req/s)" "$a" "SDK server (req/s)" "$b" "$(ratio "$a" "$b")" ">= 5"
a=$(runs stream lat_p99_ms fq-sse?.json); b=$(runs stream lat_p99_ms sdk-sse?.json)
row "mcp sse p99 latency, open stream (ms)" "$a" "SDK server (ms)" "$b" "$(ratio "$a" "$b")" "< 1"
a=$(runs nostream req_per_s fq-sse?.json); b=$(runs nostream req_per_s sdk-sse?.json)
row "mcp sse POST ping c16, no stream (req/s)" "$a" "SDK server: 400 rejections/s" "$b" "$(ratio "$a" "$b")" ">= 5"
a=$(runs nostream req_per_s fq-alone.json); b=$(runs nostream req_per_s floor-sse.json)
row "mcp sse POST ping c16, no stream, alone (req/s)" "$a" "C thread-per-connection floor" "$b" "$(ratio "$a" "$b")" "-"
# Server, wrk and the load driver share the two cores: their CPU per POST says
# how much of each request's cost is the server's.
"$here/sse_cpu.py" --kit "$kit" --port 19100 --variant stream -- "$bin" mcp --transport sse --port 19100 > fq-cpu.json
a=$(python3 -c 'import json; print(json.load(open("fq-cpu.json"))["server_us"])')
b=$(python3 -c 'import json; d=json.load(open("fq-cpu.json")); print(d["wrk_us"] + d["driver_us"])')
row "mcp sse CPU per POST, open stream (us)" "$a" "wrk + load driver (us)" "$b" "$(ratio "$a" "$b")" "-"
"$here/sse_streams.py" --port 19100 -- "$bin" mcp --transport sse --port 19100 > fq-streams.json
"$here/sse_streams.py" --port 19101 -- "${sdk[@]}" --sse --port 19101 > sdk-streams.json
a=$(python3 -c 'import json; print(json.load(open("fq-streams.json"))["rss_kb_with_streams"])')
b=$(python3 -c 'import json; print(json.load(open("sdk-streams.json"))["rss_kb_with_streams"])')
row "mcp sse RSS with 100 open streams (KB)" "$a" "SDK server (KB)" "$b" "$(ratio "$a" "$b")" "-"
