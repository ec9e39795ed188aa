// Drives the built program with the AI SDK's MCP client, which has protocol
// code of its own, over the transport named by the argument: stdio, sse
// (the /sse URL) or http (Streamable HTTP at /mcp). Nothing may reach its
// error callback. Exits 0 when all match, 1 on a mismatch, 77 (skipped) when
// the client library is not installed.
import assert from "node:assert/strict";

import { builtinNames, checkHello, health, makeWork, runChecks, setUp, startHttpServer, textOf } from "./lib.mjs";

const bin = setUp(["@ai-sdk/mcp"]);
const kind = process.argv[2];
if (!["stdio", "sse", "http"].includes(kind)) {
  console.error(`usage: aisdk_client.mjs stdio|sse|http (got ${kind})`);
  process.exit(1);
}
const { createMCPClient } = await import("@ai-sdk/mcp");
const { StdioMCPTransport } = await import("@ai-sdk/mcp/mcp-stdio");

async function transportFor(work, plans) {
  if (kind === "stdio") {
    return { transport: new StdioMCPTransport({ command: bin, args: ["mcp", "--plans", plans], cwd: work }) };
  }
  const server = await startHttpServer(bin, work, plans);
  const url = `${server.base}/${kind === "sse" ? "sse" : "mcp"}`;
  return { server, transport: { type: kind, url } };
}

async function check(client, server) {
  assert.equal(client.serverInfo.name, "farrowquill");
  // /mcp negotiates; stdio and /sse always speak their one revision.
  assert.equal(client.initializeResult.protocolVersion, kind === "http" ? "2025-11-25" : "2024-11-05");
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [...builtinNames, "greet"]);
  const runTool = tools.find((t) => t.name === "plan.run");
  assert.deepEqual(runTool.annotations, kind === "http"
    ? { readOnlyHint: false, destructiveHint: true, openWorldHint: true }
    : undefined);

  await checkHello(client, false);
  const greeted = JSON.parse(textOf(await client.callTool({ name: "greet", arguments: { who: kind } }), false));
  assert.equal(greeted.steps[0].stdout_ref, `hello ${kind}\n`);

  // The tool set that the SDK hands a model runs the same tools.
  const toolSet = await client.tools();
  assert.deepEqual(Object.keys(toolSet).sort(), [...builtinNames, "greet"].sort());
  const viaSet = await toolSet["plan.validate"].execute({ file: "hello.yaml" },
    { toolCallId: "1", messages: [] });
  assert.equal(textOf(viaSet, false), "Plan is valid.");
  if (server) {
    assert.equal((await health(server.base)).connectedAgents, kind === "sse" ? 1 : 0);
  }
}

const { work, plans } = makeWork(`fq-aisdk-${kind}-`);
const reported = [];
let server;
let client;
await runChecks(`interop (${kind})`, {
  work,
  reported,
  checks: async () => {
    let transport;
    ({ server, transport } = await transportFor(work, plans));
    client = await createMCPClient({ transport, onUncaughtError: (err) => reported.push(err) });
    await check(client, server);
    await client.close();
    assert.deepEqual(reported.map(String), []);
  },
  client: () => client,
  server: () => server,
});
