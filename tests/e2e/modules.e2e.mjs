// The HTTP module as the running program has it: until its first transfer neither build maps
// libcurl or any library of its chain, an exit before that loads none, and the first transfer
// loads the module beside the program and goes out through it.

import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { devtools_pages, page_at, session_for, wait_until } from "./lib/harness.mjs";

const CONNECT_PAGE = "mirl://app/connect.html";
const HELD_LINE = "[mirl-test] exit held";
const HTTP_MODULE = "mirl_http.so";
// libcurl and what it brings along, none of which the first page needs.
const HTTP_LIBRARIES = [
  "libcurl",
  "libgnutls",
  "libnettle",
  "libp11-kit",
  "libldap",
  "liblber",
  "libssh2",
  "librtmp",
  "libsasl2",
  "libnghttp2",
  "libidn2",
  "libpsl",
];

// The file names of the shared objects the process maps now.
async function mapped(pid) {
  const names = new Set();
  for (const line of (await readFile(`/proc/${pid}/maps`, "utf8")).split("\n")) {
    const file = line.split(/\s+/)[5];
    if (file && file.includes(".so")) names.add(path.basename(file));
  }
  return [...names];
}

function http_libraries_in(names) {
  return names.filter((name) => name === HTTP_MODULE || HTTP_LIBRARIES.some((lib) => name.startsWith(`${lib}.so`) || name.startsWith(`${lib}-`)));
}

test("neither build maps the HTTP libraries while its first page shows", async (t) => {
  const session = session_for(t);
  const probe = process.env.MIRL_PROGRAM;
  for (const file of [probe, path.join(path.dirname(probe), "mirl_desktop")]) {
    const name = path.basename(file);
    const profile = await session.profile();
    const program = await session.program(profile, { file, name, ready: false });
    await wait_until(
      `${name}'s welcome page`,
      async () => (await devtools_pages(program)).some((page) => page.url === CONNECT_PAGE),
      { timeout: 60000, interval: 200 },
    );
    const names = await mapped(program.pid);
    assert.ok(names.some((n) => n.startsWith("libQt6WebEngineCore")), names.join(" "));
    assert.deepEqual(http_libraries_in(names), [], `${name} maps them before any transfer`);
    await program.stop("SIGKILL", 5000);
  }
});

test("an exit before any transfer loads no HTTP library", async (t) => {
  const session = session_for(t);
  const profile = await session.profile();
  const release = path.join(profile.root, "release-exit");
  const program = await session.program(profile, { env: { MIRL_TEST_HOLD_EXIT: release } });
  const browser = await session.connect(program);
  await page_at(browser, CONNECT_PAGE);
  await browser.close();

  program.child.kill("SIGTERM");
  await program.wait_for_line(HELD_LINE, 15000);
  assert.deepEqual(http_libraries_in(await mapped(program.pid)), []);
  await writeFile(release, "");
  await wait_until("the program's end", () => !program.alive(), { timeout: 15000 });
  assert.equal(program.child.exitCode, 0, program.tail());
});

test("the first transfer loads the HTTP module beside the program and goes out through it", async (t) => {
  const session = session_for(t);
  const profile = await session.profile();
  const fixture = await session.fixture();
  const program = await session.program(profile);
  const browser = await session.connect(program);
  const page = await page_at(browser, CONNECT_PAGE);
  await page.locator("#server-go").waitFor({ state: "attached", timeout: 15000 });
  assert.deepEqual(http_libraries_in(await mapped(program.pid)), []);

  // The server check of the welcome page: the program's own request to the fixture. Not
  // awaited: a chosen server may close the page before its answer comes back.
  void page
    .evaluate((address) => window.__SHELL__.invoke("set_server", { address }).catch(String), fixture.host)
    .catch(() => {});
  await wait_until("the server check at the fixture", async () =>
    (await fixture.requests()).some((request) => request.path === "/health"),
  );
  const names = await mapped(program.pid);
  assert.ok(names.includes(HTTP_MODULE), names.join(" "));
  assert.ok(names.some((name) => name.startsWith("libcurl.so")), names.join(" "));
});
