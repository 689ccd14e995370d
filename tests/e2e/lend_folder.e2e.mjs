// Lending a folder as a user does it: the web app's `lend` action pairs this computer with the
// fixture server, the real folder dialog is answered with the keyboard (the path typed, then
// Enter), and the fixture agent runs with the folder lent. With the lend page built in, the same
// through the lend window: "Pair as me", a folder through the dialog, the summary going from
// "Connecting…" to "Lending 1 folder", and "Lending is off" once the agent is killed.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { SOURCE_DIR, Session, page_at, wait_until, x_windows } from "./lib/harness.mjs";

const AGENT_ENTRY = path.join(SOURCE_DIR, "tests/fixtures/agent/index.ts");
const LEND_PAGE = "mirl://app/lend.html";
const has_lend_page = existsSync(path.join(SOURCE_DIR, "ui/lend.html")) &&
  existsSync(path.join(SOURCE_DIR, "tests/e2e/lib/tray.mjs"));

function xdotool(...args) {
  return new Promise((done, fail) => {
    execFile("xdotool", args.map(String), { timeout: 10000 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`xdotool ${args.join(" ")} failed: ${stderr}`));
      else done(stdout);
    });
  });
}

// A picture of the whole screen among the artifacts (the dialog is no page).
function x_shot(session, name) {
  return new Promise((done) => {
    execFile(process.env.MIRL_X_SHOT, [path.join(session.artifacts, `${name}.png`)], { timeout: 10000 }, () => done());
  });
}

// Answers the folder dialog with that title as a user would: the path typed, then Enter.
async function choose_folder(session, title, folder) {
  const [id] = await wait_until(`the dialog "${title}"`, async () => {
    const found = await x_windows(title);
    return found.length ? found : null;
  }, { timeout: 20000 });
  await xdotool("windowfocus", "--sync", id);
  await xdotool("type", "--delay", 15, folder);
  await x_shot(session, "folder-dialog");
  await xdotool("key", "Return");
  await wait_until("the dialog closed", async () => (await x_windows(title)).length === 0);
}

const read_json = async (file) => JSON.parse(await readFile(file, "utf8"));

async function start(t, agent_env = {}) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const fixture = await session.fixture();
  const profile = await session.profile();
  const report = path.join(profile.root, "agent-report.json");
  const program = await session.program(profile, {
    env: {
      MIRL_SERVER: fixture.host,
      BUN_PATH: process.env.MIRL_BUN,
      MIRL_AGENT_ENTRY: AGENT_ENTRY,
      MIRL_AGENT_REPORT: report,
      ...agent_env,
    },
  });
  const browser = await session.connect(program);
  const main = await page_at(browser, `${fixture.origin}/`);
  await main.goto(`${fixture.origin}/signin`, { timeout: 15000 });
  // ASCII only: xdotool types other letters through a keyboard remapping that can drop them.
  const folder = path.join(profile.env.HOME, "Projects", "my site");
  await mkdir(folder, { recursive: true });
  const agent_file = path.join(profile.env.HOME, ".mirl", "agent.json");
  return { session, fixture, profile, program, browser, main, folder, report, agent_file };
}

test("the web app's lend action pairs, asks for a folder and lends it", async (t) => {
  const { session, fixture, main, folder, report, agent_file } = await start(t);
  await main.evaluate(() => {
    window.addEventListener("mirl-desktop-lent", (event) => (window.__lent = event.detail));
  });
  await main.evaluate(() => (window.location.href = "mirl-desktop://lend"));

  await choose_folder(session, "Choose a folder for this project", folder);
  const lent = await wait_until("the page told", () => main.evaluate(() => window.__lent ?? null));
  assert.deepEqual(lent, { deviceId: "device-1", path: folder });

  const file = await read_json(agent_file);
  assert.equal(file.server, fixture.origin);
  assert.match(file.token, /^agent-/);
  assert.equal(file.deviceId, "device-1");
  assert.deepEqual(file.folders, [{ path: folder, canChange: true }]);
  // The agent runs, started by Bun, and found the folder in agent.json.
  const seen = await wait_until("the agent's report", async () => {
    try {
      const r = await read_json(report);
      return JSON.parse(r.agentJson).folders.length === 1 ? r : null;
    } catch {
      return null;
    }
  });
  assert.deepEqual(seen.argv, [AGENT_ENTRY, "run"]);
  const posts = (await fixture.requests()).filter((r) => r.method === "POST").map((r) => r.path);
  assert.deepEqual(posts, ["/api/devices", "/api/agent/pair"]);
});

test("the lend window pairs and lends a folder; the summary follows the agent", { skip: !has_lend_page }, async (t) => {
  const { start_trayer, tray_choose } = await import("./lib/tray.mjs");
  // The agent connects a little after it starts, so "Connecting…" is there to be seen.
  const { session, fixture, program, browser, folder, report, agent_file } = await start(t, {
    MIRL_AGENT_SCRIPT: JSON.stringify([
      { out: "Agent starting" }, { sleep_ms: 1500 }, { out: "Connected to {server}" }, { hang: true },
    ]),
  });
  await start_trayer(session);
  await tray_choose(program, "Lend this computer…");
  const page = await page_at(browser, LEND_PAGE);
  const summary = page.locator("#summary");
  await page.locator("#pair-me").click({ timeout: 15000 });
  await wait_until("paired", async () => (await summary.textContent()) === "Connected, nothing lent", { timeout: 30000 });

  await page.locator("#lend-read").click({ timeout: 5000 });
  await choose_folder(session, "Choose a folder to lend to Mirl", folder);
  await wait_until("connecting", async () => (await summary.textContent()) === "Connecting\u2026", { timeout: 30000, interval: 50 });
  await wait_until("lending", async () => (await summary.textContent()) === "Lending 1 folder", { timeout: 30000 });
  assert.deepEqual((await read_json(agent_file)).folders, [{ path: folder, canChange: false }]);
  assert.equal((await read_json(agent_file)).server, fixture.origin);

  // Killed from outside: the watcher notices and the page shows lending as off.
  process.kill((await read_json(report)).pid, "SIGKILL");
  await wait_until("stopped", async () => (await summary.textContent()) === "Lending is off", { timeout: 30000 });
  assert.ok(program.alive());
});
