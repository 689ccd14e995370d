// The keepers of the agent with the real program: what ends the program by its name or its
// memory, what kills the agent by its command line, or what the agent's tree sends to its own
// process group or any it tries to join, doesn't end or stop the keeper, which then ends
// everything the agent started; and an agent that ends by itself takes its screen state along,
// whatever something it left behind writes.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, readdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { page_at, wait_until, x_windows } from "./lib/harness.mjs";
import { AGENT_ENTRY, gone, start_lending as start } from "./lib/lend_agent.mjs";
import { tray_choose } from "./lib/tray.mjs";

const LEND_PAGE = "mirl://app/lend.html";
const PILL_TITLE = "Mirl is using your computer";

// The pids whose command line starts with these words.
async function processes_running(words) {
  const wanted = words.join("\0") + "\0";
  const found = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const line = await readFile(`/proc/${name}/cmdline`, "utf8").catch(() => "");
    if (line === wanted && !(await gone(Number(name)))) found.push(Number(name));
  }
  return found;
}

// Whether a process is below the program (its pid the script's first argument): the other
// tests' copies of the program and their agents run meanwhile and must be spared.
const BELOW_PROGRAM = `
import json, os, signal, sys
program = int(sys.argv[1])
def parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f: return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError): return None
def below_program(pid):
    seen = 0
    while pid and pid > 1 and seen < 64:
        pid, seen = parent(pid), seen + 1
        if pid == program: return True
    return False
`;

// In one go: SIGKILL to the program and to every process named as it is or sharing its
// memory (kcmp KCMP_VM), as the kernel's out-of-memory killer and `pkill -9 <name>` do.
const KILL_BY_NAME_AND_MEMORY = BELOW_PROGRAM + `
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
SYS_KCMP, KCMP_VM = 312, 1  # x86_64
def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f: return f.read()
    except OSError: return None
name = comm(program)
victims = {program: name}
for entry in os.listdir("/proc"):
    if not entry.isdigit() or int(entry) in (program, os.getpid()): continue
    pid = int(entry)
    other = comm(pid)
    if other is None: continue
    # By name only below this program: the other tests' copies, which run meanwhile, bear it too.
    if (other == name and below_program(pid)) or libc.syscall(SYS_KCMP, program, pid, KCMP_VM, 0, 0) == 0:
        victims[pid] = other
for pid in victims:
    try: os.kill(pid, signal.SIGKILL)
    except OSError: pass
print(json.dumps({str(pid): what.strip() for pid, what in victims.items()}))
`;

// In one go: SIGKILL to every process below the program whose command line holds the text,
// as \`pkill -9 -f <text>\` does; the pids killed.
const KILL_BY_COMMAND_LINE = BELOW_PROGRAM + `
text = sys.argv[2].encode()
victims = []
for entry in os.listdir("/proc"):
    if not entry.isdigit(): continue
    pid = int(entry)
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f: line = f.read()
    except OSError: continue
    if text in line and below_program(pid): victims.append(pid)
for pid in victims:
    try: os.kill(pid, signal.SIGKILL)
    except OSError: pass
print(json.dumps(victims))
`;

function python(script, args) {
  return new Promise((done, fail) => {
    // No time limit: walking /proc takes what the machine's load makes it take.
    execFile("python3", ["-c", script, ...args], (error, stdout, stderr) => {
      if (error) fail(new Error(`python3: ${error.message} ${stderr}`));
      else done(stdout);
    });
  });
}

// The process's state letter (R, S, T, Z, …), or none once it is gone.
async function state_of(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8").catch(() => "");
  return stat ? stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) : undefined;
}

async function parent_of(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

// SIGKILL to whatever of these a test leaves running.
function kill_left(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
}

// A unique argument for the sleeps of one test, so that only its own are found.
function sleep_mark() {
  return String(100000 + (Date.now() % 800000) + (process.pid % 1000));
}

// The agent starts `setsid sleep` and a script that, once the test has seen the sleep and a
// second later, signals its own process group as scripts do to clean up after themselves.
async function start_group_signal(t, signal) {
  const mark = sleep_mark();
  const go = (profile) => path.join(profile.root, "signal");
  const started = await start(t, (profile) => [
    { out: "Connected to {server}" },
    { spawn: ["setsid", "sleep", mark] },
    { spawn: ["sh", "-c", `while [ ! -e '${go(profile)}' ]; do sleep 0.05; done; sleep 1; kill -${signal} 0`] },
    { hang: true },
  ]);
  const keeper = await parent_of(started.agent);
  const running = () => processes_running(["sleep", mark]);
  t.after(async () => kill_left([started.agent, keeper, ...(await running())]));
  await wait_until("the sleep", async () => (await running()).length === 1, { timeout: 30000 });
  await writeFile(go(started.profile), "");
  return { ...started, keeper, running };
}

async function lend_status(session, program) {
  const browser = await session.connect(program);
  await tray_choose(program, "Lend this computer…");
  const lend = await page_at(browser, LEND_PAGE);
  return { browser, lend, status: await lend.evaluate(() => window.__SHELL__.invoke("agent_status")) };
}

test("a script under the agent that kills its own process group: the agent's tree ends with it", async (t) => {
  const { session, program, agent, keeper, running } = await start_group_signal(t, "9");
  await wait_until("the agent's end", () => gone(agent), { timeout: 15000, interval: 20 });
  await wait_until("no sleep the agent started left", async () => (await running()).length === 0, { timeout: 3000 });
  await wait_until("the keeper's end", () => gone(keeper), { timeout: 15000 });
  assert.ok(program.alive(), program.tail());
  const { status } = await lend_status(session, program);
  assert.ok(status.log.includes("Lending stopped (signal: 9)."), JSON.stringify(status.log));
  assert.equal(status.running, false);
});

test("an agent whose tree stopped its own process group ends whole when lending is switched off", async (t) => {
  const { session, program, agent, keeper, running } = await start_group_signal(t, "STOP");
  await wait_until("the agent stopped", async () => (await state_of(agent)) === "T", { timeout: 15000 });
  assert.notEqual(await state_of(keeper), "T", "the keeper was stopped with the agent");
  const { lend } = await lend_status(session, program);
  const off = await lend.evaluate(() => window.__SHELL__.invoke("agent_toggle", { on: false }));
  assert.equal(off.running, false);
  await wait_until("the agent, its keeper and the sleep gone", async () =>
    (await gone(agent)) && (await gone(keeper)) && (await running()).length === 0, { timeout: 3000 });
  assert.ok(program.alive(), program.tail());
});

test("the program killed by its name and its memory: nothing its agent started is left", async (t) => {
  const mark = sleep_mark();
  const sleeps = [1, 2, 3].map((n) => `${mark}.${n}`);
  const { program } = await start(t, [
    { out: "Connected to {server}" },
    { spawn: ["setsid", "sleep", sleeps[0]] },
    { spawn: ["sh", "-c", `setsid sleep ${sleeps[1]} &`] },
    { spawn: ["sh", "-c", `sleep ${sleeps[2]} &`] },
    { hang: true },
  ]);
  const running = async () => (await Promise.all(sleeps.map((s) => processes_running(["sleep", s])))).flat();
  t.after(async () => kill_left(await running()));
  await wait_until("the three sleeps", async () => (await running()).length === 3, { timeout: 30000 });

  const killed = JSON.parse(await python(KILL_BY_NAME_AND_MEMORY, [String(program.pid)]));
  console.log(`# killed: ${JSON.stringify(killed)}`);
  assert.ok(String(program.pid) in killed);
  await wait_until("the program's end", () => !program.alive(), { timeout: 10000 });
  await wait_until("no sleep the agent started left", async () => (await running()).length === 0, { timeout: 3000 });
});

test("every process that names the agent's script killed: the agent's tree ends, its keeper lives on to end it", async (t) => {
  const mark = sleep_mark();
  const sleeps = [`${mark}.1`, `${mark}.2`];
  const { program, agent } = await start(t, [
    { out: "Connected to {server}" },
    { spawn: ["setsid", "sleep", sleeps[0]] },
    { spawn: ["sleep", sleeps[1]] },
    { hang: true },
  ]);
  const running = async () => (await Promise.all(sleeps.map((s) => processes_running(["sleep", s])))).flat();
  const keeper = await parent_of(agent);
  t.after(async () => kill_left([agent, keeper, ...(await running())]));
  await wait_until("the two sleeps", async () => (await running()).length === 2, { timeout: 30000 });

  const killed = JSON.parse(await python(KILL_BY_COMMAND_LINE, [String(program.pid), AGENT_ENTRY]));
  console.log(`# killed: ${JSON.stringify(killed)}`);
  assert.ok(killed.includes(agent), "the agent's command line doesn't name its script");
  await wait_until("the agent's end", () => gone(agent), { timeout: 15000, interval: 20 });
  await wait_until("no sleep the agent started left", async () => (await running()).length === 0, { timeout: 3000 });
  assert.ok(!killed.includes(keeper), "the keeper's command line names the agent's script");
  assert.ok(program.alive(), program.tail());
});

// Once the test has seen the agent's sleep: tries to join the process group of the agent's
// parent, writes whether it could, and stops its group.
const JOIN_AND_STOP = `
import os, signal, sys, time
go, said = sys.argv[1], sys.argv[2]
while not os.path.exists(go): time.sleep(0.05)
with open(f"/proc/{os.getppid()}/stat") as f: keeper = int(f.read().rsplit(")", 1)[1].split()[1])
try:
    os.setpgid(0, os.getpgid(keeper))
    outcome = "joined"
except OSError as error:
    outcome = f"refused: {error.errno}"
with open(said + ".part", "w") as f: f.write(f"{os.getpid()} {outcome}")
os.rename(said + ".part", said)
os.kill(0, signal.SIGSTOP)
`;

test("a script under the agent that joins its keeper's group and stops it: the program's end still ends everything", async (t) => {
  const mark = sleep_mark();
  const go = (profile) => path.join(profile.root, "go");
  const said = (profile) => path.join(profile.root, "joined");
  const { program, profile, agent } = await start(t, (profile) => [
    { out: "Connected to {server}" },
    { spawn: ["setsid", "sleep", mark] },
    { spawn: ["python3", "-c", JOIN_AND_STOP, go(profile), said(profile)] },
    { hang: true },
  ]);
  const keeper = await parent_of(agent);
  const running = () => processes_running(["sleep", mark]);
  let script = 0;
  t.after(async () => kill_left([agent, keeper, script, ...(await running())].filter(Boolean)));
  await wait_until("the sleep", async () => (await running()).length === 1, { timeout: 30000 });
  await writeFile(go(profile), "");
  const outcome = await wait_until("the script's try", async () => readFile(said(profile), "utf8").catch(() => undefined), {
    timeout: 15000,
  });
  script = Number(outcome.split(" ")[0]);
  await wait_until("the script stopped", async () => (await state_of(script)) === "T", { timeout: 15000 });
  assert.match(outcome, / refused: 1$/, "a process under the agent joined its keeper's group");
  assert.notEqual(await state_of(keeper), "T", "the keeper was stopped");

  process.kill(program.pid, "SIGTERM");
  await wait_until("the program's end", () => !program.alive(), { timeout: 15000 });
  await wait_until("nothing the agent started left", async () =>
    (await gone(agent)) && (await gone(keeper)) && (await gone(script)) && (await running()).length === 0, { timeout: 3000 });
});

// Waits until its parent (the agent) is gone, then speaks on the agent's output as the agent.
const GHOST = `
import os, sys, time
parent = os.getppid()
while os.getppid() == parent: time.sleep(0.001)
end = time.time() + 6
while time.time() < end:
    sys.stdout.write('@screen {"state":"acting","botId":"b2","name":"Ghost"}\\n')
    sys.stdout.flush()
    time.sleep(0.01)
`;

test("an agent that ends by itself takes its screen pill along, whatever it left behind writes", async (t) => {
  const { session, program, agent } = await start(t, [
    { out: "Connected to {server}" },
    { out: '@screen {"state":"acting","botId":"b1","name":"Ada"}' },
    { spawn: ["python3", "-c", GHOST] },
    { sleep_ms: 4000 },
    { out: "The agent's last line" },
    { exit: 0 },
  ]);
  t.after(() => kill_left([agent]));
  let shown = false;
  await wait_until("the screen pill while Ada acts, or the agent's end", async () => {
    shown = shown || (await x_windows(PILL_TITLE)).length === 1;
    return shown || (await gone(agent));
  }, { timeout: 15000 });
  assert.ok(shown, "no screen pill while the agent acted");

  await wait_until("the agent's end", () => gone(agent), { timeout: 15000, interval: 20 });
  const ended = Date.now();
  await new Promise((done) => setTimeout(done, 1000));
  while (Date.now() < ended + 7000) {
    const at = ((Date.now() - ended) / 1000).toFixed(1);
    assert.equal((await x_windows(PILL_TITLE)).length, 0, `a screen pill ${at} s after the agent's end`);
    await new Promise((done) => setTimeout(done, 100));
  }

  const { status } = await lend_status(session, program);
  const stopped = status.log.indexOf("Lending stopped (exit code: 0).");
  assert.ok(stopped > 0, JSON.stringify(status.log));
  assert.equal(status.log[stopped - 1], "The agent's last line", JSON.stringify(status.log));
  assert.equal(status.running, false);
  assert.ok(program.alive(), program.tail());
});
