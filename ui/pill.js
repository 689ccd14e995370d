'use strict';

(() => {
  const shell = window.__SHELL__;
  const pill = document.getElementById('pill');
  const text = document.getElementById('text');
  const stop = document.getElementById('stop');

  // Both pills load this page: the window's label says which one this is.
  const kind = shell && shell.window.label === 'call-pill' ? 'call' : 'screen';
  const commands = {
    call: { words: 'call_pill', stop: 'call_stop' },
    screen: { words: 'screen_pill', stop: 'screen_stop' },
  }[kind];

  let heard = false;

  function show(words) {
    if (!words || typeof words !== 'object') return;
    if (typeof words.text === 'string') text.textContent = words.text;
    pill.classList.toggle('paused', words.paused === true);
  }

  if (!shell) return;

  shell.window.listen('pill', (event) => {
    heard = true;
    show(event.payload);
  });

  stop.addEventListener('click', () => {
    if (stop.disabled) return;
    stop.disabled = true;
    // The program hides the pill when the work ends; a failed call changes nothing here.
    shell
      .invoke(commands.stop)
      .catch(() => {})
      .finally(() => {
        stop.disabled = false;
      });
  });

  // The first words may have been sent before this page listened, so it asks for them; it
  // asks after it listens, so every later change comes as an event. Once one has been heard,
  // this answer may be older than it.
  shell.invoke(commands.words).then(
    (words) => {
      if (words && !heard) show(words);
    },
    () => {},
  );
})();
