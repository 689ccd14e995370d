// The lend window as a user drives it: opened from the tray, drawn unpaired and paired, in the
// light and the dark theme, its screen switch and bot buttons writing agent.json; an agent's
// "@screen" line bringing up the screen pill; the web app's lend-screen dialog answered with
// the mouse.

import assert from "node:assert/strict";
import { appendFile, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { SOURCE_DIR, Session, all_pages, page_at, wait_until, x_windows } from "./lib/harness.mjs";
import { run, start_trayer, tray_choose, viewable, xdotool } from "./lib/tray.mjs";

const LEND_PAGE = "mirl://app/lend.html";
const PILL_PAGE = "mirl://app/pill.html";
const PILL_TITLE = "Mirl is using your computer";
const DIALOG_LINE = "[mirl-test] dialog ";

const agent_file = (profile) => path.join(profile.env.HOME, ".mirl", "agent.json");

async function write_agent(profile, record) {
  await mkdir(path.dirname(agent_file(profile)), { recursive: true });
  await writeFile(agent_file(profile), JSON.stringify(record, null, 2));
}

async function read_agent(profile) {
  return JSON.parse(await readFile(agent_file(profile), "utf8"));
}

// The program on the fixture, signed in, with a tray; env adds to the program's environment.
async function start(t, { env = {}, agent } = {}) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  await start_trayer(session);
  const fixture = await session.fixture();
  const profile = await session.profile();
  if (agent) await write_agent(profile, agent(fixture));
  const program = await session.program(profile, { env: { MIRL_SERVER: fixture.host, ...env } });
  const browser = await session.connect(program);
  const main = await page_at(browser, `${fixture.origin}/`);
  await main.goto(`${fixture.origin}/signin`, { timeout: 15000 });
  return { session, fixture, profile, program, browser, main };
}

async function open_lend(program, browser) {
  await tray_choose(program, "Lend this computer…");
  const page = await page_at(browser, LEND_PAGE);
  await page.locator("#summary").waitFor({ state: "attached", timeout: 15000 });
  return page;
}

const shown = (page, selector) => page.locator(selector).isVisible();

// Bots lent on this computer as the server lists them, and their names.
async function script_bots(fixture) {
  await fixture.script({
    method: "GET",
    path: "/api/computers",
    json: [
      { provider: "lent", deviceId: "d1", botId: "b1" },
      { provider: "cloud", deviceId: "d1", botId: "b3" },
      { provider: "lent", deviceId: "d9", botId: "b4" },
      { provider: "lent", deviceId: "d1", botId: "b2" },
    ],
  });
  await fixture.script({
    method: "GET",
    path: "/api/state",
    json: { bots: [{ id: "b1", name: "Ada" }, { id: "b2", name: "Bo" }], threads: [] },
  });
}

const paired = (fixture) => ({
  server: fixture.origin,
  token: "t1",
  deviceId: "d1",
  folders: [
    { path: "/home/ada/Projects/a-rather-long-folder-name/with/many/levels/reports", canChange: true },
    { path: "/srv/share", canChange: false },
  ],
  screen: { on: true, bots: ["b1"] },
});

test("the lend page unpaired, then paired, in the light and the dark theme", async (t) => {
  const { session, fixture, profile, program, browser } = await start(t);
  const page = await open_lend(program, browser);
  await wait_until("the lend window shown", async () => (await x_windows("Lend this computer")).length === 1);

  // Unpaired: the head, the pairing card, nothing else.
  await page.locator("#pair").waitFor({ state: "visible", timeout: 10000 });
  assert.equal(await page.title(), "Lend this computer");
  assert.ok(await page.getByText("Bots can work in the folders you lend. Files stay on this computer; only the chat and results go to Mirl.").isVisible());
  assert.match(await page.locator("#pair h2").textContent(), /^Pair \S/);
  assert.ok(await page.getByRole("button", { name: "Pair as me" }).isVisible());
  for (const hidden of ["#lent", "#screen", "#unpair", "#err", "#log-box"]) {
    assert.equal(await shown(page, hidden), false, `${hidden} shows while unpaired`);
  }
  await page.getByText("Use a pairing link instead").click({ timeout: 5000 });
  assert.equal(await page.locator("#link").getAttribute("spellcheck"), "false");
  assert.match(await page.locator("#link").getAttribute("placeholder"), /\/pair\//);
  await page.emulateMedia({ colorScheme: "light" });
  await session.screenshot(page, "lend-unpaired-light");

  // A pairing link that is none: the page shows the program's text and keeps its buttons.
  await page.fill("#link", "not a link");
  await page.getByRole("button", { name: "Pair with link" }).click({ timeout: 5000 });
  await wait_until("the error line", async () => (await page.locator("#err").textContent()) !== "");
  assert.ok(await shown(page, "#err"));
  assert.equal(await page.getByRole("button", { name: "Pair with link" }).isEnabled(), true);

  // Paired, with two folders and the screen lent to one of two bots.
  await script_bots(fixture);
  await write_agent(profile, paired(fixture));
  await page.reload();
  await page.locator("#lent").waitFor({ state: "visible", timeout: 10000 });
  for (const visible of ["#lent", "#screen", "#unpair"]) assert.ok(await shown(page, visible), visible);
  assert.equal(await shown(page, "#pair"), false);
  assert.equal(await page.locator("#summary").textContent(), "Lending is off");
  assert.equal(await page.locator("#toggle").textContent(), "Start lending");
  assert.equal(await shown(page, "#no-folders"), false);

  const rows = page.locator("#folders li");
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).locator(".path").getAttribute("title"), paired(fixture).folders[0].path);
  assert.equal(await rows.nth(0).locator(".mode").textContent(), "Read and change");
  assert.equal(await rows.nth(0).locator(".mode").getAttribute("title"), "Make it read only");
  assert.equal(await rows.nth(1).locator(".mode").textContent(), "Read only");
  assert.equal(await rows.nth(1).locator(".mode").getAttribute("title"), "Allow changes");

  assert.equal(await page.locator("#screen-on").isChecked(), true);
  assert.equal(await page.locator("#screen h2").textContent(), "This computer's screen");
  assert.equal(await shown(page, "#screen-now"), false);
  const bots = page.locator("#bots li");
  await wait_until("the two lent bots", async () => (await bots.count()) === 2);
  assert.equal(await bots.nth(0).locator(".name").textContent(), "Ada");
  assert.equal(await bots.nth(0).locator("button").textContent(), "Don't allow");
  assert.equal(await bots.nth(1).locator(".name").textContent(), "Bo");
  assert.equal(await bots.nth(1).locator("button").textContent(), "Allow");
  assert.equal(await shown(page, "#no-bots"), false);

  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(247, 247, 247)");
  await session.screenshot(page, "lend-light");
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(23, 23, 23)");
  await session.screenshot(page, "lend-dark");
  await page.emulateMedia({ colorScheme: "light" });

  // Allowing Bo lists it last; the button turns.
  await bots.nth(1).locator("button").click({ timeout: 5000 });
  await wait_until("Bo allowed in agent.json", async () =>
    JSON.stringify((await read_agent(profile)).screen.bots) === JSON.stringify(["b1", "b2"]));
  await wait_until("Bo's button turned", async () => (await bots.nth(1).locator("button").textContent()) === "Don't allow");

  // The screen switch off keeps the bots; agent.json is the switch.
  await page.locator("#screen-on").click({ timeout: 5000 });
  await wait_until("screen lending off", async () => (await read_agent(profile)).screen.on === false);
  assert.deepEqual((await read_agent(profile)).screen.bots, ["b1", "b2"]);
  await wait_until("the switch off", async () => !(await page.locator("#screen-on").isChecked()));
  assert.ok(program.alive(), "the program ended");
});

// The fixture agent prints what the test appends to its inbox.
function agent_env(profile) {
  const inbox = path.join(profile.root, "agent-inbox");
  return {
    inbox,
    env: {
      BUN_PATH: process.env.MIRL_BUN,
      MIRL_AGENT_ENTRY: path.join(SOURCE_DIR, "tests/fixtures/agent/index.ts"),
      MIRL_AGENT_INBOX: inbox,
    },
  };
}

async function start_lending(t, agent) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  await start_trayer(session);
  const fixture = await session.fixture();
  const profile = await session.profile();
  await write_agent(profile, agent(fixture));
  const { inbox, env } = agent_env(profile);
  await writeFile(inbox, "");
  const program = await session.program(profile, { env: { MIRL_SERVER: fixture.host, ...env } });
  const browser = await session.connect(program);
  const main = await page_at(browser, `${fixture.origin}/`);
  await main.goto(`${fixture.origin}/signin`, { timeout: 15000 });
  const say = (line) => appendFile(inbox, line + "\n");
  return { session, fixture, profile, program, browser, main, say };
}

test("an acting bot brings up the screen pill with its name; the pill's Stop ends screen lending", async (t) => {
  const { session, fixture, profile, program, browser, say } = await start_lending(t, paired);
  await script_bots(fixture);
  const lend = await open_lend(program, browser);
  await wait_until("the agent connected", async () => (await lend.locator("#summary").textContent()) === "Lending 2 folders and the screen", { timeout: 30000 });

  await say('@screen {"state":"acting","bot":"Ada"}');
  const pill = await wait_until("the screen pill's page", async () =>
    all_pages(browser).find((p) => !p.isClosed() && p.url() === PILL_PAGE), { timeout: 30000, interval: 200 });
  await wait_until("the pill's words", async () => (await pill.textContent("#text", { timeout: 2000 })) === "Ada is using your computer");
  await wait_until("the screen pill shown", async () => (await x_windows(PILL_TITLE)).length === 1);
  assert.equal(await pill.locator("#pill").getAttribute("class"), "pill");
  await session.screenshot(pill, "screen-pill");
  await wait_until("the lend page's now-line", async () => (await lend.locator("#screen-now").textContent()) === "Ada is using your computer.");
  assert.ok(await shown(lend, "#screen-now"));
  await session.screenshot(lend, "lend-screen-in-use");

  await say('@screen {"state":"paused","bot":"Ada"}');
  await wait_until("the pill paused", async () => (await pill.textContent("#text")) === "Ada paused: you're using your computer");
  assert.match(await pill.locator("#pill").getAttribute("class"), /\bpaused\b/);
  await wait_until("the lend page's paused line", async () => (await lend.locator("#screen-now").textContent()) === "Ada is paused: you're using your computer.");

  await pill.click("#stop", { timeout: 5000 });
  await wait_until("screen lending off", async () => (await read_agent(profile)).screen.on === false);
  assert.deepEqual((await read_agent(profile)).screen.bots, ["b1"]);
  await wait_until("the screen pill hidden", async () => (await x_windows(PILL_TITLE)).length === 0);
  await wait_until("the switch off", async () => !(await lend.locator("#screen-on").isChecked()));
  assert.equal(await shown(lend, "#screen-now"), false);
  assert.ok(program.alive(), "the program ended");
});

const dialog_lines = (program) => program.lines().filter((line) => line.startsWith(DIALOG_LINE));

// Asks for the screen from the web app, and answers the dialog with a click on that button.
async function ask_and_click(program, main, query, button, picture) {
  const before = dialog_lines(program).length;
  await main.evaluate((query) => (window.location.href = `mirl-desktop://lend-screen?${query}`), query);
  const line = await wait_until("the dialog", () => dialog_lines(program)[before], { timeout: 15000 });
  const dialog = JSON.parse(line.slice(DIALOG_LINE.length));
  await wait_until("the dialog on the screen", () => viewable(`0x${dialog.window.toString(16)}`));
  const target = dialog.buttons.find((b) => b.text === button);
  assert.ok(target, `no button "${button}" in ${line}`);
  if (picture) {
    const shot = await run(process.env.MIRL_X_SHOT, [path.join(picture.session.artifacts, `${picture.name}.png`)]);
    if (shot.code !== 0) console.log(`# screenshot ${picture.name} failed: ${shot.stderr}`);
  }
  await xdotool("mousemove", target.x, target.y, "click", 1);
  return dialog;
}

test("the web app's lend-screen asks first; Allow lends the screen to the bot, Not now changes nothing", async (t) => {
  const { session, program, profile, main } = await start_lending(t, (fixture) => ({ ...paired(fixture), screen: { on: false, bots: ["b1"] } }));
  await main.evaluate(() => {
    window.__screen_events = [];
    window.addEventListener("mirl-desktop-screen", (event) => window.__screen_events.push(event.detail));
  });
  const events = () => main.evaluate(() => window.__screen_events);

  const dialog = await ask_and_click(program, main, "bot=b9&name=Bo", "Not now");
  assert.equal(dialog.title, "Let Bo use this computer?");
  assert.deepEqual(dialog.buttons.map((b) => b.text).sort(), ["Allow", "Not now"]);
  await wait_until("the cancelled event", async () => (await events()).length === 1);
  assert.deepEqual((await events())[0], { cancelled: true });
  assert.deepEqual((await read_agent(profile)).screen, { on: false, bots: ["b1"] });

  await ask_and_click(program, main, "bot=b9&name=Bo", "Allow", { session, name: "lend-screen-dialog" });
  await wait_until("the lent event", async () => (await events()).length === 2);
  const lent = (await events())[1];
  assert.equal(lent.deviceId, "d1");
  assert.equal(typeof lent.name, "string");
  assert.ok(lent.name.length > 0);
  assert.deepEqual((await read_agent(profile)).screen, { on: true, bots: ["b1", "b9"] });

  // A bot id the program can't know is refused without a dialog.
  const before = dialog_lines(program).length;
  await main.evaluate(() => (window.location.href = "mirl-desktop://lend-screen?bot=b_9&name=Bo"));
  await wait_until("the error event", async () => (await events()).length === 3);
  assert.deepEqual((await events())[2], { error: "That isn't a bot Mirl knows." });
  assert.equal(dialog_lines(program).length, before);
  assert.ok(program.alive(), "the program ended");
});
