// Self-update end to end: the program installed into a temporary prefix finds a newer signed
// package on the fixture, shows it in the tray and tells window main's page; choosing the tray
// item installs it and the program comes back as a new process running from the new files.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, readdir, readlink, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { SOURCE_DIR, Session, page_at, wait_until } from "./lib/harness.mjs";
import { choose, open_menu, start_trayer, tray_icon } from "./lib/tray.mjs";

const KEY = path.join(SOURCE_DIR, "tests/fixtures/update-key");
const NEW_FILE = "share/mirl_desktop/e2e-0.0.13";

function run(file, args, timeout = 120000) {
  return new Promise((done, fail) => {
    execFile(file, args, { timeout, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`${file} ${args.join(" ")}: ${stderr || error.message}`));
      else done(stdout);
    });
  });
}

// A prefix as the install rules write it, with the probe build as its program, and the
// package of the next version: the same files and one more.
async function install_and_package(session) {
  const root = await mkdtemp(path.join(os.tmpdir(), "mirl-e2e-update-"));
  session.defer(() => rm(root, { recursive: true, force: true }));
  const probe = process.env.MIRL_PROGRAM;
  const build = path.dirname(probe);
  const prefix = path.join(root, "mirl");
  const stage = path.join(root, "stage");
  for (const into of [prefix, stage]) {
    await run("cmake", ["--install", build, "--prefix", into, "--strip"]);
    await run("strip", ["-o", path.join(into, "bin/mirl_desktop"), probe]);
  }
  await writeFile(path.join(stage, NEW_FILE), "0.0.13\n");
  const archive = path.join(root, "mirl-desktop-0.0.13-linux-x86_64.tar.gz");
  await run("tar", ["-czf", archive, "-C", stage, "."]);
  await run("minisign", ["-S", "-s", path.join(KEY, "test.key"), "-m", archive]);
  await rm(stage, { recursive: true, force: true });
  return {
    prefix,
    program: path.join(prefix, "bin/mirl_desktop"),
    package: await readFile(archive),
    signature: await readFile(`${archive}.minisig`),
  };
}

// The processes whose program file is `file`.
async function running_from(file) {
  const found = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const exe = await readlink(`/proc/${name}/exe`).catch(() => null);
    if (exe === file) found.push(Number(name));
  }
  return found;
}

const PAGE = `<!doctype html><title>Mirl fixture</title><script>
window.__updates = [];
addEventListener("mirl-desktop-update", (e) => window.__updates.push(e.detail));
</script><p>fixture</p>`;

test("a newer signed package is downloaded once, announced, installed from the tray and restarted into", async (t) => {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const installed = await install_and_package(session);
  await start_trayer(session);
  const fixture = await session.fixture();
  await fixture.script({ path: "/", body: PAGE, headers: { "Content-Type": "text/html" } });
  await fixture.script({
    path: "/desktop/latest.json",
    json: {
      version: "0.0.13",
      notes: "e2e",
      pub_date: "2026-12-01T10:00:00Z",
      platforms: {
        "linux-x86_64": {
          url: `${fixture.origin}/p/mirl-0.0.13.tar.gz`,
          signature: installed.signature.toString("base64"),
        },
      },
    },
  });
  await fixture.script({ path: "/p/mirl-0.0.13.tar.gz", base64: installed.package.toString("base64") });

  const profile = await session.profile();
  process.env.MIRL_PROGRAM = installed.program;
  const env = {
    MIRL_SERVER: fixture.host,
    MIRL_TEST_UPDATE_MANIFEST: `${fixture.origin}/desktop/latest.json`,
    MIRL_TEST_UPDATE_KEY: (await readFile(path.join(KEY, "test.pub"))).toString("base64"),
    MIRL_TEST_UPDATE_FIRST_WAIT_MS: "2000",
    MIRL_TEST_UPDATE_INTERVAL_MS: "500",
  };
  const program = await session.program(profile, { env });
  const browser = await session.connect(program);
  const page = await page_at(browser, `${fixture.origin}/`);

  // The page hears of the update, and its start object carries it.
  await wait_until("the page event", () => page.evaluate(() => window.__updates.length > 0), { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.__updates), ["0.0.13"]);
  assert.equal(await page.evaluate(() => window.__MIRL_DESKTOP__?.update), "0.0.13");

  // Offered again at every later check, downloaded only once.
  const count = async (wanted) => (await fixture.requests()).filter((r) => r.path === wanted).length;
  await wait_until("three more checks", async () => (await count("/desktop/latest.json")) >= 4, { timeout: 30000 });
  assert.equal(await count("/p/mirl-0.0.13.tar.gz"), 1);
  assert.deepEqual(await page.evaluate(() => window.__updates), ["0.0.13"], "announced once");

  // A reload of the page hears of it again.
  await page.reload();
  await wait_until("the event after a reload", () => page.evaluate(() => window.__updates?.length === 1));

  const icon = await wait_until("the icon in the tray", tray_icon);
  const menu = await open_menu(program, icon);
  assert.ok(menu.entries.some((e) => e.text === "Restart to update to 0.0.13" && e.enabled), JSON.stringify(menu.entries));
  const old_pid = program.pid;
  await choose(menu, "Restart to update to 0.0.13");

  await wait_until("the old process's end", () => !program.alive(), { timeout: 30000 });
  assert.equal(program.child.exitCode, 0, program.tail());
  const [pid] = await wait_until("the new process", async () => {
    const found = (await running_from(installed.program)).filter((p) => p !== old_pid);
    return found.length ? found : null;
  }, { timeout: 30000 });
  session.defer(() => {
    try {
      process.kill(-pid, "SIGKILL");
    } catch {}
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  });
  // A new process, from the new package's files: its program file is there, not deleted.
  assert.equal(await readlink(`/proc/${pid}/exe`), installed.program);
  assert.equal((await readFile(path.join(installed.prefix, NEW_FILE))).toString(), "0.0.13\n");
  const leftovers = (await readdir(path.dirname(installed.prefix))).filter((n) => n.includes(".update-"));
  assert.deepEqual(leftovers, []);
  // It runs on: the single-instance guard was let go for it.
  await new Promise((done) => setTimeout(done, 2000));
  assert.ok((await running_from(installed.program)).includes(pid), "the new process ended");
});
