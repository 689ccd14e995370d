// The welcome window's connect page as a user drives it, and the command bridge as the pages
// (and a remote page) reach it.

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  Session,
  all_pages,
  free_port,
  page_at,
  read_config,
  wait_until,
  x_windows,
} from "./lib/harness.mjs";

const CLOUD = "https://app.mirl.example";
const CONNECT_PAGE = "mirl://app/connect.html";
const WELCOME = "Welcome to Mirl";

async function session_for(t) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  return session;
}

// A fresh profile with no server: the welcome window and its page.
async function start_without_server(session) {
  const profile = await session.profile();
  const program = await session.program(profile);
  const browser = await session.connect(program);
  const page = await page_at(browser, CONNECT_PAGE);
  // The page asks for the server choice once when its script starts; its answer hides or
  // shows the link form, so wait for the page to have settled before driving it.
  await page.locator("#server-go").waitFor({ state: "attached", timeout: 15000 });
  return { profile, program, browser, page };
}

// What a page call gives back: the reply, or the failure as the page receives it.
function invoke_in(page, name, args, { bytes = false } = {}) {
  return page.evaluate(
    async ({ name, args, bytes }) => {
      try {
        const value = await window.__SHELL__.invoke(name, bytes ? new Uint8Array(args) : args);
        return { ok: true, value };
      } catch (err) {
        return { ok: false, type: typeof err, text: String(err) };
      }
    },
    { name, args, bytes },
  );
}

const refusal = (text) => ({ ok: false, type: "string", text });

async function open_own_server(page) {
  await page.getByText("I run my own Mirl server").click({ timeout: 10000 });
  await page.locator("#server").waitFor({ state: "visible", timeout: 10000 });
}

async function background_of(page) {
  return page.evaluate(() => getComputedStyle(document.body).backgroundColor);
}

test("a fresh start shows the connect page with its two choices, in the light and the dark theme", async (t) => {
  const session = await session_for(t);
  const { profile, page } = await start_without_server(session);

  await wait_until("the welcome window shown", async () => (await x_windows(WELCOME)).length === 1);
  assert.equal(await page.title(), WELCOME);
  assert.ok(await page.getByRole("heading", { name: WELCOME }).isVisible(), "the heading is not visible");
  assert.ok(await page.getByText("Who's it for? You can change this later from your account menu.").isVisible());
  for (const [id, name, foot] of [
    ["this-computer", "Just me", "Start Mirl"],
    ["cloud", "My team", "See plans"],
  ]) {
    const choice = page.locator(`#${id}`);
    assert.ok(await choice.isVisible(), `the choice ${name} is not visible`);
    assert.ok(await choice.getByText(name, { exact: true }).isVisible(), `${name} is not shown`);
    assert.ok(await choice.getByText(foot, { exact: true }).isVisible(), `${foot} is not shown`);
  }
  // The device word on Linux.
  assert.ok(await page.getByText("Free, on this computer", { exact: true }).isVisible());
  // Nothing chosen: the disclosure closed, the link form hidden, no error shown.
  assert.equal(await page.locator("#own").evaluate((details) => details.open), false);
  assert.equal(await page.locator("#link-form").isHidden(), true);
  assert.equal(await page.locator("#place-err").textContent(), "");

  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(await background_of(page), "rgb(247, 247, 247)");
  await session.screenshot(page, "connect-light");

  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await background_of(page), "rgb(23, 23, 23)", "the dark tokens do not apply");
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.body).color),
    "rgb(220, 220, 220)",
    "the dark text colour does not apply",
  );
  await session.screenshot(page, "connect-dark");

  // Looking at the page writes nothing.
  assert.equal((await read_config(profile))?.server, undefined);
});

test("an address of a Mirl server typed without a scheme opens window main on it", async (t) => {
  const session = await session_for(t);
  const fixture = await session.fixture();
  const { profile, browser, page } = await start_without_server(session);

  // The program closes the welcome window once the server is chosen: whatever the page shows
  // is reported out of it as it happens, so it is kept even when the page goes right after.
  const shown = [];
  page.on("console", (message) => {
    const found = message.text().match(/^e2e-shown (server-ok|server-err): (.*)$/s);
    if (found) shown.push({ id: found[1], text: found[2] });
  });
  await page.evaluate(() => {
    for (const id of ["server-ok", "server-err"]) {
      const element = document.getElementById(id);
      new MutationObserver(() => {
        if (element.textContent) console.log(`e2e-shown ${id}: ${element.textContent}`);
      }).observe(element, { childList: true, characterData: true, subtree: true });
    }
  });
  const closed = new Promise((done) => page.once("close", done));

  await open_own_server(page);
  const field = page.locator("#server");
  const go = page.getByRole("button", { name: "Open Mirl" });
  // A first try that the server refuses; the user tries again. It also shows that what the
  // page shows reaches this test.
  await fixture.script({ method: "GET", path: "/health", status: 503, json: { ok: false }, times: 1 });
  await field.pressSequentially(fixture.host, { timeout: 10000 });
  await go.click({ timeout: 10000 });
  const refused = `${fixture.origin} answered, but it isn't a Mirl server`;
  await wait_until("the refusal reported by the page", () => shown.length > 0, { timeout: 20000 });
  assert.deepEqual(shown.splice(0), [{ id: "server-err", text: refused }]);
  assert.equal(await read_config(profile), null);

  await go.click({ timeout: 10000 });
  const expected = `Connected to ${fixture.origin}`;
  const outcome = await Promise.race([
    wait_until("a text on the server form", () => shown.length > 0, { timeout: 20000 }),
    closed.then(() => "closed"),
  ]);
  // The program closes the window as it answers: the answer may not reach the page in time.
  // Then nothing else may have shown up; otherwise it is the text with the address as answered.
  if (outcome === "closed") {
    console.log(`# the welcome window closed; the page showed: ${JSON.stringify(shown)}`);
  } else {
    assert.deepEqual(shown[0], { id: "server-ok", text: expected });
  }
  assert.ok(shown.every((one) => one.id === "server-ok" && one.text === expected), JSON.stringify(shown));

  await wait_until("the welcome window closed",
    async () => (await x_windows(WELCOME, { visible: false })).length === 0);
  await wait_until("the welcome page gone", () => page.isClosed(), { timeout: 10000 });
  const main = await page_at(browser, `${fixture.origin}/`);
  await wait_until("window main shown", async () => (await x_windows("Mirl")).length === 1);
  assert.equal(await main.title(), "Mirl fixture");

  const config = await wait_until("the server in desktop.json", async () => {
    const found = await read_config(profile);
    return found?.server === fixture.origin && found;
  });
  assert.equal(config.server, fixture.origin);
  const requests = await fixture.requests();
  const health = requests.filter((request) => request.path === "/health");
  assert.equal(health.length, 2, "the health was not asked once per try");
  for (const check of health) {
    assert.equal(check.method, "GET");
    // The check is no signed-in request of a page: no cookie and no origin go with it.
    assert.equal(check.headers.cookie, undefined);
    assert.equal(check.headers.origin, undefined);
  }
  assert.ok(requests.indexOf(health[1]) < requests.findIndex((request) => request.path === "/"),
    "window main loaded before the check");
  await session.screenshot(main, "main");
});

test("an address that is not a Mirl server is refused with the reason and nothing is written", async (t) => {
  const session = await session_for(t);
  const fixture = await session.fixture();
  const { profile, browser, page } = await start_without_server(session);
  const config_before = await read_config(profile);
  await open_own_server(page);

  const closed_port = await free_port();
  const cases = [
    {
      what: "nothing listening",
      address: `127.0.0.1:${closed_port}`,
      error: `Nothing answered at http://127.0.0.1:${closed_port}. Check the address and that the server is running.`,
    },
    {
      what: "a web page at /health",
      health: { status: 200, body: "<!doctype html><html><body><h1>Hello</h1></body></html>",
        headers: { "Content-Type": "text/html; charset=utf-8" } },
      error: `${fixture.origin} answered, but it isn't a Mirl server`,
    },
    { what: 'ok as the text "true"', health: { json: { ok: "true" } },
      error: `${fixture.origin} answered, but it isn't a Mirl server` },
    { what: "ok as the number 1", health: { json: { ok: 1 } },
      error: `${fixture.origin} answered, but it isn't a Mirl server` },
    { what: "an address with another scheme", address: `ftp://${fixture.host}`,
      error: "Use an http or https address" },
  ];
  for (const one of cases) {
    await fixture.reset();
    if (one.health) await fixture.script({ method: "GET", path: "/health", ...one.health });
    const field = page.locator("#server");
    await field.fill("", { timeout: 10000 });
    await field.pressSequentially(one.address ?? fixture.host, { timeout: 10000 });
    await page.getByRole("button", { name: "Open Mirl" }).click({ timeout: 10000 });

    const error = page.locator("#server-err");
    await wait_until(`the error of ${one.what}`, async () => (await error.textContent()) !== "",
      { timeout: 20000 });
    assert.equal(await error.textContent(), one.error, one.what);
    assert.ok(await error.isVisible(), `the error of ${one.what} is not visible`);
    assert.equal(await page.locator("#server-ok").textContent(), "", one.what);
    assert.equal(await page.locator("#server-go").isEnabled(), true, `Open Mirl stays disabled after ${one.what}`);
    if (one.health) {
      const asked = (await fixture.requests()).filter((request) => request.path === "/health");
      assert.equal(asked.length, 1, `the health of ${one.what} was not asked once`);
    }
  }

  assert.deepEqual(await read_config(profile), config_before, "a refused address changed desktop.json");
  assert.ok(!page.isClosed(), "the welcome window closed");
  assert.equal((await x_windows(WELCOME)).length, 1);
  assert.deepEqual(await x_windows("Mirl"), [], "window main opened");
  assert.ok(!all_pages(browser).some((other) => other.url().startsWith(fixture.origin)),
    "a page of the server opened");
  await session.screenshot(page, "refused");
});

test("window main, a remote page, has no way to call the program", async (t) => {
  const session = await session_for(t);
  const fixture = await session.fixture();
  const profile = await session.profile();
  const program = await session.program(profile, { env: { MIRL_SERVER: fixture.host } });
  const browser = await session.connect(program);
  const page = await page_at(browser, `${fixture.origin}/`);

  const present = await page.evaluate(() => ({
    shell: typeof window.__SHELL__,
    internal: typeof window.__SHELL_INTERNAL__,
    qt: typeof window.qt,
    channel_library: typeof window.QWebChannel,
  }));
  console.log(`# window main holds: ${JSON.stringify(present)}`);
  assert.deepEqual(present, { shell: "undefined", internal: "undefined", qt: "undefined", channel_library: "undefined" },
    "window main has a way to the program");

  // A message to the bridge, however large, has nowhere to go.
  const sent = await page.evaluate(() => {
    try {
      window.qt.webChannelTransport.send("x".repeat(64 << 20));
      return "sent";
    } catch (err) {
      return err.name;
    }
  });
  assert.equal(sent, "TypeError");

  assert.equal((await read_config(profile)).server, fixture.origin);
  assert.deepEqual((await fixture.requests()).filter((request) => request.path === "/health"), []);
  assert.ok(program.alive());
});

test("the connect page's calls: unknown names, bad arguments and the server choice", async (t) => {
  const session = await session_for(t);
  const { profile, page } = await start_without_server(session);

  assert.equal(await page.evaluate(() => window.__SHELL__.window.label), "connect");
  const choice = { server: null, suggested: CLOUD, cloud: CLOUD };
  const invalid = "invalid args `address` for command `set_server`: ";
  const missing = `${invalid}command set_server missing required key address`;
  const bytes = `${invalid}command set_server expected a value for key address but the IPC call used a bytes payload`;
  const cases = [
    { name: "no_such_command", args: {}, expect: refusal("Command no_such_command not found") },
    { name: "Get_server", args: {}, expect: refusal("Command Get_server not found") },
    { name: "set_server", args: {}, expect: refusal(missing) },
    { name: "set_server", args: { addr: "127.0.0.1" }, expect: refusal(missing) },
    { name: "set_server", args: [1, 2, 3], bytes: true, expect: refusal(bytes) },
    // A value of the wrong type: the JSON reader's message after the key and the command.
    { name: "set_server", args: { address: 7 }, prefix: invalid, match: /string/ },
    { name: "get_server", args: undefined, expect: { ok: true, value: choice } },
    // Members that no argument names are ignored.
    { name: "get_server", args: { server: "http://127.0.0.1:1" }, expect: { ok: true, value: choice } },
  ];
  for (const one of cases) {
    const what = `${one.name} ${JSON.stringify(one.args)}`;
    const got = await invoke_in(page, one.name, one.args, { bytes: one.bytes });
    if (one.match) {
      assert.equal(got.ok, false, what);
      assert.equal(got.type, "string", what);
      assert.ok(got.text.startsWith(one.prefix), `${what}: ${got.text}`);
      assert.match(got.text.slice(one.prefix.length), one.match, what);
    } else {
      assert.deepEqual(got, one.expect, what);
    }
  }
  // Replies go to the call that asked, even when several are under way.
  const together = await page.evaluate(() =>
    Promise.allSettled([
      window.__SHELL__.invoke("get_server"),
      window.__SHELL__.invoke("nope"),
      window.__SHELL__.invoke("get_server", {}),
    ]).then((all) => all.map((one) => one.status === "fulfilled" ? one.value : String(one.reason))),
  );
  assert.deepEqual(together, [
    { server: null, suggested: CLOUD, cloud: CLOUD },
    "Command nope not found",
    { server: null, suggested: CLOUD, cloud: CLOUD },
  ]);
  assert.equal((await read_config(profile))?.server, undefined, "a refused call wrote a server");
});

test("the content security policy holds on the built-in pages while the page's own script runs", async (t) => {
  const session = await session_for(t);
  const { page } = await start_without_server(session);

  const policy = await page.evaluate(() => {
    const meta = document.head.firstElementChild;
    return meta && meta.httpEquiv === "Content-Security-Policy" ? meta.content : null;
  });
  assert.ok(policy, "the page carries no policy first in its head");
  assert.match(policy, /(^|;)\s*script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')+\s*(;|$)/);

  const outcome = await page.evaluate(
    () =>
      new Promise((done) => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (event) => {
          violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
        });
        const script = document.createElement("script");
        script.textContent = "window.__ran = 1";
        document.body.append(script);
        // The violation event is dispatched as a task of its own.
        setTimeout(() => done({ ran: typeof window.__ran, violations }), 500);
      }),
  );
  assert.equal(outcome.ran, "undefined", "an inline script ran on the connect page");
  assert.ok(outcome.violations.some((violation) => violation.directive.startsWith("script-src") &&
    violation.blocked === "inline"), `no script violation was reported: ${JSON.stringify(outcome.violations)}`);

  // connect.js did run: it drew the plans and wired the choices.
  assert.equal(await page.locator("#cloud-price").textContent(), "Mirl Cloud, from $8 a person a month");
  await page.getByRole("button", { name: /My team/ }).click({ timeout: 10000 });
  const plans = page.getByRole("heading", { name: "Pick a plan for Mirl Cloud" });
  await plans.waitFor({ state: "visible", timeout: 10000 });
  assert.equal(await page.locator("#place").isHidden(), true);
  assert.deepEqual(await page.locator(".plan-go").allTextContents(),
    ["Choose Team", "Choose Business", "Choose Enterprise"]);
  await page.getByRole("button", { name: "Back" }).click({ timeout: 10000 });
  await page.getByRole("heading", { name: WELCOME }).waitFor({ state: "visible", timeout: 10000 });
});
