// The exit with a request in flight: a server check hung on the fixture does not hold the
// program once it is told to end, and a start made while a copy is ending is not lost.

import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { Session, page_at, wait_until, x_windows } from "./lib/harness.mjs";

const CONNECT_PAGE = "mirl://app/connect.html";
const WELCOME = "Welcome to Mirl";
const HELD_LINE = "[mirl-test] exit held";
// Well under the server check's own 8 s limit, which is what used to end such an exit.
const EXIT_BOUND = 5000;

async function session_for(t) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  return session;
}

// The program without a server, its welcome page asking the fixture's /health, which never
// answers; returns once the fixture has the request.
async function start_with_hung_check(session, profile, fixture, env = {}) {
  await fixture.script({ method: "GET", path: "/health", hang: true });
  const program = await session.program(profile, { env, name: "first" });
  const browser = await session.connect(program);
  const page = await page_at(browser, CONNECT_PAGE);
  await page.locator("#server-go").waitFor({ state: "attached", timeout: 15000 });
  // Not awaited: the answer never comes.
  void page
    .evaluate((address) => window.__SHELL__.invoke("set_server", { address }).catch(String), fixture.host)
    .catch(() => {});
  await wait_until("the server check at the fixture", async () =>
    (await fixture.requests()).some((request) => request.path === "/health"),
  );
  // The page's connection goes before the program does.
  await browser.close();
  return program;
}

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  test(`${signal} ends the program while a server check hangs`, async (t) => {
    const session = await session_for(t);
    const profile = await session.profile();
    const fixture = await session.fixture();
    const program = await start_with_hung_check(session, profile, fixture);

    const ended = await program.stop(signal, EXIT_BOUND);
    assert.ok(ended.ended_by_itself, `still running ${EXIT_BOUND} ms after ${signal}:\n${program.tail()}`);
    assert.equal(ended.code, 0, `ended with ${ended.code ?? ended.signal}:\n${program.tail()}`);
    assert.ok(!program.output.includes("[mirl] task:"), program.tail());
  });
}

test("a start while the running copy ends waits for it and runs as the first copy", async (t) => {
  const session = await session_for(t);
  const profile = await session.profile();
  const fixture = await session.fixture();
  const release = path.join(profile.root, "release-exit");
  const first = await start_with_hung_check(session, profile, fixture, { MIRL_TEST_HOLD_EXIT: release });

  // The first copy's loop has ended; it still holds the guard's lock and the hung request.
  first.child.kill("SIGTERM");
  await first.wait_for_line(HELD_LINE, 15000);
  let second_ready = false;
  const starting = session.program(profile, { name: "second" }).then((second) => {
    second_ready = true;
    return second;
  });
  starting.catch(() => {});
  await new Promise((done) => setTimeout(done, 1500));
  assert.ok(first.alive(), "the first copy did not wait where it was held");
  assert.equal(second_ready, false, "the second start ran beside the first copy");

  await writeFile(release, "");
  await wait_until("the first copy's end", () => !first.alive(), { timeout: EXIT_BOUND });
  assert.equal(first.child.exitCode, 0, first.tail());

  const second = await starting;
  assert.ok(!second.output.includes("did not answer"), second.tail());
  await wait_until("the second copy's welcome window", async () => (await x_windows(WELCOME)).length === 1);
  const browser = await session.connect(second);
  const page = await page_at(browser, CONNECT_PAGE);
  assert.equal(await page.title(), WELCOME);
  assert.ok(second.alive(), `the second copy ended:\n${second.tail()}`);
});
