// Shared pieces of the interop tests: the skip rule, the built program, a
// work directory with plans, a server on a free port, waiting, and the
// verdict.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const here = path.dirname(new URL(import.meta.url).pathname);

// Exits 77 (skipped) unless `npm ci` installed the packages in this folder,
// and 1 unless FQ_BIN names the built program; returns its path.
export function setUp(packages) {
  for (const pkg of packages) {
    if (!fs.existsSync(path.join(here, "node_modules", pkg))) {
      console.log(`skipped: ${pkg} is not in ${here}/node_modules; run npm ci there first`);
      process.exit(77);
    }
  }
  const bin = process.env.FQ_BIN;
  if (!bin || !fs.existsSync(bin)) {
    console.error(`FQ_BIN does not name the built program: ${bin}`);
    process.exit(1);
  }
  return bin;
}

// A work directory with hello.yaml and a plan directory holding greet.yaml;
// files maps further paths below it (or these two) to their content.
export function makeWork(prefix, files = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const plans = path.join(work, "plans");
  fs.mkdirSync(plans);
  const all = {
    "hello.yaml": `name: hello
steps:
  - id: greet
    run: echo hi
`,
    "plans/greet.yaml": `name: greet
description: Greets someone
inputs:
  who:
    required: true
steps:
  - id: say
    run: echo "hello \${{inputs.who}}"
`,
    ...files,
  };
  for (const [name, content] of Object.entries(all)) {
    fs.writeFileSync(path.join(work, name), content);
  }
  return { work, plans };
}

// A port that was free a moment ago: the server cannot report the one it
// picks for port 0, so the test picks it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until check passes; fails after ten seconds.
export async function eventually(what, check) {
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

export async function health(base) {
  const response = await fetch(`${base}/health`);
  return response.json();
}

// Starts `mcp --transport sse` in work, with the plan directory when one is
// given, and waits until it answers; the returned object has the base URL,
// the log so far, and stop().
export async function startHttpServer(bin, work, plans) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const args = ["mcp", "--transport", "sse", "--port", String(port)];
  if (plans !== undefined) {
    args.push("--plans", plans);
  }
  const child = spawn(bin, args, {
    cwd: work,
    stdio: ["ignore", "inherit", "pipe"],
  });
  const server = { base, log: "", stop: () => child.kill("SIGTERM") };
  child.stderr.on("data", (chunk) => {
    server.log += chunk;
  });
  await eventually("the server to listen", async () => (await health(base)).status === "ok");
  return server;
}

// The text of a tool result's one content item. omitted is how the client
// shows an isError flag the server left out: the MCP SDK leaves it
// undefined, the AI SDK fills in false.
export function textOf(result, omitted = undefined) {
  if (result.isError !== omitted) {
    throw new Error(`tool result marked as an error: ${JSON.stringify(result)}`);
  }
  if (result.content.length !== 1 || result.content[0].type !== "text") {
    throw new Error(`not one text item: ${JSON.stringify(result)}`);
  }
  return result.content[0].text;
}

// plan.validate and plan.run answer for hello.yaml as they should; the run's
// result. omitted is as for textOf.
export async function checkHello(client, omitted = undefined) {
  const valid = await client.callTool({ name: "plan.validate", arguments: { file: "hello.yaml" } });
  assert.equal(textOf(valid, omitted), "Plan is valid.");
  const run = JSON.parse(textOf(await client.callTool({
    name: "plan.run", arguments: { file: "hello.yaml" },
  }), omitted));
  assert.equal(run.success, true);
  assert.equal(run.steps[0].stdout_ref, "hi\n");
  return run;
}

export const builtinNames = ["plan.validate", "plan.explain", "plan.dry_run", "plan.run", "plan.schema"];

// Runs the checks and exits: 0 when they pass, 1 when not, with what the
// client reported through its error callback and the server's log, if any.
// Either way the client closes, the server stops and the work directory goes.
export async function runChecks(label, { work, reported, checks, client, server = () => undefined }) {
  let failed = false;
  try {
    await checks();
    console.log(`${label}: all checks passed, no error reported`);
  } catch (err) {
    failed = true;
    console.error(`${label}: FAILED:`, err);
    for (const r of reported) {
      console.error("client reported:", String(r));
    }
    if (server() !== undefined) {
      console.error("server log:\n" + server().log);
    }
  } finally {
    await client()?.close();
    server()?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
