// The real program lending the screen to the fixture agent, which runs the given steps.

import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { SOURCE_DIR, Session, wait_until } from "./harness.mjs";
import { start_trayer } from "./tray.mjs";

export const AGENT_ENTRY = path.join(SOURCE_DIR, "tests/fixtures/agent/index.ts");

// `script`: the agent's steps, or a function of the profile that gives them.
export async function start_lending(t, script) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  await start_trayer(session);
  const fixture = await session.fixture();
  const profile = await session.profile();
  const file = path.join(profile.env.HOME, ".mirl", "agent.json");
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, JSON.stringify({ server: fixture.origin, token: "t1", deviceId: "d1", screen: { on: true, bots: ["b1"] } }));
  const report = path.join(profile.root, "agent-report.json");
  const program = await session.program(profile, {
    env: {
      MIRL_SERVER: fixture.host,
      BUN_PATH: process.env.MIRL_BUN,
      MIRL_AGENT_ENTRY: AGENT_ENTRY,
      MIRL_AGENT_SCRIPT: JSON.stringify(typeof script === "function" ? script(profile) : script),
      MIRL_AGENT_REPORT: report,
    },
  });
  const agent = await wait_until("the agent's report", async () => {
    try {
      return JSON.parse(await readFile(report, "utf8")).pid;
    } catch {
      return undefined;
    }
  }, { timeout: 30000 });
  return { session, fixture, profile, program, agent };
}

// Gone: no process, or one only waiting to be reaped.
export async function gone(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "Z";
  } catch {
    return true;
  }
}
