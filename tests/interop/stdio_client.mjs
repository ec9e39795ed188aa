// Drives `$FQ_BIN mcp --plans <dir>` with the SDK's own client over stdio and
// checks every answer. Exits 0 when all match, 1 on a mismatch, 77 (skipped)
// when the client library is not installed (npm ci in this folder).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { builtinNames, checkHello, makeWork, runChecks, setUp, textOf } from "./lib.mjs";

const bin = setUp(["@modelcontextprotocol/sdk"]);
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
const { McpError } = await import("@modelcontextprotocol/sdk/types.js");

const { work, plans } = makeWork("fq-interop-", {
  "needs.yaml": `name: needs
inputs:
  env:
    required: true
steps:
  - id: show
    run: echo "\${{inputs.env}}"
`,
  "plans/greet.yaml": `name: greet
description: Greets someone
inputs:
  who:
    required: true
    description: Whom to greet
  punctuation:
    default: "!"
steps:
  - id: say
    run: echo "hello \${{inputs.who}}\${{inputs.punctuation}}"
`,
});

// Whatever the client reports through its error callback is a failure: a
// stray answer to a notification, for instance, shows up here.
const reported = [];

async function check(client) {
  assert.deepEqual(client.getServerVersion(), { name: "farrowquill", version: "0.2.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [...builtinNames, "greet"]);
  assert.deepEqual(tools[5], {
    name: "greet",
    description: "Greets someone",
    inputSchema: {
      type: "object",
      properties: {
        punctuation: { type: "string", default: "!" },
        who: { type: "string", description: "Whom to greet" },
      },
      required: ["who"],
    },
  });

  const invalid = await client.callTool({ name: "plan.validate", arguments: { file: "needs.yaml" } });
  assert.equal(textOf(invalid), 'Validation failed: [VALIDATION_ERROR] missing required input "env"');

  const run = await checkHello(client);
  assert.equal(run.steps[0].status, "success");
  assert.ok(fs.existsSync(path.join(work, ".farrowquill", "runs", run.run_id, "result.json")));

  const greeted = JSON.parse(textOf(await client.callTool({
    name: "greet", arguments: { who: "interop" },
  })));
  assert.equal(greeted.steps[0].stdout_ref, "hello interop!\n");

  const schema = textOf(await client.callTool({ name: "plan.schema", arguments: {} }));
  assert.equal(schema.length, 665);
  assert.ok(schema.includes("    <name>:\n"));

  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, -32602);
    assert.match(err.message, /Unknown tool: nope/);
    return true;
  });
}

const transport = new StdioClientTransport({
  command: bin,
  args: ["mcp", "--plans", plans],
  cwd: work,
  stderr: "inherit",
});
const client = new Client({ name: "farrowquill-interop", version: "1.0.0" });
client.onerror = (err) => reported.push(err);

await runChecks("interop", {
  work,
  reported,
  checks: async () => {
    await client.connect(transport);
    await check(client);
    // Nothing reported.
    assert.deepEqual(reported.map(String), []);
  },
  client: () => client,
});
