// A lending agent that misbehaves, with the real program: one that floods its output (screen
// states and lines, the lend window open) leaves the program bounded in memory and answering
// its tray, Quit and SIGTERM; what an agent starts, in its process group or not, its parent
// alive or not, ends with it and with the program, and a descendant that kept the agent's
// pipes brings up no screen pill once the agent is gone.

import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { page_at, wait_until, x_windows } from "./lib/harness.mjs";
import { gone, start_lending as start } from "./lib/lend_agent.mjs";
import { tray_choose } from "./lib/tray.mjs";

const LEND_PAGE = "mirl://app/lend.html";
const PILL_TITLE = "Mirl is using your computer";
const WELCOME = "Welcome to Mirl";
const MIB = 1024 * 1024;
// Generous: the floods grew the program by hundreds of MiB within seconds.
const GROWTH_CEILING = 300 * MIB;
const FLOOD_MS = 20000;
const EXIT_LIMIT = 60000;


// 0 once the process is gone or only waits to be reaped (no VmRSS then): the test's own check
// of the program's life then says what ended it.
function rss(pid) {
  return readFile(`/proc/${pid}/status`, "utf8").then(
    (text) => Number(text.match(/^VmRSS:\s+(\d+) kB$/m)?.[1] ?? 0) * 1024,
    () => 0,
  );
}


async function all_gone(pids) {
  for (const pid of pids) if (!(await gone(pid))) return false;
  return true;
}

// Kills what a failed test left, so it outlives no test.
function reap_after(t, pids) {
  t.after(() => {
    for (const pid of pids()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
  });
}

async function flood(t, kind) {
  const go = (profile) => path.join(profile.root, "flood");
  const started = await start(t, (profile) => [
    { out: "Connected to {server}" },
    { wait_file: go(profile) },
    { flood: kind },
  ]);
  const { session, profile, program, agent } = started;
  reap_after(t, () => [agent]);
  const browser = await session.connect(program);
  await tray_choose(program, "Lend this computer…");
  const lend = await page_at(browser, LEND_PAGE);
  await lend.locator("#summary").waitFor({ state: "attached", timeout: 15000 });
  await wait_until("the agent connected", async () => (await lend.locator("#summary").textContent()) === "Lending the screen", { timeout: 30000 });
  await browser.close();

  const before = await rss(program.pid);
  await writeFile(go(profile), "");
  let most = before;
  const until = Date.now() + FLOOD_MS;
  while (Date.now() < until) {
    await new Promise((done) => setTimeout(done, 500));
    most = Math.max(most, await rss(program.pid));
    assert.ok(program.alive(), program.tail());
  }
  const growth = `${Math.round((most - before) / MIB)} MiB`;
  console.log(`# ${kind}: the program grew by ${growth} during the flood`);
  assert.ok(most - before < GROWTH_CEILING, `grew by ${growth} during the flood`);
  if (kind !== "screen") {
    // The lines were read as they came, not left in the pipe.
    const again = await session.connect(program);
    const page = await page_at(again, LEND_PAGE);
    const status = await page.evaluate(() => window.__SHELL__.invoke("agent_status"));
    const last = status.log.at(-1) ?? "";
    console.log(`# ${kind}: the log's last line is "${last}"`);
    assert.match(last, /^flood line \d+$/);
    assert.ok(Number(last.split(" ")[2]) > 10000, last);
    await again.close();
  }
  return { ...started, before };
}

test("an agent flooding screen states and lines, the lend window open: the tray and Quit still answer", async (t) => {
  const { program, agent } = await flood(t, "both");
  await tray_choose(program, "Server and sign-in…");
  await wait_until("the welcome window from the tray", async () => (await x_windows(WELCOME)).length === 1, { timeout: EXIT_LIMIT });
  await tray_choose(program, "Quit Mirl");
  await wait_until("the program's end after Quit", () => !program.alive(), { timeout: EXIT_LIMIT });
  assert.equal(program.child.exitCode, 0, program.tail());
  await wait_until("the agent's end", () => gone(agent), { timeout: 15000 });
});

for (const kind of ["screen", "lines"]) {
  test(`an agent flooding ${kind}: SIGTERM still ends the program`, async (t) => {
    const { program, agent } = await flood(t, kind);
    const ended = await program.stop("SIGTERM", EXIT_LIMIT);
    assert.ok(ended.ended_by_itself, `still running ${EXIT_LIMIT} ms after SIGTERM:\n${program.tail()}`);
    assert.equal(ended.code, 0, program.tail());
    await wait_until("the agent's end", () => gone(agent), { timeout: 15000 });
  });
}

// Leaves its own session, starts an orphan, writes both pids, and once the agent ($1) has
// ended speaks on the agent's pipes as the agent would.
const DETACHED = (pids) =>
  `echo $$ >> '${pids}'; (sleep 600 & echo $! >> '${pids}'); ` +
  `while kill -0 $1 2>/dev/null; do sleep 0.02; done; ` +
  `while :; do echo '@screen {"state":"watching"}'; sleep 0.02; done`;

async function with_descendants(t, ending) {
  const pids_file = (profile) => path.join(profile.root, "descendants");
  const started = await start(t, (profile) => [
    { out: "Connected to {server}" },
    { detached: DETACHED(pids_file(profile)) },
    ...ending,
  ]);
  const pids = await wait_until("the descendants' pids", async () => {
    const found = (await readFile(pids_file(started.profile), "utf8").catch(() => "")).split("\n").filter(Boolean).map(Number);
    return found.length === 2 ? found : undefined;
  }, { timeout: 30000 });
  const all = [started.agent, ...pids];
  reap_after(t, () => all);
  for (const pid of all) assert.equal(await gone(pid), false, `${pid} is not running`);
  return { ...started, all };
}

test("an agent that ends leaves nothing running, and what kept its pipes shows no screen pill", async (t) => {
  const { program, all } = await with_descendants(t, [{ sleep_ms: 1500 }, { exit: 0 }]);
  await wait_until("the agent and all it started gone", () => all_gone(all), { timeout: 15000 });
  const until = Date.now() + 3000;
  while (Date.now() < until) {
    assert.equal((await x_windows(PILL_TITLE)).length, 0, "a screen pill with no agent running");
    await new Promise((done) => setTimeout(done, 200));
  }
  assert.ok(program.alive(), program.tail());
});

for (const how of ["SIGTERM", "Quit", "SIGKILL"]) {
  test(`after ${how} nothing the agent started is left`, async (t) => {
    const { program, all } = await with_descendants(t, [{ hang: true }]);
    if (how === "Quit") {
      await tray_choose(program, "Quit Mirl");
      await wait_until("the program's end", () => !program.alive(), { timeout: EXIT_LIMIT });
    } else {
      // Only the program itself: what it started is not in its process group.
      program.child.kill(how);
      await wait_until("the program's end", () => !program.alive(), { timeout: EXIT_LIMIT });
    }
    if (how !== "SIGKILL") assert.equal(program.child.exitCode, 0, program.tail());
    await wait_until("the agent and all it started gone", () => all_gone(all), { timeout: 15000 });
  });
}
