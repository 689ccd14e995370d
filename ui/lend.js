'use strict';

(() => {
  const shell = window.__SHELL__;
  const invoke = (name, args) =>
    shell ? shell.invoke(name, args) : Promise.reject('Open this page from Mirl');

  const $ = (id) => document.getElementById(id);

  let computer = 'this computer';
  let device = 'computer';
  let botsLoaded = false;

  function noBotsText() {
    return (
      "No bot uses this screen yet. In Mirl, open a bot's settings, Where it works, Its own " +
      'computer, and pick ' + computer + ' (lent).'
    );
  }

  function setButtons(enabled) {
    document.querySelectorAll('button').forEach((button) => (button.disabled = !enabled));
  }

  // Every button's work: one command at a time, its answer drawn or its failure shown.
  async function act(name, args) {
    $('err').textContent = '';
    setButtons(false);
    try {
      render(await invoke(name, args));
    } catch (err) {
      $('err').textContent = String(err);
    } finally {
      setButtons(true);
    }
  }

  function folderRow(folder) {
    const row = document.createElement('li');

    const path = document.createElement('span');
    path.className = 'path';
    path.title = folder.path;
    const text = document.createElement('bdi');
    text.textContent = folder.path;
    path.append(text);

    const mode = document.createElement('button');
    mode.type = 'button';
    mode.className = 'btn btn-q mode';
    mode.textContent = folder.canChange ? 'Read and change' : 'Read only';
    mode.title = folder.canChange ? 'Make it read only' : 'Allow changes';
    mode.addEventListener('click', () =>
      act('agent_set_folder', { path: folder.path, canChange: !folder.canChange }),
    );

    const stop = document.createElement('button');
    stop.type = 'button';
    stop.className = 'btn';
    stop.textContent = 'Stop lending';
    stop.addEventListener('click', () =>
      act('agent_set_folder', { path: folder.path, canChange: null }),
    );

    row.append(path, mode, stop);
    return row;
  }

  function botRow(bot) {
    const row = document.createElement('li');

    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = bot.name;
    name.title = bot.name;

    const button = document.createElement('button');
    button.type = 'button';
    button.className = bot.allowed ? 'btn' : 'btn btn-p';
    button.textContent = bot.allowed ? "Don't allow" : 'Allow';
    button.addEventListener('click', async () => {
      await act('screen_allow', { bot: bot.id, allow: !bot.allowed });
      loadBots();
    });

    row.append(name, button);
    return row;
  }

  function nowLine(shown) {
    if (!shown || typeof shown !== 'object' || shown.state === 'idle') return null;
    const bot = typeof shown.bot === 'string' ? shown.bot : 'A bot';
    if (shown.state === 'watching') return 'Someone in Mirl is watching your screen.';
    if (shown.state === 'paused') return bot + " is paused: you're using your " + device + '.';
    return bot + ' is using your ' + device + '.';
  }

  function renderScreen(screen) {
    screen = screen && typeof screen === 'object' ? screen : {};
    $('screen-on').checked = screen.on === true;
    document.querySelectorAll('[data-device]').forEach((el) => (el.textContent = device));
    const line = nowLine(screen.shown);
    $('screen-now').textContent = line ?? '';
    $('screen-now').hidden = line === null;
  }

  function render(status) {
    if (!status || typeof status !== 'object') return;
    if (typeof status.computer === 'string') computer = status.computer;
    if (typeof status.device === 'string') device = status.device;
    $('pair-name').textContent = computer;
    if ($('no-bots').dataset.failed !== 'true') $('no-bots').textContent = noBotsText();

    const paired = status.paired === true;
    $('pair').hidden = paired;
    $('lent').hidden = !paired;
    $('screen').hidden = !paired;
    $('unpair').hidden = !paired;

    const log = Array.isArray(status.log) ? status.log : [];
    $('log-box').hidden = log.length === 0;
    $('log').textContent = log.join('\n');

    $('summary').textContent = typeof status.summary === 'string' ? status.summary : '';
    const dot = $('dot');
    dot.classList.toggle('on', status.connected === true);
    dot.classList.toggle('wait', status.connected !== true && status.running === true);

    const folders = Array.isArray(status.folders) ? status.folders : [];
    $('toggle').textContent = status.running === true ? 'Stop lending' : 'Start lending';
    $('toggle').hidden = folders.length === 0;
    $('no-folders').hidden = folders.length > 0;
    $('folders').replaceChildren(...folders.map(folderRow));

    renderScreen(status.screen);

    if (paired && !botsLoaded) {
      botsLoaded = true;
      loadBots();
    }
  }

  async function loadBots() {
    const hint = $('no-bots');
    try {
      const bots = await invoke('screen_bots');
      const list = Array.isArray(bots) ? bots : [];
      hint.dataset.failed = 'false';
      hint.textContent = noBotsText();
      hint.hidden = list.length > 0;
      $('bots').replaceChildren(...list.map(botRow));
    } catch (err) {
      hint.dataset.failed = 'true';
      hint.textContent = String(err);
      hint.hidden = false;
    }
  }

  async function refresh() {
    try {
      render(await invoke('agent_status'));
    } catch {
      // the page stays as it was
    }
  }

  $('pair-me').addEventListener('click', () => act('agent_pair'));
  $('link-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('agent_pair_link', { link: $('link').value });
  });
  $('toggle').addEventListener('click', () =>
    act('agent_toggle', { on: $('toggle').textContent === 'Start lending' }),
  );
  $('lend-read').addEventListener('click', () => act('agent_lend', { canChange: false }));
  $('lend-change').addEventListener('click', () => act('agent_lend', { canChange: true }));
  $('forget').addEventListener('click', () => act('agent_forget'));
  $('screen-on').addEventListener('change', () => act('screen_set', { on: $('screen-on').checked }));

  $('no-bots').textContent = noBotsText();

  if (!shell) return;
  // Listening before the first status is asked for: a change after that answer comes as an
  // event, and the answer to the status call it starts is drawn last.
  shell.listen('agent-log', () => refresh());
  window.addEventListener('focus', () => {
    refresh();
    loadBots();
  });
  refresh();
})();
