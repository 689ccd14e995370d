// Drives the real program from outside: a throw-away profile, the fixture server, the program
// with its DevTools endpoint, its pages over that endpoint, its X windows and desktop.json.
// Every wait is bounded; every process started here is killed when the session stops, and
// again when this process exits, so a failing test leaves nothing running.

import { execFile, spawn } from "node:child_process";
import { appendFileSync, mkdirSync, rmSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const IDENTIFIER = "com.lumerhoft.mirl";
export const READY_LINE = "[mirl-test] event loop running";

function required_env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the end-to-end tests through ctest`);
  return value;
}

// Process groups still running; killed outright if the runner ends before a session stops.
const running = new Set();
process.on("exit", () => {
  for (const pid of running) {
    try {
      process.kill(-pid, "SIGKILL");
    } catch {}
  }
});

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Polls `probe` until it gives a truthy value and returns that value; fails after `timeout` ms
// with what was awaited and the last error the probe threw.
export async function wait_until(what, probe, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last_error;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last_error = undefined;
    } catch (e) {
      last_error = e;
    }
    if (Date.now() >= deadline) {
      const cause = last_error ? ` (last error: ${last_error.message ?? last_error})` : "";
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${cause}`);
    }
    await sleep(interval);
  }
}

export async function free_port() {
  const server = net.createServer();
  await new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", done);
  });
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

function run(file, args, { timeout = 10000, env } = {}) {
  return new Promise((done) => {
    execFile(file, args, { timeout, env }, (error, stdout, stderr) => {
      done({ code: error ? (typeof error.code === "number" ? error.code : -1) : 0, stdout, stderr });
    });
  });
}

// One test's world. Everything started through it is stopped by stop(), last first.
export class Session {
  constructor(name) {
    this.name = name.replace(/[^A-Za-z0-9_.-]+/g, "_");
    this.cleanups = [];
    this.artifacts = path.join(process.env.MIRL_ARTIFACTS ?? path.join(os.tmpdir(), "mirl-e2e"), this.name);
    rmSync(this.artifacts, { recursive: true, force: true }); // logs of an earlier run
    mkdirSync(this.artifacts, { recursive: true });
  }

  defer(cleanup) {
    this.cleanups.push(cleanup);
  }

  async stop() {
    for (const cleanup of this.cleanups.reverse()) {
      try {
        await cleanup();
      } catch {}
    }
    this.cleanups = [];
  }

  // A fresh HOME and XDG folders; the runtime folder private as the session bus wants it.
  async profile() {
    const root = await mkdtemp(path.join(os.tmpdir(), "mirl-e2e-"));
    this.defer(() => rm(root, { recursive: true, force: true }));
    const dirs = {
      HOME: path.join(root, "home"),
      XDG_CONFIG_HOME: path.join(root, "config"),
      XDG_DATA_HOME: path.join(root, "data"),
      XDG_CACHE_HOME: path.join(root, "cache"),
      XDG_RUNTIME_DIR: path.join(root, "run"),
    };
    for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true });
    await chmod(dirs.XDG_RUNTIME_DIR, 0o700);
    const config_dir = path.join(dirs.XDG_CONFIG_HOME, IDENTIFIER);
    return {
      root,
      env: dirs,
      config_dir,
      config_file: path.join(config_dir, "desktop.json"),
      data_dir: path.join(dirs.XDG_DATA_HOME, IDENTIFIER),
    };
  }

  async fixture() {
    const fixture = await start_fixture(this);
    return fixture;
  }

  // Starts the program and waits for its event loop (after the setup step). With `file`, that
  // program instead, waited for by the caller when it writes no test lines (`ready: false`).
  async program(profile, { env = {}, name = "program", file, ready = true } = {}) {
    return start_program(this, profile, { env, name, file, ready });
  }

  async connect(program) {
    return connect(this, program);
  }

  async screenshot(page, name) {
    try {
      await page.screenshot({ path: path.join(this.artifacts, `${name}.png`), timeout: 10000 });
    } catch (e) {
      console.log(`# screenshot ${name} failed: ${e.message}`);
    }
  }
}

// Spawns a child in a process group of its own, so that stopping it also stops its helpers
// (the web engine's renderer and GPU processes).
export function spawn_group(file, args, options) {
  const child = spawn(file, args, { ...options, detached: true });
  if (child.pid) running.add(child.pid);
  child.once("exit", () => {
    // The group may still hold helpers: they go with the group's leader.
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
    running.delete(child.pid);
  });
  return child;
}

export function kill_group(child, signal = "SIGKILL") {
  if (!child.pid) return;
  try {
    process.kill(-child.pid, signal);
  } catch {}
}

export function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function wait_exit(child, timeout) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((done) => {
    const timer = setTimeout(() => done(false), timeout);
    child.once("exit", () => {
      clearTimeout(timer);
      done(true);
    });
  });
}

async function start_fixture(session) {
  const bun = required_env("MIRL_BUN");
  const script = path.join(SOURCE_DIR, "tests/fixtures/server/server.ts");
  // --exit-with-stdin: the server also ends when this process dies.
  const child = spawn_group(bun, [script, "--exit-with-stdin"], { stdio: ["pipe", "pipe", "pipe"] });
  session.defer(async () => {
    kill_group(child);
    await wait_exit(child, 5000);
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (data) => (err += data));
  const port = await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`the fixture server did not start: ${err}`)), 20000);
    child.stdout.on("data", (data) => {
      out += data;
      const found = out.match(/^listening (\d+)$/m);
      if (found) {
        clearTimeout(timer);
        done(Number(found[1]));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the fixture server ended with ${code}: ${err}`));
    });
  });
  const origin = `http://127.0.0.1:${port}`;
  const control = async (method, name, body) => {
    const reply = await fetch(`${origin}/__control/${name}`, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(5000),
    });
    if (!reply.ok) throw new Error(`fixture control ${name}: ${reply.status}`);
    return reply.json();
  };
  return {
    port,
    origin,
    host: `127.0.0.1:${port}`,
    control,
    requests: () => control("GET", "requests"),
    script: (rule) => control("POST", "script", rule),
    reset: () => control("POST", "reset", {}),
  };
}

// The environment of the program: the runner's, minus anything that would point it at the
// real user's files or at a server, plus the profile's folders and the given variables.
function program_env(profile, extra) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith("XDG_") || name.startsWith("MIRL_") || name === "DBUS_SESSION_BUS_ADDRESS") {
      delete env[name];
    }
  }
  // No session bus: notifications fail quietly, and nothing autolaunches a bus that outlives
  // the test.
  const no_bus = `unix:path=${path.join(profile.env.XDG_RUNTIME_DIR, "no-bus")}`;
  return { ...env, QT_QPA_PLATFORM: "xcb", DBUS_SESSION_BUS_ADDRESS: no_bus, ...profile.env, ...extra };
}

class Program {
  constructor(session, child, name, port) {
    this.session = session;
    this.child = child;
    this.name = name;
    this.port = port;
    this.devtools = `http://127.0.0.1:${port}`;
    this.output = "";
    this.log_file = path.join(session.artifacts, `${name}.log`);
    const keep = (data) => {
      this.output += data;
      appendFileSync(this.log_file, data);
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
  }

  get pid() {
    return this.child.pid;
  }

  alive() {
    return !exited(this.child);
  }

  lines() {
    return this.output.split("\n");
  }

  tail(count = 40) {
    return this.lines().slice(-count).join("\n");
  }

  async wait_for_line(line, timeout) {
    await wait_until(`"${line}" from ${this.name}`, () => {
      if (this.lines().includes(line)) return true;
      if (!this.alive()) {
        throw new Error(`${this.name} ended (${this.child.exitCode ?? this.child.signalCode}):\n${this.tail()}`);
      }
      return false;
    }, { timeout });
  }

  // Asks the program to end with `signal`; kills its whole group after `grace` ms.
  async stop(signal = "SIGKILL", grace = 15000) {
    if (this.alive()) this.child.kill(signal);
    const ended = await wait_exit(this.child, grace);
    kill_group(this.child);
    if (!ended) await wait_exit(this.child, 5000);
    return { ended_by_itself: ended, code: this.child.exitCode, signal: this.child.signalCode };
  }
}

async function start_program(session, profile, { env, name, file = required_env("MIRL_PROGRAM"), ready = true }) {
  const port = await free_port();
  const child = spawn_group(file, [], {
    env: program_env(profile, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env }),
    cwd: profile.env.HOME,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const program = new Program(session, child, name, port);
  session.defer(() => program.stop("SIGKILL", 5000));
  if (ready) await program.wait_for_line(READY_LINE, 60000);
  return program;
}

// A session for one node test, stopped when the test ends.
export function session_for(t) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  return session;
}

// A stand-in for the desktop's opener, first on the program's PATH: it writes down each address.
export async function fake_opener(profile) {
  const bin = path.join(profile.root, "bin");
  const log = path.join(profile.root, "opened.log");
  await mkdir(bin, { recursive: true });
  await writeFile(log, "");
  const script = path.join(bin, "xdg-open");
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$#" >> '${log}.count'\nprintf '%s\\n' "$*" >> '${log}'\n`);
  await chmod(script, 0o755);
  const lines = async (file) => (await readFile(file, "utf8").catch(() => "")).split("\n").filter(Boolean);
  const opened = () => lines(log);
  const argument_counts = () => lines(`${log}.count`);
  return { path_env: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`, opened, argument_counts };
}

// The program on the fixture with its main page, the fake opener on its PATH.
export async function start_with_opener(session) {
  const fixture = await session.fixture();
  const profile = await session.profile();
  const opener = await fake_opener(profile);
  const program = await session.program(profile, { env: { MIRL_SERVER: fixture.host, PATH: opener.path_env } });
  const browser = await session.connect(program);
  const page = await page_at(browser, `${fixture.origin}/`);
  return { fixture, profile, opener, program, browser, page };
}

// A start while a copy already runs: it hands over to the running copy and ends by itself.
export async function start_again(session, profile, { env = {}, name = "again", timeout = 20000 } = {}) {
  const file = required_env("MIRL_PROGRAM");
  const child = spawn_group(file, [], {
    env: program_env(profile, env),
    cwd: profile.env.HOME,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const program = new Program(session, child, name, 0);
  session.defer(() => program.stop("SIGKILL", 5000));
  const ended = await wait_exit(child, timeout);
  if (!ended) throw new Error(`${name} still runs after ${timeout} ms:\n${program.tail()}`);
  return { code: child.exitCode, signal: child.signalCode, output: program.output };
}

async function connect(session, program) {
  await wait_until(
    `the DevTools endpoint of ${program.name}`,
    async () => {
      if (!program.alive()) throw new Error(`${program.name} ended:\n${program.tail()}`);
      const reply = await fetch(`${program.devtools}/json/version`, { signal: AbortSignal.timeout(2000) });
      return reply.ok;
    },
    { timeout: 30000, interval: 200 },
  );
  let browser;
  try {
    browser = await chromium.connectOverCDP(program.devtools, { noDefaults: true, timeout: 30000 });
  } catch (e) {
    // An attach waits for every page's first navigation to commit: name the pages.
    const pages = await devtools_pages(program).catch(() => []);
    const listed = pages.map((page) => `${page.url || "(no address)"} "${page.title}"`).join(", ");
    throw new Error(`${e.message.split("\n")[0]}; pages: ${listed || "none"}`);
  }
  // Runs before the program is killed (cleanups go last first): only drops the connection.
  session.defer(() => browser.close().catch(() => {}));
  return browser;
}

// The page targets as the DevTools endpoint lists them, without attaching to any: works even
// while a page has not committed its first navigation, which an attach waits for.
export async function devtools_pages(program) {
  const reply = await fetch(`${program.devtools}/json/list`, { signal: AbortSignal.timeout(5000) });
  if (!reply.ok) throw new Error(`DevTools list: ${reply.status}`);
  return (await reply.json()).filter((target) => target.type === "page");
}

export function all_pages(browser) {
  return browser.contexts().flatMap((context) => context.pages());
}

export async function wait_for_page(browser, what, matches, { timeout = 30000 } = {}) {
  return wait_until(
    `a page ${what}`,
    async () => {
      for (const page of all_pages(browser)) {
        if (!page.isClosed() && (await matches(page))) return page;
      }
      return null;
    },
    { timeout, interval: 200 },
  );
}

export const page_at = (browser, url, options) =>
  wait_for_page(browser, `at ${url}`, (page) => page.url() === url, options);

// The program's desktop.json, or null when there is none.
export async function read_config(profile) {
  try {
    return JSON.parse(await readFile(profile.config_file, "utf8"));
  } catch (e) {
    if (e.code === "ENOENT") return null;
    throw e;
  }
}

function title_pattern(title) {
  return `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`;
}

// X windows with exactly this title; only the mapped ones when `visible`.
export async function x_windows(title, { visible = true } = {}) {
  const args = ["search"];
  if (visible) args.push("--onlyvisible");
  args.push("--name", title_pattern(title));
  const found = await run("xdotool", args);
  if (found.code !== 0 && found.code !== 1) throw new Error(`xdotool search failed: ${found.stderr}`);
  return found.stdout.split("\n").filter(Boolean);
}

// The close button of every visible window with this title, as a window manager sends it.
export async function x_close(title) {
  const done = await run(required_env("MIRL_X_CLOSE"), ["--title", title]);
  if (done.code !== 0) throw new Error(`x_close "${title}" failed (${done.code}): ${done.stderr}`);
}
