// This computer's server as a user starts it: "Just me" on the connect page installs the
// fixture's server folder that a copy of the program carries, starts it under Bun and opens
// window main on it; the server goes when the program goes, however it goes.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { link, mkdtemp, readFile, rm, symlink } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { SOURCE_DIR, Session, page_at, read_config, wait_for_page, wait_until } from "./lib/harness.mjs";

const CONNECT_PAGE = "mirl://app/connect.html";
const LOCAL_START = /^http:\/\/127\.0\.0\.1:(\d+)\/api\/auth\/local\?key=([0-9a-f]{32})$/;

// The program as installed: the executable with its modules, its keeper and the server folder
// beside it (the resource folder is the executable's own, so it is linked, not symlinked).
async function installed_program(session) {
  const folder = await mkdtemp(path.join(os.tmpdir(), "mirl-e2e-app-"));
  session.defer(() => rm(folder, { recursive: true, force: true }));
  const program = path.join(folder, "mirl_desktop_probe");
  await link(process.env.MIRL_PROGRAM, program);
  for (const file of ["mirl_http.so", "mirl_update_tools.so", "mirl_audio_pulse.so", "mirl_keeper"]) {
    await link(path.join(path.dirname(process.env.MIRL_PROGRAM), file), path.join(folder, file));
  }
  await symlink(path.join(SOURCE_DIR, "tests/fixtures/server"), path.join(folder, "server"));
  return program;
}

// Starts that copy; the harness starts whatever MIRL_PROGRAM names.
async function start_installed(session, profile, file, name) {
  const original = process.env.MIRL_PROGRAM;
  process.env.MIRL_PROGRAM = file;
  try {
    return await session.program(profile, {
      name,
      env: { BUN_PATH: process.env.MIRL_BUN, MIRL_FIXTURE_HEALTH_DELAY_MS: "1500" },
    });
  } finally {
    process.env.MIRL_PROGRAM = original;
  }
}

// The program in a process group of its own that nothing here kills as a whole before the
// session ends.
function start_bare(session, profile, file) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith("XDG_") || name.startsWith("MIRL_") || name === "DBUS_SESSION_BUS_ADDRESS") delete env[name];
  }
  Object.assign(env, profile.env, {
    QT_QPA_PLATFORM: "xcb",
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(profile.env.XDG_RUNTIME_DIR, "no-bus")}`,
    BUN_PATH: process.env.MIRL_BUN,
    MIRL_FIXTURE_HEALTH_DELAY_MS: "500",
  });
  const child = spawn(file, [], { env, cwd: profile.env.HOME, stdio: "ignore", detached: true });
  session.defer(() => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  });
  return child;
}

async function local_json(port, what) {
  const reply = await fetch(`http://127.0.0.1:${port}/__local/${what}`, { signal: AbortSignal.timeout(5000) });
  return reply.json();
}

// A process that has ended but isn't reaped yet (a zombie) counts as gone.
function process_exists(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    return !/^State:\s+Z/m.test(status);
  } catch {
    return false;
  }
}

test("Just me starts this computer's server and the server ends with the program", async (t) => {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const file = await installed_program(session);
  const profile = await session.profile();

  const program = await start_installed(session, profile, file, "first");
  const browser = await session.connect(program);
  const connect = await page_at(browser, CONNECT_PAGE);
  await connect.locator("#this-computer").click({ timeout: 15000 });

  const main = await wait_for_page(browser, "of this computer's server", (page) => LOCAL_START.test(page.url()), {
    timeout: 90000,
  });
  const [, port_text, key] = main.url().match(LOCAL_START);
  const port = Number(port_text);
  await main.waitForLoadState("load", { timeout: 15000 });
  assert.equal(await main.title(), "Mirl on this computer");
  await session.screenshot(main, "this-computer");

  // The server was started with that key, and window main signed in with it.
  const seen = await local_json(port, "env");
  assert.equal(seen.env.MIRL_LOCAL_KEY, key);
  assert.equal(seen.env.PORT, String(port));
  assert.deepEqual(await local_json(port, "keys"), [key]);
  const config = await read_config(profile);
  assert.equal(config.server, "this-computer");
  assert.equal(config.local_port, port);
  const runtime = path.join(profile.data_dir, "this-computer", "runtime");
  assert.match(await readFile(path.join(runtime, ".installed"), "utf8"), /^\d+\.\d+\.\d+$/);
  assert.ok(program.output.includes("[mirl] this computer: listening\n"), program.tail());

  await program.stop("SIGTERM", 15000);

  // Started bare from here on: the harness ends a program's whole process group with it, which
  // would take the server along whatever the program did.
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    const bare = start_bare(session, profile, file);
    // desktop.json names this computer's server: the start-up starts it by itself.
    const now = await wait_until(
      `the server started again (to be ended by ${signal})`,
      async () => {
        const found = await local_json(port, "env").catch(() => null);
        return found && found.pid !== seen.pid ? found : null;
      },
      { timeout: 60000, interval: 250 },
    );
    assert.ok(process_exists(now.pid));
    bare.kill(signal);
    await wait_until(`the program ended by ${signal}`, () => bare.exitCode !== null || bare.signalCode !== null, {
      timeout: 15000,
    });
    await wait_until(`the server gone with the program (${signal})`, () => !process_exists(now.pid), {
      timeout: 5000,
    });
    seen.pid = now.pid;
  }
});
