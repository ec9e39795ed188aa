// Drives `$FQ_BIN mcp --transport sse` with the SDK's own SSE client: connect,
// initialize, list tools, call tools, and watch the stream count and the log.
// Exits 0 when all match, 1 on a mismatch, 77 (skipped) when the client
// library is not installed (npm ci in this folder).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
if (!fs.existsSync(path.join(here, "node_modules", "@modelcontextprotocol", "sdk"))) {
  console.log(`skipped: no node_modules in ${here}; run npm ci there first`);
  process.exit(77);
}
const bin = process.env.FQ_BIN;
if (!bin || !fs.existsSync(bin)) {
  console.error(`FQ_BIN does not name the built program: ${bin}`);
  process.exit(1);
}

const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { SSEClientTransport } = await import("@modelcontextprotocol/sdk/client/sse.js");

// A port that was free a moment ago: the server cannot report the one it
// picks for port 0, so the test picks it.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function health(base) {
  const response = await fetch(`${base}/health`);
  return response.json();
}

// Polls until check passes; fails after ten seconds.
async function eventually(what, check) {
  for (let i = 0; i < 200; i++) {
    try {
      if (await check()) {
        return;
      }
    } catch {
      // not up yet
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "fq-sse-interop-"));
fs.writeFileSync(path.join(work, "hello.yaml"), `name: hello
steps:
  - id: greet
    run: echo hi
`);

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const server = spawn(bin, ["mcp", "--transport", "sse", "--port", String(port)], {
  cwd: work,
  stdio: ["ignore", "inherit", "pipe"],
});
let log = "";
server.stderr.on("data", (chunk) => {
  log += chunk;
});

// Whatever the client reports through its error callback is a failure: a
// stray answer to a notification, for instance, shows up here.
const reported = [];

function textOf(result) {
  assert.equal(result.isError, undefined);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

async function check(client) {
  assert.deepEqual(client.getServerVersion(), { name: "farrowquill", version: "0.2.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(await health(base), { connectedAgents: 1, status: "ok" });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
    ["plan.validate", "plan.explain", "plan.dry_run", "plan.run", "plan.schema"]);

  const valid = await client.callTool({ name: "plan.validate", arguments: { file: "hello.yaml" } });
  assert.equal(textOf(valid), "Plan is valid.");
  const run = JSON.parse(textOf(await client.callTool({
    name: "plan.run", arguments: { file: "hello.yaml" },
  })));
  assert.equal(run.success, true);
  assert.equal(run.steps[0].stdout_ref, "hi\n");
  const schema = textOf(await client.callTool({ name: "plan.schema", arguments: {} }));
  assert.equal(schema.length, 665);
}

let failed = false;
const client = new Client({ name: "farrowquill-sse-interop", version: "1.0.0" });
client.onerror = (err) => reported.push(err);
try {
  await eventually("the server to listen", async () => (await health(base)).status === "ok");
  await client.connect(new SSEClientTransport(new URL(`${base}/sse`)));
  await check(client);
  // Nothing reported. (Closing aborts the client's own requests, which
  // it reports too: counted before.)
  assert.deepEqual(reported.map(String), []);
  await client.close();
  await eventually("the stream to be dropped",
    async () => (await health(base)).connectedAgents === 0);
  await eventually("the disconnect log line", () => log.includes("disconnected: client-1\n"));
  assert.match(log, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[FarrowQuill\] SSE server listening on 127\.0\.0\.1:\d+\n/);
  assert.match(log, /\n\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[FarrowQuill\] SSE client connected: client-1\n/);
  console.log("interop: all checks passed, no error reported");
} catch (err) {
  failed = true;
  console.error("interop: FAILED:", err);
  for (const r of reported) {
    console.error("client reported:", r.name, r.message.slice(0, 200));
  }
  console.error("server log:\n" + log);
} finally {
  await client.close();
  server.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
