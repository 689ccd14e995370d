// The program's start with a server, the object its main page is handed, hiding to the tray,
// the welcome window without a server, and the signed-in session across a restart.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import {
  Session,
  all_pages,
  devtools_pages,
  page_at,
  read_config,
  start_again,
  wait_until,
  x_close,
  x_windows,
} from "./lib/harness.mjs";
import { run } from "./lib/tray.mjs";

const CLOUD = "https://app.mirl.example";
const CONNECT_PAGE = "mirl://app/connect.html";
const DESKTOP_KEYS = ["system", "places", "signIn", "lend", "chime", "open", "onboarded", "openWorkspace", "moving"];

// The cookies the web view keeps on disk in `profile`, read with Bun's SQLite.
async function kept_cookies(profile) {
  const file = path.join(profile.data_dir, "webview", "Cookies");
  const script = 'import { Database } from "bun:sqlite";' +
    "const db = new Database(process.argv.at(-1), { readonly: true });" +
    'console.log(JSON.stringify(db.query("SELECT name, value FROM cookies").all()));';
  const done = await run(process.env.MIRL_BUN, ["-e", script, file]);
  if (done.code !== 0) throw new Error(`${file} can't be read: ${done.stderr}`);
  return JSON.parse(done.stdout);
}

async function session_for(t) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  return session;
}

const gets_of = async (fixture, target) =>
  (await fixture.requests()).filter((request) => request.method === "GET" && request.path === target);

// The program started on the fixture, given as MIRL_SERVER without a scheme, with its main page.
async function start_on_fixture(session) {
  const fixture = await session.fixture();
  const profile = await session.profile();
  const env = { MIRL_SERVER: fixture.host };
  const program = await session.program(profile, { env });
  const browser = await session.connect(program);
  const page = await page_at(browser, `${fixture.origin}/`);
  return { fixture, profile, env, program, browser, page };
}

test("a server given without a scheme opens window main on its page with the desktop object", async (t) => {
  const session = await session_for(t);
  const { fixture, profile, page } = await start_on_fixture(session);

  const desktop = await page.evaluate(() => window.__MIRL_DESKTOP__);
  assert.deepEqual(Object.keys(desktop), DESKTOP_KEYS);
  assert.deepEqual(desktop, {
    system: "linux",
    places: [
      { id: "this-computer", kind: "computer", current: false },
      { id: fixture.origin, kind: "server", current: true },
      { id: CLOUD, kind: "cloud", current: false, workspaces: [] },
    ],
    signIn: true,
    lend: true,
    chime: true,
    open: true,
    onboarded: false,
    openWorkspace: null,
    moving: null,
  });
  // The page's first script in <head> already found it.
  const at_start = await page.evaluate(() => window.__MIRL_DESKTOP_AT_START__);
  assert.deepEqual(JSON.parse(at_start), desktop);

  const config = await read_config(profile);
  assert.ok(config, "desktop.json was not written");
  assert.equal(config.server, fixture.origin);
  assert.equal((await gets_of(fixture, "/")).length, 1);

  assert.equal((await x_windows("Mirl")).length, 1, "window main is not shown");
  assert.deepEqual(await x_windows("Welcome to Mirl", { visible: false }), []);
  await session.screenshot(page, "main");
});

test("closing window main hides it to the tray; the program runs on and tells the tray once", async (t) => {
  const session = await session_for(t);
  const { fixture, profile, env, program, page } = await start_on_fixture(session);
  await wait_until("window main shown", async () => (await x_windows("Mirl")).length === 1);
  // State that a reload would lose.
  await page.evaluate(() => (window.__e2e_kept = "still here"));
  assert.notEqual((await read_config(profile)).told_tray, true);

  await x_close("Mirl");
  await wait_until("window main hidden", async () => (await x_windows("Mirl")).length === 0);
  await wait_until("told_tray in desktop.json", async () => (await read_config(profile))?.told_tray === true);
  assert.ok(program.alive(), `the program ended on close:\n${program.tail()}`);
  assert.ok(!page.isClosed(), "the page of window main went away");
  assert.equal(await page.evaluate(() => window.__e2e_kept), "still here");

  // A second start hands over and the running copy shows the same page, not a reloaded one.
  const again = await start_again(session, profile, { env });
  assert.equal(again.code, 0, `the second start failed:\n${again.output}`);
  await wait_until("window main shown again", async () => (await x_windows("Mirl")).length === 1);
  assert.equal(await page.evaluate(() => window.__e2e_kept), "still here");
  assert.equal((await gets_of(fixture, "/")).length, 1, "the page was loaded again");
  const kept_config = await read_config(profile);

  await x_close("Mirl");
  await wait_until("window main hidden again", async () => (await x_windows("Mirl")).length === 0);
  assert.ok(program.alive(), `the program ended on the second close:\n${program.tail()}`);
  assert.deepEqual(await read_config(profile), kept_config, "the second close changed desktop.json");
  assert.equal((await read_config(profile)).told_tray, true);
  assert.ok(!page.isClosed());
  assert.equal(all_pages(page.context().browser()).filter((p) => p.url() === `${fixture.origin}/`).length, 1);
});

test("without a server the welcome window opens and window main does not", async (t) => {
  const session = await session_for(t);
  const profile = await session.profile();
  const program = await session.program(profile);

  await wait_until("the welcome window shown", async () => (await x_windows("Welcome to Mirl")).length === 1);
  // Window main would have been built by the setup step, which has run.
  assert.deepEqual(await x_windows("Mirl"), [], "window main is shown");
  const targets = await wait_until("the welcome page", async () => {
    const pages = await devtools_pages(program);
    return pages.some((page) => page.url === CONNECT_PAGE) && pages;
  });
  assert.deepEqual(targets.map((page) => page.url), [CONNECT_PAGE], "a page other than the welcome page");

  const browser = await session.connect(program);
  const page = await page_at(browser, CONNECT_PAGE);
  assert.equal(await page.evaluate(() => typeof window.__MIRL_DESKTOP__), "undefined");
  assert.ok(program.alive());
});

test("the signed-in session of window main survives a restart", async (t) => {
  const session = await session_for(t);
  const { fixture, profile, env, program, page } = await start_on_fixture(session);

  await page.goto(`${fixture.origin}/signin`, { timeout: 15000 });
  const [signin] = await gets_of(fixture, "/signin");
  assert.ok(signin, "the sign-in page was not loaded");
  // This run already sends the session back.
  await page.goto(`${fixture.origin}/`, { timeout: 15000 });
  const [, second_home] = await gets_of(fixture, "/");
  assert.match(second_home?.headers.cookie ?? "", /(^|; )mirl_session=session-/, "the sign-in set no session");
  const session_cookie = second_home.headers.cookie.match(/mirl_session=([^;]+)/)[1];

  // SIGTERM takes the program's own way out, which also writes the web view's cookies.
  const stopped = await program.stop("SIGTERM", 15000);
  assert.ok(!program.alive(), `the program did not stop: ${JSON.stringify(stopped)}`);
  assert.deepEqual(stopped, { ended_by_itself: true, code: 0, signal: null },
    `the program did not end through its exit:\n${program.tail()}`);
  assert.deepEqual((await kept_cookies(profile)).filter((cookie) => cookie.name === "mirl_session"),
    [{ name: "mirl_session", value: session_cookie }], "the session was not written at the exit");
  await fixture.reset();

  const restarted = await session.program(profile, { env, name: "restarted" });
  const browser = await session.connect(restarted);
  await page_at(browser, `${fixture.origin}/`);
  const [home] = await gets_of(fixture, "/");
  assert.ok(home, "the restarted program did not load the server's page");
  assert.match(home.headers.cookie ?? "", new RegExp(`(^|; )mirl_session=${session_cookie}(;|$)`),
    `the restarted program did not send the session cookie; it said:\n${restarted.tail()}`);
});
