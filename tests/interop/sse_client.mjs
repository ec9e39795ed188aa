// Drives `$FQ_BIN mcp --transport sse` with the SDK's own SSE client: connect,
// initialize, list tools, call tools, and watch the stream count and the log.
// Exits 0 when all match, 1 on a mismatch, 77 (skipped) when the client
// library is not installed (npm ci in this folder).
import assert from "node:assert/strict";

import {
  builtinNames, checkHello, eventually, health, makeWork, runChecks, setUp, startHttpServer, textOf,
} from "./lib.mjs";

const bin = setUp(["@modelcontextprotocol/sdk"]);
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { SSEClientTransport } = await import("@modelcontextprotocol/sdk/client/sse.js");

// Started without --plans: the tools are the built-in ones alone.
const { work } = makeWork("fq-sse-interop-");

// Whatever the client reports through its error callback is a failure: a
// stray answer to a notification, for instance, shows up here.
const reported = [];

async function check(client, base) {
  assert.deepEqual(client.getServerVersion(), { name: "farrowquill", version: "0.2.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(await health(base), { connectedAgents: 1, status: "ok" });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), builtinNames);

  await checkHello(client);
  const schema = textOf(await client.callTool({ name: "plan.schema", arguments: {} }));
  assert.equal(schema.length, 665);
}

const client = new Client({ name: "farrowquill-sse-interop", version: "1.0.0" });
client.onerror = (err) => reported.push(err);
let server;
await runChecks("interop", {
  work,
  reported,
  checks: async () => {
    server = await startHttpServer(bin, work);
    await client.connect(new SSEClientTransport(new URL(`${server.base}/sse`)));
    await check(client, server.base);
    // Nothing reported. (Closing aborts the client's own requests, which
    // it reports too: counted before.)
    assert.deepEqual(reported.map(String), []);
    await client.close();
    await eventually("the stream to be dropped",
      async () => (await health(server.base)).connectedAgents === 0);
    await eventually("the disconnect log line", () => /disconnected: client-[0-9a-f]{32}\n/.test(server.log));
    assert.match(server.log, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[FarrowQuill\] SSE server listening on 127\.0\.0\.1:\d+\n/);
    assert.match(server.log, /\n\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[FarrowQuill\] SSE client connected: client-[0-9a-f]{32}\n/);
  },
  client: () => client,
  server: () => server,
});
