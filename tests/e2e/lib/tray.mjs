// The program's tray icon in a real XEmbed tray (trayer) under Xvfb, driven with xdotool: the
// panel, the icon inside it and the menu that a right click opens.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { exited, kill_group, spawn_group, wait_until } from "./harness.mjs";

const MENU_LINE = "[mirl-test] tray menu ";
export const program_class = () => path.basename(process.env.MIRL_PROGRAM ?? "mirl_desktop_probe");

export function run(file, args, timeout = 10000) {
  return new Promise((done) => {
    execFile(file, args, { timeout }, (error, stdout, stderr) => {
      done({ code: error ? (typeof error.code === "number" ? error.code : -1) : 0, stdout, stderr });
    });
  });
}

export async function xdotool(...args) {
  const done = await run("xdotool", args.map(String));
  if (done.code !== 0) throw new Error(`xdotool ${args.join(" ")} failed: ${done.stderr}`);
  return done.stdout;
}

// Every window of the tree with its class and its place on the screen.
export async function x_tree() {
  const done = await run("xwininfo", ["-root", "-tree"]);
  if (done.code !== 0) throw new Error(`xwininfo failed: ${done.stderr}`);
  const windows = [];
  const line = /^\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"([^"]*)" "([^"]*)")?\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/;
  for (const text of done.stdout.split("\n")) {
    const m = text.match(line);
    if (!m) continue;
    windows.push({
      id: m[1], name: m[2] ?? null, instance: m[3] ?? null, klass: m[4] ?? null,
      width: Number(m[5]), height: Number(m[6]), x: Number(m[7]), y: Number(m[8]),
    });
  }
  return windows;
}

export async function viewable(id) {
  const done = await run("xwininfo", ["-id", id]);
  return done.code === 0 && /Map State: IsViewable/.test(done.stdout);
}

const TRAYER_ARGS = ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
  "--SetDockType", "false", "--transparent", "false", "--expand", "true"];

const is_trayer_panel = (w) => w.klass === "trayer" && w.instance === "panel";
const trayer_panel_shown = async () => (await x_tree()).some(is_trayer_panel);

// A trayer that finds an earlier test's one still there runs without a tray: an earlier
// panel, killed but not yet gone, is waited for first.
export async function start_trayer(session) {
  await wait_until("an earlier trayer's panel gone", async () => !(await trayer_panel_shown()));
  const child = spawn_group("trayer", TRAYER_ARGS, { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (data) => (err += data));
  session.defer(() => kill_group(child));
  await wait_until("trayer's panel", async () => {
    if (exited(child)) throw new Error(`trayer ended (${child.exitCode ?? child.signalCode}): ${err}`);
    return trayer_panel_shown();
  });
}

// The program's window inside trayer's panel, once the tray has embedded it.
export async function tray_icon() {
  const windows = await x_tree();
  const panel = windows.find(is_trayer_panel);
  if (!panel) return null;
  const inside = (w) => w.x >= panel.x && w.y >= panel.y &&
    w.x + w.width <= panel.x + panel.width && w.y + w.height <= panel.y + panel.height;
  const icon = windows.find((w) => w.instance === program_class() && inside(w));
  if (!icon || !(await viewable(icon.id))) return null;
  return { ...icon, panel: panel.id, cx: icon.x + Math.floor(icon.width / 2), cy: icon.y + Math.floor(icon.height / 2) };
}

export const menu_lines = (program) => program.lines().filter((line) => line.startsWith(MENU_LINE));

// Without a window manager window main, as large as the screen, covers the panel: put the
// panel on top, as a desktop keeps its panels.
export async function point_at(icon) {
  await xdotool("windowraise", icon.panel);
  await xdotool("mousemove", icon.cx, icon.cy);
}

// Right-clicks the icon and waits for the menu on the screen; gives what it shows.
export async function open_menu(program, icon) {
  const before = menu_lines(program).length;
  await point_at(icon);
  await xdotool("click", 3);
  const line = await wait_until("the tray menu", () => menu_lines(program)[before]);
  const menu = JSON.parse(line.slice(MENU_LINE.length));
  await wait_until("the tray menu on the screen", () => viewable(`0x${menu.window.toString(16)}`));
  return menu;
}

export async function choose(menu, text) {
  const entry = menu.entries.find((e) => e.text === text);
  assert.ok(entry, `no entry "${text}" in ${JSON.stringify(menu.entries.map((e) => e.text))}`);
  await xdotool("mousemove", entry.x, entry.y, "click", 1);
}

// Opens the menu and chooses the entry.
export async function tray_choose(program, text) {
  const icon = await wait_until("the icon in the tray", tray_icon, { timeout: 30000 });
  await choose(await open_menu(program, icon), text);
}
