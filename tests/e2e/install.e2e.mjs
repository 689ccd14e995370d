// The installed program as the desktop's menu starts it: the menu entry's command starts the
// program of the install, and its windows carry the class that the entry names, by which the
// desktop ties them to the entry (and to its icon).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, stat } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { IDENTIFIER, session_for, wait_until, x_windows } from "./lib/harness.mjs";

function run(file, args, timeout = 120000, cwd = undefined) {
  return new Promise((done) => {
    execFile(file, args, { timeout, cwd }, (error, stdout, stderr) =>
      done({ code: error ? (typeof error.code === "number" ? error.code : -1) : 0, stdout, stderr }));
  });
}

// The keys of the entry's [Desktop Entry] group.
function entry_keys(text) {
  const keys = {};
  let in_group = false;
  for (const line of text.split("\n")) {
    if (line.startsWith("[")) in_group = line === "[Desktop Entry]";
    else if (in_group && line.includes("=")) keys[line.slice(0, line.indexOf("="))] = line.slice(line.indexOf("=") + 1);
  }
  return keys;
}

test("the menu entry starts the installed program, whose windows have the entry's class", async (t) => {
  const session = session_for(t);
  const profile = await session.profile();
  const prefix = path.join(profile.root, "prefix");
  const build_dir = path.dirname(process.env.MIRL_PROGRAM);
  const installed = await run("cmake", ["--install", build_dir, "--prefix", prefix]);
  assert.equal(installed.code, 0, installed.stdout + installed.stderr);

  const entry_file = path.join(prefix, "share/applications", `${IDENTIFIER}.desktop`);
  const checked = await run("desktop-file-validate", [entry_file]);
  assert.equal(checked.code, 0, checked.stdout + checked.stderr);
  const entry = entry_keys(await readFile(entry_file, "utf8"));
  // The prefix needs no quoting: the command is the whole of Exec.
  assert.equal(entry.Exec, path.join(prefix, "bin/mirl_desktop"));
  assert.ok(entry.StartupWMClass, "the entry names no window class");

  const fixture = await session.fixture();
  await session.program(profile, { file: entry.Exec, ready: false, env: { MIRL_SERVER: fixture.host } });
  const [main] = await wait_until("window main shown", async () => {
    const found = await x_windows("Mirl");
    return found.length === 1 && found;
  }, { timeout: 60000 });
  const classed = await run("xdotool", ["search", "--onlyvisible", "--class", `^${entry.StartupWMClass}$`], 10000);
  assert.ok(classed.stdout.split("\n").includes(main), `window main's class isn't ${entry.StartupWMClass}`);
});

test("a relative prefix gives the menu entry the absolute command; one it can't carry fails the install", async (t) => {
  const session = session_for(t);
  const profile = await session.profile();
  const build_dir = path.dirname(process.env.MIRL_PROGRAM);
  const here = path.join(profile.root, "here");
  await mkdir(here);

  // Resolved against the folder the install runs in, as the install itself resolves it.
  const installed = await run("cmake", ["--install", build_dir, "--prefix", "rel/prefix"], 120000, here);
  assert.equal(installed.code, 0, installed.stdout + installed.stderr);
  const entry_file = path.join(here, "rel/prefix/share/applications", `${IDENTIFIER}.desktop`);
  const checked = await run("desktop-file-validate", [entry_file]);
  assert.equal(checked.code, 0, checked.stdout + checked.stderr);
  const entry = entry_keys(await readFile(entry_file, "utf8"));
  assert.equal(entry.Exec, path.join(here, "rel/prefix/bin/mirl_desktop"));
  assert.ok((await stat(entry.Exec)).isFile(), "the command leads to the program");

  // A tab (or any control character) can't be written in an entry, quoted or not.
  for (const prefix of [path.join(profile.root, "tab\there"), path.join(profile.root, "bell\u0007")]) {
    const failed = await run("cmake", ["--install", build_dir, "--prefix", prefix]);
    assert.notEqual(failed.code, 0, failed.stdout);
    // CMake wraps the message's lines.
    const flat = (text) => text.replace(/\s+/g, " ");
    assert.ok(
      flat(failed.stderr).includes(
        flat(`The menu entry can't start Mirl from ${prefix}: its path holds a tab, a line break or another control character.`),
      ),
      failed.stderr,
    );
  }
});
