// Recording a call: the web app asks window main to record meeting m1, a sound server of the
// test's own plays a tone into the speakers and another into the microphone, the call pill
// counts the time, its Stop ends the recording, and the fixture holds every part and the finish.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { SOURCE_DIR, Session, all_pages, page_at, wait_until, x_windows } from "./lib/harness.mjs";

const SAMPLE_RATE = 16000;
const PILL_TITLE = "Mirl is recording your call";
const PILL_URL = "mirl://app/pill.html";

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const PULSE_SCRIPT = path.join(SOURCE_DIR, "tests/support/private_pulse.sh");

function run_script(args, env) {
  return new Promise((done, fail) => {
    execFile("bash", [PULSE_SCRIPT, ...args], { timeout: 30000, env }, (error, stdout, stderr) => {
      if (error) fail(new Error(`private_pulse.sh ${args[0]} failed: ${stderr || error.message}`));
      else done(stdout);
    });
  });
}

// Tone players still running; killed if the runner ends before the session stops them.
const players = new Set();
process.on("exit", () => {
  for (const child of players) child.kill("SIGKILL");
});

// A sound server of the test's own, with a sink for the speakers and one for the microphone.
async function start_private_pulse(session) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "mirl-pulse-"));
  session.defer(() => rm(dir, { recursive: true, force: true }));
  session.defer(() => run_script(["stop", dir], process.env).catch(() => {}));
  const out = await run_script(["start", dir], process.env);
  const env = Object.fromEntries(
    out.split("\n").filter((line) => line.includes("=")).map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
  assert.ok(env.PULSE_SERVER, `no PULSE_SERVER from private_pulse.sh: ${out}`);

  // Plays a sine of that frequency into the sink for a minute, or until the session stops;
  // returns once the server plays it. The latency leaves the player room to keep up on a
  // loaded machine: a starved player feeds silence.
  async function play(sink, hertz) {
    const rate = 48000;
    const samples = new Float32Array(rate * 60);
    for (let i = 0; i < samples.length; i++) samples[i] = 0.5 * Math.sin((2 * Math.PI * hertz * i) / rate);
    const file = path.join(dir, `tone-${sink}.raw`);
    await writeFile(file, Buffer.from(samples.buffer));
    const args = ["-p", "-v", "--raw", "--format=float32le", `--rate=${rate}`, "--channels=1", "--latency-msec=300", "-d", sink, file];
    const child = spawn("pacat", args, { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
    players.add(child);
    child.once("exit", () => players.delete(child));
    session.defer(() => child.kill("SIGKILL"));
    // Only the end of what it said is kept: a line may come in two reads.
    let said = "";
    await new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`the ${sink} player never started: ${said}`)), 30000);
      child.stderr.on("data", (bytes) => {
        said = (said + bytes.toString()).slice(-4096);
        if (said.includes("Stream started.")) {
          clearTimeout(timer);
          done();
        }
      });
      child.once("exit", (code) => {
        clearTimeout(timer);
        fail(new Error(`the ${sink} player ended (${code}): ${said}`));
      });
    });
  }
  return {
    env,
    dir,
    play_into_speakers: (hertz) => play("speakers", hertz),
    play_into_microphone: (hertz) => play("mic_in", hertz),
    kill_server: () => run_script(["stop", dir], process.env),
  };
}

// Power of one frequency in the samples (Goertzel), per sample.
function goertzel(samples, frequency) {
  const k = (2 * Math.cos((2 * Math.PI * frequency) / SAMPLE_RATE));
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / samples.length;
}

function pcm_samples(buffers) {
  const bytes = Buffer.concat(buffers);
  const samples = new Float64Array(bytes.length / 2);
  for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(i * 2) / 32768;
  return samples;
}

// The program on the fixture, signed in, with both tones playing and meeting m1 recording.
async function start_recording(t) {
  const session = new Session(t.name);
  t.after(() => session.stop());
  const pulse = await start_private_pulse(session);
  const fixture = await session.fixture();
  const profile = await session.profile();
  const program = await session.program(profile, { env: { MIRL_SERVER: fixture.host, ...pulse.env } });
  const browser = await session.connect(program);
  const page = await page_at(browser, `${fixture.origin}/`);
  await page.goto(`${fixture.origin}/signin`, { timeout: 15000 });

  // Recording starts only once both play.
  await Promise.all([pulse.play_into_speakers(440), pulse.play_into_microphone(1000)]);

  const asked = Date.now();
  await page.evaluate(() => (window.location.href = "mirl-desktop://record?meeting=m1"));
  const pill = await wait_until(
    "the call pill's page",
    async () => all_pages(browser).find((p) => !p.isClosed() && p.url() === PILL_URL),
    { timeout: 30000, interval: 200 },
  );
  await wait_until("the pill counting", async () =>
    /^Recording your call · 0:0[1-9]$/.test((await pill.textContent("#text", { timeout: 2000 })) ?? ""));
  await wait_until("the call pill shown", async () => (await x_windows(PILL_TITLE)).length === 1);

  const started = (await fixture.requests()).find((r) => r.method === "POST" && r.path === "/api/meetings/m1/start");
  assert.ok(started, "the recording was never started on the server");
  assert.deepEqual(JSON.parse(started.body), {});
  return { session, pulse, fixture, program, pill, asked, started };
}

const finish_request = async (fixture) =>
  (await fixture.requests()).find((r) => r.method === "POST" && r.path === "/api/meetings/m1/finish");

// The parts the fixture stored, checked to be 0..n-1 each sent once before the finish, which
// counts them; their samples.
async function stored_parts(fixture, finish) {
  const stored = await (await fetch(`${fixture.origin}/__control/parts`)).json();
  const numbers = Object.keys(stored)
    .map((key) => key.match(/^m1\/(\d+)$/))
    .filter(Boolean)
    .map((found) => Number(found[1]))
    .sort((a, b) => a - b);
  assert.deepEqual(numbers, [...numbers.keys()], "the parts are not 0..n-1");
  assert.deepEqual(JSON.parse(finish.body), { parts: numbers.length });
  const puts = (await fixture.requests()).filter((r) => r.method === "PUT");
  assert.deepEqual(puts.map((r) => r.path), numbers.map((n) => `/api/meetings/m1/parts/${n}`));
  assert.ok(puts.every((r) => r.time <= finish.time));
  return { count: numbers.length, samples: pcm_samples(numbers.map((n) => Buffer.from(stored[`m1/${n}`], "base64"))) };
}

// Both tones are in the mix; frequencies that nothing played are not.
function assert_both_tones(samples) {
  const power = Object.fromEntries([440, 1000, 300, 700, 1500, 2500].map((f) => [f, goertzel(samples, f)]));
  console.log(`# power by frequency: ${JSON.stringify(power)}`);
  const noise = Math.max(power[300], power[700], power[1500], power[2500]);
  assert.ok(power[440] > 100 * noise, "no clear 440 Hz from the speakers");
  assert.ok(power[1000] > 100 * noise, "no clear 1 kHz from the microphone");
}

test("a call records both sources into 5 s parts until the pill's Stop", async (t) => {
  const { session, fixture, program, pill, asked, started } = await start_recording(t);
  await session.screenshot(pill, "call-pill");

  // About 12 s of recording: two full parts and a short last one.
  await sleep(Math.max(0, started.time + 12000 - Date.now()));
  const stopped = Date.now();
  await pill.click("#stop", { timeout: 5000 });

  const finish = await wait_until("the finish request", () => finish_request(fixture), { timeout: 30000, interval: 200 });
  await wait_until("the call pill hidden", async () => (await x_windows(PILL_TITLE)).length === 0);
  const { count, samples } = await stored_parts(fixture, finish);
  assert.ok(count >= 2, `${count} parts`);
  const seconds = (stopped - asked) / 1000;
  const rate = samples.length / seconds;
  console.log(`# ${count} parts, ${samples.length} samples in ${seconds.toFixed(2)} s: ${rate.toFixed(0)} a second`);
  assert.ok(rate > SAMPLE_RATE * 0.8 && rate < SAMPLE_RATE * 1.1, `${rate} samples a second`);
  assert_both_tones(samples);
  assert.ok(program.alive(), "the program ended");
});

test("a sound server that goes away mid-call ends nothing but the sound", async (t) => {
  const { pulse, fixture, program, pill } = await start_recording(t);
  await wait_until("part 0 stored", async () =>
    (await fixture.requests()).some((r) => r.method === "PUT" && r.path === "/api/meetings/m1/parts/0"),
    { timeout: 15000, interval: 200 });
  await pulse.kill_server();
  await sleep(1500);
  assert.ok(program.alive(), `the program ended with its sound server:\n${program.tail()}`);
  // Still recording (silence now), or already ended by itself: either way Stop finishes it.
  if ((await x_windows(PILL_TITLE)).length === 1) await pill.click("#stop", { timeout: 5000 });

  const finish = await wait_until("the finish request", () => finish_request(fixture), { timeout: 30000, interval: 200 });
  await wait_until("the call pill hidden", async () => (await x_windows(PILL_TITLE)).length === 0);
  const { count } = await stored_parts(fixture, finish);
  assert.ok(count >= 1, `${count} parts`);
  const stored = await (await fetch(`${fixture.origin}/__control/parts`)).json();
  assert_both_tones(pcm_samples([Buffer.from(stored["m1/0"], "base64")]));
  assert.ok(program.alive(), "the program ended");
});
