// The keeper of an installed copy: the program starts its children only under the keeper
// beside it. One whose keeper is missing says so and starts none (whatever lies at the build's
// path on this machine); one whose keeper can't run names that file.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { SOURCE_DIR, session_for } from "./lib/harness.mjs";

function run(file, args, timeout = 120000) {
  return new Promise((done, fail) => {
    execFile(file, args, { timeout, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`${file} ${args.join(" ")}: ${stderr || error.message}`));
      else done(stdout);
    });
  });
}

const cases = [
  { name: "missing", change: (file) => rm(file), said: (file) => `the program's file ${file} is missing; reinstall Mirl` },
  { name: "not runnable", change: (file) => chmod(file, 0o644), said: (file) => `can't run ${file}: Permission denied` },
];

for (const c of cases) {
  test(`an installed copy whose keeper is ${c.name} says so when it starts lending, and starts no agent`, async (t) => {
    const session = session_for(t);
    const profile = await session.profile();
    // The install rules, with the probe build as the installed program so the test can drive it.
    const prefix = path.join(profile.root, "prefix");
    const folder = path.join(prefix, "lib/mirl-desktop");
    const probe = process.env.MIRL_PROGRAM;
    await run("cmake", ["--install", path.dirname(probe), "--prefix", prefix, "--strip"]);
    await run("strip", ["-o", path.join(folder, "mirl_desktop"), probe]);
    const keeper = path.join(folder, "mirl_keeper");
    await c.change(keeper);

    // Paired, so the program starts lending as it starts.
    const fixture = await session.fixture();
    const agent_file = path.join(profile.env.HOME, ".mirl", "agent.json");
    await mkdir(path.dirname(agent_file), { recursive: true });
    await writeFile(agent_file, JSON.stringify({ server: fixture.origin, token: "t1", deviceId: "d1", folders: [] }));
    const report = path.join(profile.root, "agent-report.json");
    const program = await session.program(profile, {
      file: path.join(prefix, "bin/mirl_desktop"),
      env: {
        MIRL_SERVER: fixture.host,
        BUN_PATH: process.env.MIRL_BUN,
        MIRL_AGENT_ENTRY: path.join(SOURCE_DIR, "tests/fixtures/agent/index.ts"),
        MIRL_AGENT_REPORT: report,
      },
    });
    await program.wait_for_line(`[mirl] lending: Couldn't start lending: ${c.said(keeper)}`, 30000).catch((error) => {
      throw new Error(`${error.message}:\n${program.tail()}`);
    });
    await assert.rejects(readFile(report), "no agent ran");
    assert.ok(program.alive(), "the program goes on");
  });
}
