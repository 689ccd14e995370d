// Self-update end to end: the program installed into a ~/.local prefix that other programs and
// its own data folder share finds a newer signed package on the fixture, shows it in the tray
// and tells window main's page; choosing the tray item installs it, and once the old process
// has ended, however slowly, the program comes back as a new process running from the new
// files. Nothing in the prefix but the program's own folder changes.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, lstat, mkdir, mkdtemp, readFile, readdir, readlink, rename, rm, stat, symlink, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { IDENTIFIER, SOURCE_DIR, Session, page_at, wait_until } from "./lib/harness.mjs";
import { choose, open_menu, start_trayer, tray_icon } from "./lib/tray.mjs";

const KEY = path.join(SOURCE_DIR, "tests/fixtures/update-key");
const PROGRAM_DIR = "lib/mirl-desktop";
const NEW_FILE = "e2e-0.0.13";
// The lock an install holds, which the program makes beside its folder and leaves there.
const LOCK_FILE = "lib/.mirl-desktop.update.lock";
// The probe build, which each test installs into a prefix of its own.
const PROBE = process.env.MIRL_PROGRAM;

function run(file, args, timeout = 120000) {
  return new Promise((done, fail) => {
    execFile(file, args, { timeout, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`${file} ${args.join(" ")}: ${stderr || error.message}`));
      else done(stdout);
    });
  });
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The install rules into `prefix` with the probe build as the program, and the package of the
// next version: the program's folder with one more file.
async function install_and_package(session, prefix, { extra = async () => {} } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), "mirl-e2e-update-"));
  session.defer(() => rm(root, { recursive: true, force: true }));
  const probe = PROBE;
  const build = path.dirname(probe);
  const stage = path.join(root, "stage");
  for (const into of [prefix, stage]) {
    await run("cmake", ["--install", build, "--prefix", into, "--strip"]);
    await run("strip", ["-o", path.join(into, PROGRAM_DIR, "mirl_desktop"), probe]);
  }
  await writeFile(path.join(stage, PROGRAM_DIR, NEW_FILE), "0.0.13\n");
  await extra(path.join(stage, PROGRAM_DIR));
  const archive = path.join(root, "mirl-desktop-0.0.13-linux-x86_64.tar.gz");
  await run("tar", ["-czf", archive, "-C", path.join(stage, PROGRAM_DIR), "."]);
  // Signed as the release process signs: the version and the platform in the trusted comment.
  await run("minisign", ["-S", "-s", path.join(KEY, "test.key"), "-m", archive, "-t", "mirl-desktop 0.0.13 linux-x86_64"]);
  await rm(stage, { recursive: true, force: true });
  return {
    prefix,
    command: path.join(prefix, "bin/mirl_desktop"),
    program: path.join(prefix, PROGRAM_DIR, "mirl_desktop"),
    package: await readFile(archive),
    signature: await readFile(`${archive}.minisig`),
  };
}

// What else lives in a user's ~/.local: other programs' files and the program's data folder.
async function add_neighbours(prefix, data_dir) {
  const files = {
    "bin/other-tool": "#!/bin/sh\necho other\n",
    "lib/libother.so.1": "ELF of another program",
    "lib/other-app/data.bin": "x".repeat(4096),
    "share/applications/other.desktop": "[Desktop Entry]\nName=Other\n",
    "share/icons/hicolor/48x48/apps/other.png": "png",
  };
  for (const [name, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(prefix, name)), { recursive: true });
    await writeFile(path.join(prefix, name), text);
  }
  await chmod(path.join(prefix, "bin/other-tool"), 0o755);
  await symlink("other-tool", path.join(prefix, "bin/other-link"));
  // The data folder: this computer's server's database and a file in the web profile.
  await mkdir(path.join(data_dir, "this-computer/data"), { recursive: true });
  await writeFile(path.join(data_dir, "this-computer/data/mirl.db"), "the user's database");
  await mkdir(path.join(data_dir, "webview"), { recursive: true });
  await writeFile(path.join(data_dir, "webview/kept-by-test"), "kept");
}

// Every path under root with its kind, mode and contents (or link target).
async function snapshot(root, skip) {
  const tree = {};
  const walk = async (folder) => {
    for (const name of (await readdir(folder)).sort()) {
      const full = path.join(folder, name);
      const relative = path.relative(root, full);
      if (skip(relative)) continue;
      const info = await lstat(full);
      const mode = (info.mode & 0o7777).toString(8);
      if (info.isSymbolicLink()) tree[relative] = `link ${mode} ${await readlink(full)}`;
      else if (info.isDirectory()) {
        tree[relative] = `folder ${mode}`;
        await walk(full);
      } else tree[relative] = `file ${mode} ${createHash("sha256").update(await readFile(full)).digest("hex")}`;
    }
  };
  await walk(root);
  return tree;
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

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The manifest that offers the package the fixture serves at /p/mirl-0.0.13.tar.gz.
function manifest(fixture, installed) {
  return {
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
  };
}

const PAGE = `<!doctype html><title>Mirl fixture</title><script>
window.__updates = [];
addEventListener("mirl-desktop-update", (e) => window.__updates.push(e.detail));
</script><p>fixture</p>`;

// The installed program, offered the package once a second after its start; back once its
// page has heard of the update. `env`: more of the program's environment.
async function start_offered(session, profile, installed, env = {}) {
  const fixture = await session.fixture();
  await fixture.script({ path: "/", body: PAGE, headers: { "Content-Type": "text/html" } });
  await fixture.script({ path: "/p/mirl-0.0.13.tar.gz", base64: installed.package.toString("base64") });
  await fixture.script(manifest(fixture, installed));
  const program = await session.program(profile, {
    file: installed.command,
    env: {
      MIRL_SERVER: fixture.host,
      MIRL_TEST_UPDATE_MANIFEST: `${fixture.origin}/desktop/latest.json`,
      MIRL_TEST_UPDATE_KEY: (await readFile(path.join(KEY, "test.pub"))).toString("base64"),
      MIRL_TEST_UPDATE_FIRST_WAIT_MS: "1000",
      MIRL_TEST_UPDATE_INTERVAL_MS: "3600000",
      ...env,
    },
  });
  const browser = await session.connect(program);
  const page = await page_at(browser, `${fixture.origin}/`);
  await wait_until("the page event", () => page.evaluate(() => window.__updates?.length > 0), { timeout: 30000 });
  return { program, page };
}

// The copy that the update's restart started from the installed program's file, ended with
// the test; `others`: the pids of other copies that run it.
async function restarted(session, installed, old_pid, others = []) {
  const [pid] = await wait_until("the restarted process", async () => {
    const found = (await running_from(installed.program)).filter((p) => p !== old_pid && !others.includes(p));
    return found.length ? found : null;
  }, { timeout: 30000 });
  session.defer(() => {
    for (const target of [-pid, pid]) {
      try {
        process.kill(target, "SIGKILL");
      } catch {}
    }
  });
  return pid;
}

test("a newer signed package is downloaded once, announced, installed from the tray into a shared prefix and restarted into", async (t) => {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const profile = await session.profile();
  // A ~/.local as users have it: the install, other programs and the data folder share it.
  const prefix = path.join(profile.env.HOME, ".local");
  const data_dir = path.join(prefix, "share", IDENTIFIER);
  const installed = await install_and_package(session, prefix);
  await add_neighbours(prefix, data_dir);
  // The web engine writes its own profile files as it runs; the rest must stay as it is.
  const engine_files = (relative) =>
    relative.startsWith(path.join("share", IDENTIFIER, "webview") + "/") &&
    relative !== path.join("share", IDENTIFIER, "webview/kept-by-test");
  const outside = (relative) =>
    relative === PROGRAM_DIR || relative.startsWith(PROGRAM_DIR + "/") || relative === LOCK_FILE || engine_files(relative);
  const before = await snapshot(prefix, outside);
  assert.ok(before["bin/mirl_desktop"]?.startsWith("link "), "the command is a link into the program's folder");
  const old_inode = (await stat(installed.program)).ino;

  await start_trayer(session);
  const fixture = await session.fixture();
  await fixture.script({ path: "/", body: PAGE, headers: { "Content-Type": "text/html" } });
  await fixture.script({ path: "/p/mirl-0.0.13.tar.gz", base64: installed.package.toString("base64") });

  const release = path.join(profile.root, "release-exit");
  const env = {
    XDG_DATA_HOME: path.join(prefix, "share"),
    MIRL_SERVER: fixture.host,
    MIRL_TEST_UPDATE_MANIFEST: `${fixture.origin}/desktop/latest.json`,
    MIRL_TEST_UPDATE_KEY: (await readFile(path.join(KEY, "test.pub"))).toString("base64"),
    MIRL_TEST_UPDATE_FIRST_WAIT_MS: "2000",
    MIRL_TEST_UPDATE_INTERVAL_MS: "500",
    // The old copy's exit is held until the test lets it go: an exit slower than any bound.
    MIRL_TEST_HOLD_EXIT: release,
  };
  // The tray's icon is found by the program file's name.
  process.env.MIRL_PROGRAM = installed.command;
  const program = await session.program(profile, { env, file: installed.command });
  const browser = await session.connect(program);
  const page = await page_at(browser, `${fixture.origin}/`);
  // Offered only once the page has loaded: an update that is ready when a load finishes is
  // told to the page again, so one announced while the page still loads would be heard twice.
  await wait_until("the page loaded", () => page.evaluate(() => document.readyState === "complete"));
  await fixture.script(manifest(fixture, installed));

  // The page hears of the update, and its start object carries it.
  await wait_until("the page event", () => page.evaluate(() => window.__updates.length > 0), { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.__updates), ["0.0.13"]);
  assert.equal(await page.evaluate(() => window.__MIRL_DESKTOP__?.update), "0.0.13");

  // Offered again at every later check, downloaded only once.
  const count = async (wanted) => (await fixture.requests()).filter((r) => r.path === wanted).length;
  const checks = await count("/desktop/latest.json");
  await wait_until("three more checks", async () => (await count("/desktop/latest.json")) >= checks + 3, { timeout: 30000 });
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

  // The old copy has installed, started the new one and is still ending.
  await program.wait_for_line("[mirl-test] exit held", 30000);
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
  // Longer than a start waits for a running copy's lock: the new copy waits on for the old.
  await sleep(12000);
  assert.ok(program.alive(), "the old copy's exit is still held");
  assert.ok(alive(pid), "the new copy gave up while the old one was ending");

  await writeFile(release, "");
  await wait_until("the old process's end", () => !program.alive(), { timeout: 30000 });
  assert.equal(program.child.exitCode, 0, program.tail());

  // The new copy takes over: it shows window main. (Its DevTools port, the old one's, may
  // still be taken by the old connections' ends, so the window is found on the display.)
  await wait_until("the new copy's main window", async () => {
    if (!alive(pid)) throw new Error("the new copy ended");
    const found = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^Mirl$"]).catch(() => "");
    return found.trim().length > 0;
  }, { timeout: 60000 });

  // A new process, from the new package's files: its program file is there, not deleted.
  assert.equal(await readlink(`/proc/${pid}/exe`), installed.program);
  assert.equal((await stat(`/proc/${pid}/exe`)).ino, (await stat(installed.program)).ino);
  assert.notEqual((await stat(installed.program)).ino, old_inode);
  assert.equal((await readFile(path.join(prefix, PROGRAM_DIR, NEW_FILE))).toString(), "0.0.13\n");
  const leftovers = (await readdir(path.join(prefix, "lib"))).filter((n) => n.includes(".update-"));
  assert.deepEqual(leftovers, []);

  // Everything but the program's folder (and the engine's own files) byte for byte as before.
  assert.deepEqual(await snapshot(prefix, outside), before);
  assert.ok((await stat(path.join(data_dir, "webview"))).isDirectory());
  assert.ok(alive(pid), "the new process ended");
});

test("a disk that fills while the update unpacks leaves the old program whole and running", async (t) => {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const profile = await session.profile();
  // The next version also carries a file larger than the room that will be left.
  const built = path.join(profile.root, "built");
  const large = async (folder) => {
    const { size } = await stat(path.join(folder, "mirl_desktop"));
    await writeFile(path.join(folder, "libe2e-large.so"), Buffer.alloc(size, 7));
  };
  const made = await install_and_package(session, built, { extra: large });
  const used = Number((await run("du", ["-sb", built])).split(/\s/)[0]);
  // The prefix on a small file system of its own: room for the program once, not twice.
  const disk = path.join(profile.root, "small");
  await mkdir(disk);
  try {
    await run("mount", ["-t", "tmpfs", "-o", `size=${Math.ceil((used * 1.5) / 4096) * 4096}`, "mirl-e2e", disk]);
  } catch (error) {
    t.skip(`needs a tmpfs of its own (mount, as root): ${error.message}`);
    return;
  }
  session.defer(() => run("umount", ["-l", disk]));
  const prefix = path.join(disk, ".local");
  await run("cp", ["-a", built, prefix]);
  const installed = {
    ...made,
    command: path.join(prefix, "bin/mirl_desktop"),
    program: path.join(prefix, PROGRAM_DIR, "mirl_desktop"),
  };
  const before = await snapshot(prefix, (relative) => relative === LOCK_FILE);
  const old_inode = (await stat(installed.program)).ino;

  const { program, page } = await start_offered(session, profile, installed);

  // The web app's desktop action installs and restarts.
  const old_pid = program.pid;
  await page.evaluate(() => {
    location.href = "mirl-desktop://update";
  }).catch(() => {});
  // Which file runs out of room depends on the archive's order.
  const said = /^\[mirl\] updates: install 0\.0\.13: can't write [^:]+: No space left on device$/;
  await wait_until("the old process's end", () => !program.alive(), { timeout: 30000 });
  assert.ok(program.lines().some((line) => said.test(line)), program.tail());

  // The restart comes back into the old program: its very file, byte for byte as before.
  const pid = await restarted(session, installed, old_pid);
  await wait_until("the restarted copy's main window", async () => {
    if (!alive(pid)) throw new Error("the restarted copy ended");
    const found = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^Mirl$"]).catch(() => "");
    return found.trim().length > 0;
  }, { timeout: 60000 });
  assert.equal((await stat(`/proc/${pid}/exe`)).ino, old_inode, "the same program file runs");
  assert.deepEqual(await snapshot(prefix, (relative) => relative === LOCK_FILE), before, "the prefix is as it was");
});

test("a download is not installed over a newer install that replaced the program's folder since", async (t) => {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const profile = await session.profile();
  const prefix = path.join(profile.root, ".local");
  const installed = await install_and_package(session, prefix);
  const folder = path.join(prefix, PROGRAM_DIR);

  const { program, page } = await start_offered(session, profile, installed);

  // A newer install swaps in a folder of its own, as a package manager would, and removes the
  // old one: the running copy's program file is gone from the folder.
  const next = path.join(prefix, "lib/mirl-desktop.next");
  await run("cp", ["-a", folder, next]);
  await writeFile(path.join(next, "e2e-newer"), "newer\n");
  await rename(folder, path.join(prefix, "lib/mirl-desktop.old"));
  await rename(next, folder);
  await rm(path.join(prefix, "lib/mirl-desktop.old"), { recursive: true, force: true });
  const newer = await snapshot(folder, () => false);
  const newer_inode = (await stat(installed.program)).ino;

  const old_pid = program.pid;
  await page.evaluate(() => {
    location.href = "mirl-desktop://update";
  }).catch(() => {});
  await wait_until("the old process's end", () => !program.alive(), { timeout: 30000 });
  const said = `[mirl] updates: install 0.0.13: Mirl can't update itself: its program in ${folder} was replaced since it started`;
  assert.ok(program.lines().includes(said), program.tail());

  // The restart comes back into what is there: the newer install, untouched.
  const pid = await restarted(session, installed, old_pid);
  assert.equal((await stat(`/proc/${pid}/exe`)).ino, newer_inode, "the newer install's program runs");
  assert.deepEqual(await snapshot(folder, () => false), newer, "the newer install is as it was");
  await assert.rejects(stat(path.join(folder, NEW_FILE)), "nothing of the download was installed");
});

const AGENT_ENTRY = path.join(SOURCE_DIR, "tests/fixtures/agent/index.ts");
const STARTED_AGAIN = "[mirl-test] started again from the installed program";
const HELD_AFTER_SWAP = /^\[mirl-test\] install held after the swap, the old program in (.+)$/;

// A copy of the installed program in a session of its own (another user's or login's), with
// the fixture agent to lend through and its own manifest and package on the fixture, so what
// the fixture serves it tells its transfers from the other copies'.
async function start_copy(session, fixture, installed, name, { file = installed.command, env = {}, ready = true } = {}) {
  const profile = await session.profile();
  await fixture.script({ path: `/${name}/mirl-0.0.13.tar.gz`, base64: installed.package.toString("base64") });
  const offer = manifest(fixture, installed);
  offer.json.platforms["linux-x86_64"].url = `${fixture.origin}/${name}/mirl-0.0.13.tar.gz`;
  await fixture.script({ path: `/${name}/latest.json`, json: offer.json });
  const agent_file = path.join(profile.env.HOME, ".mirl", "agent.json");
  await mkdir(path.dirname(agent_file), { recursive: true });
  await writeFile(agent_file, JSON.stringify({ server: fixture.origin, token: "t1", deviceId: "d1", folders: [] }));
  const report = path.join(profile.root, "agent-report.json");
  const program = await session.program(profile, {
    name,
    file,
    ready,
    env: {
      MIRL_SERVER: fixture.host,
      MIRL_TEST_UPDATE_MANIFEST: `${fixture.origin}/${name}/latest.json`,
      MIRL_TEST_UPDATE_KEY: (await readFile(path.join(KEY, "test.pub"))).toString("base64"),
      MIRL_TEST_UPDATE_FIRST_WAIT_MS: "500",
      MIRL_TEST_UPDATE_INTERVAL_MS: "500",
      BUN_PATH: process.env.MIRL_BUN,
      MIRL_AGENT_ENTRY: AGENT_ENTRY,
      MIRL_AGENT_REPORT: report,
      ...env,
    },
  });
  return { name, program, report };
}

// The lending agent the copy started: its report, once there.
async function agent_of(copy) {
  return wait_until(`${copy.name}'s lending agent`, async () => {
    try {
      return JSON.parse(await readFile(copy.report, "utf8"));
    } catch {
      if (!copy.program.alive()) throw new Error(`${copy.name} ended:\n${copy.program.tail()}`);
      return undefined;
    }
  }, { timeout: 30000 });
}

async function downloaded(fixture, copy) {
  const wanted = `/${copy.name}/mirl-0.0.13.tar.gz`;
  await wait_until(`${copy.name}'s download`, async () => {
    if (!copy.program.alive()) throw new Error(`${copy.name} ended:\n${copy.program.tail()}`);
    return (await fixture.requests()).some((r) => r.path === wanted);
  }, { timeout: 30000 });
}

test("a copy started from the old program while an install swaps the folder runs the new one whole; a copy running the old one says once that it was replaced", async (t) => {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const root = await session.profile();
  const prefix = path.join(root.root, ".local");
  const installed = await install_and_package(session, prefix);
  const folder = path.join(prefix, PROGRAM_DIR);
  const keeper = path.join(folder, "mirl_keeper");
  const fixture = await session.fixture();

  // A copy of another session, running since before the install, its first download done.
  const running = await start_copy(session, fixture, installed, "running");
  await agent_of(running);
  await downloaded(fixture, running);

  // The copy that installs, held once the new program is swapped in and before the old one's
  // folder is removed.
  const profile = await session.profile();
  const release_install = path.join(profile.root, "release-install");
  const { program: installer, page } = await start_offered(session, profile, installed, { MIRL_TEST_HOLD_SWAPPED: release_install });
  // Not waited for: the install holds the program's main thread, and with it the answer to
  // this call, until the hold ends; by then the old folder would be gone.
  page.evaluate(() => {
    location.href = "mirl-desktop://update";
  }).catch(() => {});
  const old = await wait_until("the install held after the swap", () => {
    if (!installer.alive()) throw new Error(`the installing copy ended:\n${installer.tail()}`);
    for (const line of installer.lines()) {
      const held = line.match(HELD_AFTER_SWAP);
      if (held) return held[1];
    }
    return null;
  }, { timeout: 30000 });
  assert.ok(path.basename(old).startsWith(".mirl-desktop.update-"), old);
  const new_inode = (await stat(installed.program)).ino;
  assert.notEqual((await stat(path.join(old, "mirl_desktop"))).ino, new_inode);

  // Copies that run the old program: one started now, while its folder is still there, and one
  // that went on to open its files only once the install removed them.
  const release_start = path.join(profile.root, "release-start");
  const swapped = await start_copy(session, fixture, installed, "swapped", { file: path.join(old, "mirl_desktop") });
  const late = await start_copy(session, fixture, installed, "late", {
    file: path.join(old, "mirl_desktop"),
    env: { MIRL_TEST_HOLD_START: release_start },
    ready: false,
  });
  await late.program.wait_for_line("[mirl-test] start held", 30000);
  await writeFile(release_install, "");
  await wait_until("the old program's folder removed", () => stat(old).then(() => false, () => true), { timeout: 30000 });
  await wait_until("the installing copy's end", () => !installer.alive(), { timeout: 30000 });
  await restarted(session, installed, installer.pid, [running, swapped, late].map((copy) => copy.program.pid));
  await writeFile(release_start, "");
  await late.program.wait_for_line("[mirl-test] event loop running", 60000);

  for (const copy of [swapped, late]) {
    const { pid } = copy.program;
    // The same process, now running the new program from the program's folder.
    assert.ok(copy.program.lines().includes(STARTED_AGAIN), `${copy.name}:\n${copy.program.tail()}`);
    assert.equal(await readlink(`/proc/${pid}/exe`), installed.program, copy.name);
    assert.equal((await stat(`/proc/${pid}/exe`)).ino, new_inode, copy.name);
    // Its keeper is the new program's, and starts its children.
    const agent = await agent_of(copy);
    assert.equal(await readlink(`/proc/${agent.ppid}/exe`), keeper, `${copy.name}'s agent runs under its keeper`);
    // Its modules make transfers: the update check and the download, checked with the update
    // tools; nothing about them, nor about where it runs, goes to the log.
    await downloaded(fixture, copy);
    const said = copy.program.lines().filter((line) => line.startsWith("[mirl] "));
    assert.deepEqual(said.filter((line) => /updates|couldn't be opened|module|keeper/.test(line)), [], `${copy.name}:\n${copy.program.tail()}`);
    assert.ok(!copy.program.lines().some((line) => line.includes("isn't a folder")), copy.name);
  }

  // The copy running since before: its update checks say once that its program was replaced.
  const replaced = `[mirl] updates: Mirl can't update itself: its program in ${folder} was replaced since it started`;
  await running.program.wait_for_line(replaced, 30000);
  // A few more checks at half a second each.
  await sleep(3000);
  assert.equal(running.program.lines().filter((line) => line === replaced).length, 1, running.program.tail());
  assert.ok(!running.program.lines().some((line) => line.includes("isn't a folder")), running.program.tail());
  assert.ok(!running.program.lines().includes(STARTED_AGAIN), "a running copy goes on as it is");
});
