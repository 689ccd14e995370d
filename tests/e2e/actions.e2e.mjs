// The web app's requests for desktop work: navigations of window main to the program's action
// addresses, to other sites and to refused schemes, and its pop-ups (window recording for a blank
// one, window sign-in for a sized one), driven by script in the page over the DevTools protocol.

import assert from "node:assert/strict";
import { test } from "node:test";
// playwright-core's own WebSocket client: node 20 has none built in.
import { ws as WebSocket } from "playwright-core/lib/utilsBundle";
import {
  all_pages, devtools_pages, page_at, read_config, session_for, start_with_opener, wait_until, x_windows,
} from "./lib/harness.mjs";

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The program on the fixture with its main page shown, the fake opener on its PATH.
async function start_on_fixture(session) {
  const started = await start_with_opener(session);
  const { page } = started;
  await wait_until("window main shown", async () => (await x_windows("Mirl")).length === 1);
  // In-page state that any reload or navigation away would lose.
  await page.evaluate(() => (window.__e2e_kept = "still here"));
  return started;
}

// Evaluates an expression in the page at `url` over a DevTools connection of its own, which
// (unlike playwright's) does not hold new pop-ups until a debugger lets them run: a pop-up that
// the program refuses is gone before anyone could, and would keep its renderer waiting.
async function evaluate_alone(program, url, expression) {
  const target = (await devtools_pages(program)).find((page) => page.url === url);
  assert.ok(target, `no page at ${url}`);
  const socket = new WebSocket(target.webSocketDebuggerUrl);
  try {
    return await new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`no answer to ${expression}`)), 10000);
      socket.on("error", fail);
      socket.on("open", () =>
        socket.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true } })));
      socket.on("message", (data) => {
        const reply = JSON.parse(data.toString());
        if (reply.id !== 1) return;
        clearTimeout(timer);
        if (reply.error || reply.result.exceptionDetails) fail(new Error(JSON.stringify(reply)));
        else done(reply.result.result.value);
      });
    });
  } finally {
    socket.close();
  }
}

// Navigates window main by script, as the web app does.
const navigate = (page, url) => page.evaluate((to) => (window.location.href = to), url);

async function stays_put(page, fixture) {
  assert.equal(page.url(), `${fixture.origin}/`);
  assert.equal(await page.evaluate(() => window.__e2e_kept), "still here", "window main left its page");
  const loads = (await fixture.requests()).filter((r) => r.method === "GET" && r.path === "/");
  assert.equal(loads.length, 1, "window main loaded its page again");
}

test("action addresses are carried out and window main stays on its page", async (t) => {
  const session = await session_for(t);
  const { fixture, profile, page } = await start_on_fixture(session);
  const before = await read_config(profile);
  assert.notEqual(before.onboarded, true);

  // Window main shows the fixture, not the cloud: the reported list is dropped.
  const list = JSON.stringify([{ slug: "acme", name: "Acme" }]);
  await navigate(page, `mirl-desktop://workspaces?list=${encodeURIComponent(list)}`);
  // Each navigation on its own: a later one would cancel an earlier one still under way.
  await sleep(1000);
  await navigate(page, "mirl-desktop://onboarded");
  const after = await wait_until("onboarded in desktop.json", async () => {
    const config = await read_config(profile);
    return config?.onboarded === true && config;
  });
  assert.deepEqual(after.cloud_workspaces, before.cloud_workspaces, "the workspaces were written");
  const { onboarded: _was, ...rest_before } = before;
  const { onboarded: _is, ...rest_after } = after;
  assert.deepEqual(rest_after, rest_before, "desktop.json changed beyond onboarded");
  await stays_put(page, fixture);
  assert.equal(all_pages(page.context().browser()).length, 1, "an action opened a page");
});

test("other sites and mail go to the desktop's opener; javascript and file addresses go nowhere", async (t) => {
  const session = await session_for(t);
  const { fixture, opener, page } = await start_on_fixture(session);

  // A plain link the user clicks; first, as a click waits for earlier navigations to settle.
  await page.evaluate(() => {
    const link = document.createElement("a");
    link.id = "e2e-link";
    link.href = "https://example.org/clicked";
    link.textContent = "a link to another site";
    link.style.cssText = "display:block;font-size:40px";
    document.body.prepend(link);
  });
  await page.click("#e2e-link", { timeout: 10000, noWaitAfter: true });
  await wait_until("the clicked link handed to the opener", async () =>
    (await opener.opened()).includes("https://example.org/clicked"));

  // By script; from here on the page never clicks, which would wait for these to settle.
  await navigate(page, "https://example.org/x");
  await wait_until("the site handed to the opener", async () => (await opener.opened()).includes("https://example.org/x"));

  await sleep(500);
  await navigate(page, "mailto:someone@example.org");
  await wait_until("the mail link handed to the opener", async () =>
    (await opener.opened()).includes("mailto:someone@example.org"));

  await sleep(500);
  await navigate(page, "file:///etc/hostname");
  await sleep(500);
  await navigate(page, "javascript:void(window.__e2e_ran = true)");
  await sleep(500);
  // Handled after the two before it, so the opener has seen whatever they would have sent.
  await navigate(page, "https://example.org/last");
  await wait_until("the last link handed to the opener", async () => (await opener.opened()).includes("https://example.org/last"));
  assert.deepEqual(await opener.opened(), [
    "https://example.org/clicked",
    "https://example.org/x",
    "mailto:someone@example.org",
    "https://example.org/last",
  ]);
  // A javascript address runs in the page as the page's own script would: the engine never
  // makes it a navigation, so no filter sees it. It opened nothing and left the page as it was.
  await stays_put(page, fixture);
  assert.equal(all_pages(page.context().browser()).length, 1, "a link opened a page");
});

test("the open action hands the opener one address as the URL parser writes it", async (t) => {
  const session = await session_for(t);
  const { fixture, opener, page } = await start_on_fixture(session);
  const open = (url) => navigate(page, `mirl-desktop://open?url=${encodeURIComponent(url)}`);
  const cases = [
    ["http://example.com/ --new-window file:///etc/passwd", "http://example.com/%20--new-window%20file:///etc/passwd"],
    ["mailto:x@example.org?subject=hi\nrm -rf ~", "mailto:x@example.org?subject=hirm%20-rf%20~"],
    ["http:example.org/a", "http://example.org/a"],
    ["  https://\u2615.example/\"q\"", "https://xn--53h.example/%22q%22"],
  ];
  for (const [sent, handed] of cases) {
    await open(sent);
    await wait_until(`${handed} handed to the opener`, async () => (await opener.opened()).includes(handed));
    await sleep(300);
  }
  for (const refused of ["file:///etc/passwd", "javascript:alert(1)", "example.org", "http://exa mple.org/"]) {
    await open(refused);
    await sleep(500);
  }
  await open("https://example.org/last");
  await wait_until("the last link handed to the opener", async () => (await opener.opened()).includes("https://example.org/last"));
  assert.deepEqual(await opener.opened(), [...cases.map(([, handed]) => handed), "https://example.org/last"]);
  assert.deepEqual(await opener.argument_counts(), ["1", "1", "1", "1", "1"]);
  await stays_put(page, fixture);
});

test("a blank pop-up opens window recording once", async (t) => {
  const session = await session_for(t);
  const { fixture, program, browser, page } = await start_on_fixture(session);

  const first = await page.evaluate(() => {
    window.__e2e_recording = window.open("about:blank");
    return window.__e2e_recording !== null;
  });
  assert.equal(first, true, "the page got no handle of window recording");
  await wait_until("window recording shown", async () => (await x_windows("Recording")).length === 1);
  // The handle is the window's: the page writes into it.
  await page.evaluate(() => void (window.__e2e_recording.document.title = "written by main"));
  const recording = await wait_until("window recording's page", async () =>
    all_pages(page.context().browser()).find((p) => p !== page && p.url() === "about:blank"));
  await wait_until("the title written into window recording", async () => (await recording.title()) === "written by main");

  // A second one gets no window: null, or (as Qt 6.4 answers a refusal) a handle that closes.
  await browser.close();
  const home = `${fixture.origin}/`;
  const second = await evaluate_alone(program, home, "(window.__e2e_second = window.open('about:blank')) === null");
  await wait_until("the second pop-up refused", async () =>
    second || (await evaluate_alone(program, home, "window.__e2e_second.closed")));
  await sleep(500);
  assert.equal((await x_windows("Recording")).length, 1, "a second window recording opened");
  assert.equal(await evaluate_alone(program, home, "window.__e2e_recording.closed"), false, "window recording went away");
  assert.equal(await evaluate_alone(program, home, "window.__e2e_kept"), "still here");
});

// The identity provider's origin is another host name; on loopback without DNS the fixture's own
// page under "localhost" stands in for it, being a different origin from 127.0.0.1.
test("a sized pop-up opens window sign-in, which goes once a page of the server has loaded", async (t) => {
  const session = await session_for(t);
  const { fixture, page } = await start_on_fixture(session);
  const features = "width=500,height=600";
  const server_page = `${fixture.origin}/signin-popup-page`;
  const provider_page = `http://localhost:${fixture.port}/signin-popup-page`;
  const gets = async (host) =>
    (await fixture.requests()).filter((r) => r.path === "/signin-popup-page" && r.headers.host === host);

  // Straight back to the server: the window goes by itself.
  const handed = await page.evaluate(([url, f]) => window.open(url, "x", f) !== null, [server_page, features]);
  assert.equal(handed, true, "the page got no handle of window sign-in");
  await wait_until("window sign-in shown", async () => (await x_windows("Sign in")).length === 1);
  await wait_until("the server's page loaded in it", async () => (await gets(fixture.host)).length === 1);
  await wait_until("window sign-in gone", async () => (await x_windows("Sign in", { visible: false })).length === 0,
    { timeout: 10000 });

  // At the provider's page it stays, and goes once the sign-in comes back to the server.
  await page.evaluate(([url, f]) => void window.open(url, "y", f), [provider_page, features]);
  await wait_until("window sign-in shown again", async () => (await x_windows("Sign in")).length === 1);
  const popup = await page_at(page.context().browser(), provider_page);
  await wait_until("the provider's page loaded", async () =>
    (await gets(`localhost:${fixture.port}`)).length === 1 && (await popup.title()) === "Sign-in pop-up");
  await sleep(4000);
  assert.equal((await x_windows("Sign in")).length, 1, "window sign-in went away at the provider's page");

  await popup.evaluate((url) => (window.location.href = url), server_page);
  await wait_until("the server's page loaded again", async () => (await gets(fixture.host)).length === 2);
  await wait_until("window sign-in gone again", async () => (await x_windows("Sign in", { visible: false })).length === 0,
    { timeout: 10000 });
  assert.equal(page.url(), `${fixture.origin}/`);
  assert.equal(await page.evaluate(() => window.__e2e_kept), "still here");
});
