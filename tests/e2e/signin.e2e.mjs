// Browser sign-in as a user goes through it: the web app asks for it, the desktop's opener gets
// the server's sign-in address, the browser (curl here) comes back to the program's one-time
// listener, and window main trades the code for the server's session cookie.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { test } from "node:test";
import { page_at, session_for, start_with_opener, wait_until } from "./lib/harness.mjs";
import { start_trayer, tray_choose } from "./lib/tray.mjs";

const CONNECT_PAGE = "mirl://app/connect.html";
const SIGNED_IN_HEADING = "<h1>You're signed in</h1>";
const SIGNED_IN_TEXT = "<p>Go back to the Mirl app. You can close this tab.</p>";

// curl as the browser: the status, the body and the address it ended on.
function curl(url, { follow = false } = {}) {
  const args = ["-s", "--max-time", "15", "-w", "\n%{http_code} %{url_effective}"];
  if (follow) args.push("-L");
  args.push(url);
  return new Promise((done, fail) => {
    execFile("curl", args, { timeout: 20000 }, (error, stdout, stderr) => {
      if (error) return fail(new Error(`curl ${url}: ${error.message} ${stderr}`));
      const at = stdout.lastIndexOf("\n");
      const [status, effective] = stdout.slice(at + 1).split(" ");
      done({ status: Number(status), body: stdout.slice(0, at), url: effective });
    });
  });
}

const navigate = (page, url) => page.evaluate((to) => (window.location.href = to), url);

// Asks for a sign-in as the web app does; gives the address the browser was sent to.
async function sign_in_start(page, fixture, opener) {
  const before = (await opener.opened()).length;
  await navigate(page, "mirl-desktop://signin");
  const opened = await wait_until("the sign-in address handed to the opener", async () =>
    (await opener.opened())[before]);
  const url = new URL(opened);
  assert.equal(url.origin + url.pathname, `${fixture.origin}/api/auth/google`);
  assert.deepEqual([...url.searchParams.keys()], ["port", "state"]);
  assert.match(url.searchParams.get("port"), /^[1-9]\d*$/);
  assert.match(url.searchParams.get("state"), /^[0-9a-f]{32}$/);
  return { opened, port: url.searchParams.get("port"), state: url.searchParams.get("state") };
}

test("a browser sign-in ends with window main signed in to the server", async (t) => {
  const session = await session_for(t);
  const { fixture, opener, page } = await start_with_opener(session);
  assert.equal(page.url(), `${fixture.origin}/`, "the action moved window main");

  const first = await sign_in_start(page, fixture, opener);
  const second = await sign_in_start(page, fixture, opener);
  assert.notEqual(first.port, second.port);
  assert.notEqual(first.state, second.state);
  const callback = (start, code, state = start.state) =>
    `http://127.0.0.1:${start.port}/signin?code=${code}&state=${state}`;

  // Only the newest listener serves: the first one's port goes quiet.
  await wait_until("the first listener closed", async () => {
    try {
      await curl(callback(first, "old"));
      return false;
    } catch {
      return true;
    }
  });
  // A wrong state is refused and the listener keeps waiting.
  const wrong = await curl(callback(second, "abc", first.state));
  assert.equal(wrong.status, 404);
  assert.equal(wrong.body, "Not found");

  // The browser follows the server's sign-in page back to the listener with a code.
  const back = await curl(second.opened, { follow: true });
  assert.equal(back.status, 200, back.body);
  assert.ok(back.body.includes(SIGNED_IN_HEADING) && back.body.includes(SIGNED_IN_TEXT), back.body);
  const code = new URL(back.url).searchParams.get("code");
  assert.match(code, /^code-[0-9a-f]+$/);
  assert.equal(back.url, callback(second, code));

  const desktop = `${fixture.origin}/api/auth/desktop?code=${code}`;
  await wait_until("window main at the desktop sign-in", () => page.url() === desktop, { timeout: 15000 });
  await page.waitForLoadState("load", { timeout: 15000 });
  // The page's own requests now carry the session the server set.
  assert.equal(await page.evaluate(() => fetch("/api/state").then((r) => r.status)), 200);
  const requests = await fixture.requests();
  const state = requests.filter((r) => r.path === "/api/state").at(-1);
  assert.match(state?.headers.cookie ?? "", /(^|; )mirl_session=session-[0-9a-f]+(;|$)/, "no session cookie");

  // The listener has ended.
  await assert.rejects(curl(callback(second, code)));
});

test("a sign-in link pasted into the connect page opens in window main", async (t) => {
  const session = await session_for(t);
  await start_trayer(session);
  const { fixture, program, browser, page } = await start_with_opener(session);

  await tray_choose(program, "Server and sign-in…");
  const connect = await page_at(browser, CONNECT_PAGE);
  await connect.locator("#link-form").waitFor({ state: "visible", timeout: 15000 });

  const submit = async (link) => {
    await connect.fill("#link", link, { timeout: 10000 });
    await connect.click("#link-go", { timeout: 10000, noWaitAfter: true });
  };
  // Each refusal differs from the one before it, so each is seen to arrive.
  const refusals = [
    ["https://elsewhere.example/api/auth/verify?token=t0", `That isn't a sign-in link for ${fixture.origin}`],
    ["not a link", "That isn't a link"],
    [`${fixture.origin}/api/auth/verify/?token=t0`, `That isn't a sign-in link for ${fixture.origin}`],
  ];
  for (const [link, text] of refusals) {
    await submit(link);
    await wait_until(`"${text}" shown for ${link}`, async () => (await connect.textContent("#link-err")) === text);
  }
  assert.equal(page.url(), `${fixture.origin}/`, "a refused link moved window main");

  const link = `${fixture.origin}/api/auth/verify?token=t1#done`;
  await submit(`  ${link}  `);
  await wait_until("window main at the sign-in link", () => page.url() === link, { timeout: 15000 });
  assert.equal(await connect.textContent("#link-err"), "");
  await page.waitForLoadState("load", { timeout: 15000 });
  assert.equal(await page.evaluate(() => fetch("/api/state").then((r) => r.status)), 200);
  const verify = (await fixture.requests()).filter((r) => r.path.startsWith("/api/auth/verify"));
  assert.deepEqual(verify.map((r) => r.path), ["/api/auth/verify?token=t1"]);
  const state = (await fixture.requests()).filter((r) => r.path === "/api/state").at(-1);
  assert.match(state?.headers.cookie ?? "", /(^|; )mirl_session=session-[0-9a-f]+(;|$)/, "no session cookie");
});
