// The HTTP module as the running program has it: until its first transfer neither build maps
// libcurl or any library of its chain, an exit before that loads none, and the first transfer
// loads the module beside the program and goes out through it: the module the program found
// at its start, even once an install has replaced the program's folder.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFile, cp, mkdtemp, readFile, rename, rm, stat, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { SOURCE_DIR, devtools_pages, page_at, session_for, wait_until } from "./lib/harness.mjs";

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

// The inodes of the files named `name` that the process maps now, deleted ones too.
async function mapped_inodes(pid, name) {
  const inodes = new Set();
  for (const line of (await readFile(`/proc/${pid}/maps`, "utf8")).split("\n")) {
    const fields = line.split(/\s+/);
    if (fields[5] && path.basename(fields[5]) === name) inodes.add(Number(fields[4]));
  }
  return [...inodes];
}

function run(file, args, timeout = 120000) {
  return new Promise((done, fail) => {
    execFile(file, args, { timeout, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`${file} ${args.join(" ")}: ${stderr || error.message}`));
      else done(stdout);
    });
  });
}

// Asks the welcome page for the server check, the program's first transfer, and waits until
// the fixture has it. Not awaited: a chosen server may close the page before its answer.
async function first_transfer(page, fixture) {
  void page
    .evaluate((address) => window.__SHELL__.invoke("set_server", { address }).catch(String), fixture.host)
    .catch(() => {});
  await wait_until("the server check at the fixture", async () =>
    (await fixture.requests()).some((request) => request.path === "/health"),
  );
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

  // The server check of the welcome page: the program's own request to the fixture.
  await first_transfer(page, fixture);
  const names = await mapped(program.pid);
  assert.ok(names.includes(HTTP_MODULE), names.join(" "));
  assert.ok(names.some((name) => name.startsWith("libcurl.so")), names.join(" "));
});

// An install in a folder of its own, with the probe build as the installed program, so that
// the test can drive it.
async function install_probe(session) {
  const root = await mkdtemp(path.join(os.tmpdir(), "mirl-e2e-modules-"));
  session.defer(() => rm(root, { recursive: true, force: true }));
  const prefix = path.join(root, "prefix");
  const folder = path.join(prefix, "lib/mirl-desktop");
  const probe = process.env.MIRL_PROGRAM;
  await run("cmake", ["--install", path.dirname(probe), "--prefix", prefix, "--strip"]);
  await run("strip", ["-o", path.join(folder, "mirl_desktop"), probe]);
  return { prefix, folder };
}

test("an installed copy whose folder a newer install replaced still makes its first transfer with its own module", async (t) => {
  const session = session_for(t);
  const { prefix, folder } = await install_probe(session);
  const original = (await stat(path.join(folder, HTTP_MODULE))).ino;

  const profile = await session.profile();
  const fixture = await session.fixture();
  const program = await session.program(profile, { file: path.join(prefix, "bin/mirl_desktop") });
  const browser = await session.connect(program);
  const page = await page_at(browser, CONNECT_PAGE);
  await page.locator("#server-go").waitFor({ state: "attached", timeout: 15000 });
  assert.deepEqual(await mapped_inodes(program.pid, HTTP_MODULE), []);

  // A newer install swaps its folder in by rename and removes the old one; its HTTP module
  // is of another build (here another module's file, which has no transport at all).
  const next = path.join(prefix, "lib/mirl-desktop.next");
  await cp(folder, next, { recursive: true, verbatimSymlinks: true });
  await copyFile(path.join(folder, "mirl_update_tools.so"), path.join(next, HTTP_MODULE));
  await rename(folder, path.join(prefix, "lib/mirl-desktop.old"));
  await rename(next, folder);
  await rm(path.join(prefix, "lib/mirl-desktop.old"), { recursive: true, force: true });
  const replaced = (await stat(path.join(folder, HTTP_MODULE))).ino;
  assert.notEqual(replaced, original);

  await first_transfer(page, fixture);
  assert.deepEqual(await mapped_inodes(program.pid, HTTP_MODULE), [original], "the module it started with");
  assert.ok(!program.tail().includes("another build"), program.tail());
});

test("an installed copy whose HTTP module was cut short keeps running and says the module is damaged", async (t) => {
  const session = session_for(t);
  const { prefix, folder } = await install_probe(session);
  // Cut in the middle of its code, its build id (near the start) intact: loaded as it is,
  // the first touch of the missing part would end the program with a bus error.
  const module = path.join(folder, HTTP_MODULE);
  const whole = await readFile(module);
  const id_note = whole.indexOf(Buffer.from("GNU\0"));
  assert.ok(id_note > 0 && id_note < whole.length / 4, "the build id note lies near the start");
  await writeFile(module, whole.subarray(0, Math.floor(whole.length / 2)));

  const profile = await session.profile();
  const fixture = await session.fixture();
  const program = await session.program(profile, {
    file: path.join(prefix, "bin/mirl_desktop"),
    env: {
      // The update check is the program's first transfer here, and says why it failed.
      MIRL_TEST_UPDATE_MANIFEST: `${fixture.origin}/desktop/latest.json`,
      MIRL_TEST_UPDATE_KEY: (await readFile(path.join(SOURCE_DIR, "tests/fixtures/update-key/test.pub"))).toString("base64"),
      MIRL_TEST_UPDATE_FIRST_WAIT_MS: "500",
      MIRL_TEST_UPDATE_INTERVAL_MS: "3600000",
    },
  });
  await program
    .wait_for_line(`[mirl] updates: can't fetch the update manifest: the program's module ${module} is damaged; reinstall Mirl`, 30000)
    .catch((error) => {
      throw new Error(`${error.message}:\n${program.tail()}`);
    });

  // The welcome page's server check fails as any unreachable server does; the program goes on.
  const browser = await session.connect(program);
  const page = await page_at(browser, CONNECT_PAGE);
  const said = await page.evaluate(
    (address) => window.__SHELL__.invoke("set_server", { address }).then(() => "chosen", String),
    fixture.host,
  );
  assert.match(said, /Nothing answered at /);
  assert.ok(program.alive(), program.tail());
  assert.deepEqual(await mapped_inodes(program.pid, HTTP_MODULE), [], "the damaged module was never mapped");
  assert.deepEqual((await fixture.requests()).length, 0);
});
