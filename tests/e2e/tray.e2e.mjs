// The tray icon in a real XEmbed tray (trayer) under Xvfb, clicked with xdotool: the icon, the
// menu a right click opens, showing window main from the menu and with a left click, quitting;
// the needs count the server sends over the live connection; and a desktop without a tray.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { Session, start_again, wait_until, x_close } from "./lib/harness.mjs";
import {
  choose, menu_lines, open_menu, point_at, program_class, run, start_trayer, tray_icon, viewable,
  x_tree, xdotool,
} from "./lib/tray.mjs";

const NO_TRAY_LINE = "[mirl] tray: this desktop has no tray, so Mirl's icon can't be shown; start Mirl again to bring its window back";
const MENU = [
  "Open Mirl",
  "Nothing needs you",
  "",
  "Lend this computer…",
  "Not lent",
  "Lend this computer's screen",
  "No bot is using your computer",
  "Server and sign-in…",
  "",
  "Mirl 0.0.12",
  "Quit Mirl",
];
const DISABLED = new Set(["Not lent", "No bot is using your computer", "Mirl 0.0.12"]);

// Window main: the program's large window titled "Mirl", mapped or not.
async function main_window() {
  const windows = await x_tree();
  return windows.find((w) => w.instance === program_class() && w.name === "Mirl" && w.width >= 200) ?? null;
}

async function screenshot(session, name) {
  const done = await run(process.env.MIRL_X_SHOT, [path.join(session.artifacts, `${name}.png`)]);
  if (done.code !== 0) console.log(`# screenshot ${name} failed: ${done.stderr}`);
}

async function start(t, { tray = true, prepare = async () => {} } = {}) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  if (tray) await start_trayer(session);
  const fixture = await session.fixture();
  await prepare(fixture);
  const profile = await session.profile();
  const env = { MIRL_SERVER: fixture.host };
  const program = await session.program(profile, { env });
  const main = await wait_until("window main", async () => {
    const found = await main_window();
    return found && (await viewable(found.id)) && found;
  }, { timeout: 30000 });
  return { session, fixture, profile, env, program, main };
}

const needs_entry = (menu) => menu.entries[MENU.indexOf("Nothing needs you")].text;

async function close_menu(menu) {
  await xdotool("key", "Escape");
  await wait_until("the menu closed", async () => !(await viewable(`0x${menu.window.toString(16)}`)));
}

async function hide_main(main) {
  await x_close("Mirl");
  await wait_until("window main hidden", async () => !(await viewable(main.id)));
}

test("the icon sits in the tray; a right click opens the menu; Open Mirl shows window main", async (t) => {
  const { session, program, main } = await start(t);
  const icon = await wait_until("the icon in the tray", tray_icon);
  assert.ok(icon.width > 0 && icon.height > 0);
  assert.ok(!program.lines().includes(NO_TRAY_LINE), "the program found no tray");

  const menu = await open_menu(program, icon);
  await screenshot(session, "tray-menu");
  assert.deepEqual(menu.entries.map((e) => e.text), MENU);
  for (const entry of menu.entries) {
    if (entry.separator) continue;
    assert.equal(entry.enabled, !DISABLED.has(entry.text), `"${entry.text}" enabled`);
    assert.equal(entry.checkable, entry.text === "Lend this computer's screen", `"${entry.text}" checkable`);
    assert.equal(entry.checked, false);
  }
  assert.deepEqual(menu.entries.map((e) => e.separator), MENU.map((text) => text === ""));
  await close_menu(menu);

  await hide_main(main);
  const again = await open_menu(program, icon);
  await choose(again, "Open Mirl");
  await wait_until("window main shown from the menu", () => viewable(main.id));
  assert.ok(program.alive());
});

test("three threads needing the user over the live connection: the menu and tooltip count them", async (t) => {
  const session_cookie = `e2e-tray-${process.pid}-${Date.now()}`;
  const { session, fixture, program } = await start(t, {
    prepare: async (fixture) => {
      // Window main's page signs the program in; the state holds no thread, so every one
      // counted below came over the WebSocket.
      await fixture.script({
        method: "GET", path: "/", status: 200,
        headers: {
          "Content-Type": "text/html; charset=utf-8",
          "Set-Cookie": `mirl_session=${session_cookie}; HttpOnly; Path=/`,
        },
        body: "<!doctype html><html><head><title>Mirl fixture</title></head><body>Signed in.</body></html>",
      });
      await fixture.script({ method: "GET", path: "/api/state", json: { bots: [], threads: [] } });
    },
  });
  const icon = await wait_until("the icon in the tray", tray_icon);

  // Attempts before the page set the cookie back off 1, 2, 4… s: 60 s covers the first five.
  const [socket] = await wait_until("the live connection", async () => {
    const open = (await fixture.control("GET", "ws")).filter((s) => s.open);
    return open.length > 0 && open;
  }, { timeout: 60000, interval: 250 });
  assert.equal(socket.path, "/ws?client=desktop&system=linux");
  assert.match(socket.headers.cookie ?? "", new RegExp(`(^|; )mirl_session=${session_cookie}(;|$)`));
  assert.equal(socket.headers.origin, fixture.origin);
  const sent_once = (name) => socket.raw_headers.filter(([key]) => key.toLowerCase() === name).length === 1;
  assert.ok(sent_once("cookie") && sent_once("origin"), JSON.stringify(socket.raw_headers));
  const state = (await fixture.requests()).filter((r) => r.path === "/api/state");
  assert.ok(state.length > 0, "the state was never asked for");

  for (const id of ["thread-a", "thread-b", "thread-c"]) {
    const message = { type: "thread.upserted", thread: { id, status: "needs_you" } };
    const sent = await fixture.control("POST", "ws-send", { text: JSON.stringify(message) });
    assert.equal(sent.sent, 1);
  }

  // The messages reach the tray a moment after they were sent: look again until they have.
  const menu = await wait_until("the menu counting three", async () => {
    const shown = await open_menu(program, icon);
    if (needs_entry(shown) === "3 things need you") return shown;
    await close_menu(shown);
    return null;
  }, { timeout: 20000, interval: 250 });
  await screenshot(session, "tray-menu-needs");
  assert.equal(menu.tooltip, "Mirl: 3 things need you");
  const expected = MENU.map((text) => (text === "Nothing needs you" ? "3 things need you" : text));
  assert.deepEqual(menu.entries.map((e) => e.text), expected);
  await close_menu(menu);
  assert.ok(program.alive());
});

test("a left click shows window main; the press alone does not", async (t) => {
  const { program, main } = await start(t);
  const icon = await wait_until("the icon in the tray", tray_icon);
  await hide_main(main);

  await point_at(icon);
  await xdotool("mousedown", 1);
  // Time for a wrong reaction to the press to show; the release below is what must work.
  await new Promise((done) => setTimeout(done, 1000));
  assert.equal(await viewable(main.id), false, "window main shown on the press");
  await xdotool("mouseup", 1);
  await wait_until("window main shown by the click", () => viewable(main.id));
  assert.equal(menu_lines(program).length, 0, "a left click opened the menu");
});

test("Quit Mirl ends the program with code 0", async (t) => {
  const { program } = await start(t);
  const icon = await wait_until("the icon in the tray", tray_icon);
  const menu = await open_menu(program, icon);
  await choose(menu, "Quit Mirl");
  await wait_until("the program's end", () => !program.alive(), { timeout: 20000 });
  assert.equal(program.child.exitCode, 0, program.tail());
});

test("without a tray the program says so, shows window main and a second start reaches it", async (t) => {
  const { session, profile, env, program, main } = await start(t, { tray: false });
  assert.ok(program.lines().includes(NO_TRAY_LINE), program.tail());
  await hide_main(main);
  const again = await start_again(session, profile, { env });
  assert.equal(again.code, 0, again.output);
  await wait_until("window main shown by the second start", () => viewable(main.id));
});
