// Drives `$FQ_BIN mcp --transport sse` at /mcp with the official SDK's
// Streamable HTTP client: negotiation, annotated tools, calls, and no error
// through the error callback. Exits 0 when all match, 1 on a mismatch, 77
// (skipped) when the client library is not installed.
import assert from "node:assert/strict";

import { builtinNames, checkHello, health, makeWork, runChecks, setUp, startHttpServer, textOf } from "./lib.mjs";

const bin = setUp(["@modelcontextprotocol/sdk"]);
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } =
  await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
const { McpError } = await import("@modelcontextprotocol/sdk/types.js");

const readOnly = { readOnlyHint: true, openWorldHint: false };

async function check(client, transport, base) {
  assert.deepEqual(client.getServerVersion(), { name: "farrowquill", version: "0.2.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  // The client asks for its newest revision, which the server speaks.
  assert.equal(transport.protocolVersion, "2025-11-25");
  assert.equal(transport.sessionId, undefined);
  assert.deepEqual(await client.ping(), {});

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [...builtinNames, "greet"]);
  assert.deepEqual(tools.map((t) => t.title),
    ["Validate plan", "Explain plan", "Dry-run plan", "Run plan", "Plan format", "greet"]);
  assert.deepEqual(tools.map((t) => t.annotations), [
    readOnly, readOnly, readOnly,
    { readOnlyHint: false, destructiveHint: true, openWorldHint: true },
    readOnly,
    { readOnlyHint: false, destructiveHint: false, openWorldHint: true },
  ]);

  await checkHello(client);
  const greeted = JSON.parse(textOf(await client.callTool({
    name: "greet", arguments: { who: "streamable" },
  })));
  assert.equal(greeted.steps[0].stdout_ref, "hello streamable\n");

  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, -32602);
    return true;
  });
  // The transport keeps no stream open.
  assert.deepEqual(await health(base), { connectedAgents: 0, status: "ok" });
}

const { work, plans } = makeWork("fq-streamable-interop-");
const reported = [];
let server;
let client;
await runChecks("interop", {
  work,
  reported,
  checks: async () => {
    server = await startHttpServer(bin, work, plans);
    const transport = new StreamableHTTPClientTransport(new URL(`${server.base}/mcp`));
    client = new Client({ name: "farrowquill-streamable-interop", version: "1.0.0" });
    client.onerror = (err) => reported.push(err);
    await client.connect(transport);
    await check(client, transport, server.base);
    await client.close();
    assert.deepEqual(reported.map(String), []);
  },
  client: () => client,
  server: () => server,
});
