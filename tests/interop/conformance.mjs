// Runs the MCP conformance suite's server scenarios against /mcp of the
// built program. Exits 0 when every check passes, 1 otherwise, 77 (skipped)
// when the suite is not installed.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { here, makeWork, setUp, startHttpServer } from "./lib.mjs";

const bin = setUp(["@modelcontextprotocol/conformance"]);
const cli = path.join(here, "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js");
const scenarios = ["server-initialize", "ping", "tools-list", "dns-rebinding-protection"];

const { work, plans } = makeWork("fq-conformance-");
// The suite may leave result files in its working directory.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "fq-conformance-out-"));
let server;
let failed = false;
try {
  server = await startHttpServer(bin, work, plans);
  for (const scenario of scenarios) {
    const run = spawnSync(process.execPath,
      [cli, "server", "--url", `${server.base}/mcp`, "--scenario", scenario],
      { cwd: scratch, encoding: "utf8", timeout: 60000 });
    const out = `${run.stdout}${run.stderr}`;
    const passed = run.status === 0 && /\b0 failed, 0 warnings/.test(out);
    console.log(`conformance ${scenario}: ${passed ? "passed" : "FAILED"}`);
    if (!passed) {
      failed = true;
      console.error(out);
    }
  }
} catch (err) {
  failed = true;
  console.error("conformance: FAILED:", err);
} finally {
  if (failed && server) {
    console.error("server log:\n" + server.log);
  }
  server?.stop();
  fs.rmSync(work, { recursive: true, force: true });
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
