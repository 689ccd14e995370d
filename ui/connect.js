'use strict';

(() => {
  // Used only when the page is opened outside the program, so it can draw itself.
  const CLOUD_ADDRESS = 'https://app.mirl.example';

  const PLANS = [
    {
      name: 'Team',
      price: 8,
      lines: [
        'Unlimited chat history',
        'Up to 10 bots',
        'Meeting notes for calls',
        '50 GB of files a person',
      ],
    },
    {
      name: 'Business',
      price: 18,
      lines: [
        'Unlimited bots',
        'Cloud computers for bots',
        'An email address per bot',
        'Admin roles and audit log',
      ],
    },
    {
      name: 'Enterprise',
      price: 36,
      lines: [
        'Single sign-on and SCIM',
        'Choice of data region',
        'Custom retention rules',
        'Priority support',
      ],
    },
  ];

  const shell = window.__SHELL__;
  const invoke = (name, args) =>
    shell ? shell.invoke(name, args) : Promise.resolve({ server: null, cloud: CLOUD_ADDRESS });

  const $ = (id) => document.getElementById(id);

  let cloud = '';

  function deviceWord() {
    const platform = navigator.platform || '';
    if (platform.includes('Mac')) return 'Mac';
    if (platform.includes('Win')) return 'PC';
    return 'computer';
  }

  function showStep(id) {
    $('place').hidden = id !== 'place';
    $('plans').hidden = id !== 'plans';
    window.scrollTo(0, 0);
  }

  function tickList(lines) {
    const list = document.createElement('ul');
    list.className = 'ticks';
    for (const line of lines) {
      const item = document.createElement('li');
      item.textContent = line;
      list.append(item);
    }
    return list;
  }

  function drawPlans() {
    const box = $('plan-list');
    PLANS.forEach((plan, i) => {
      const card = document.createElement('section');
      card.className = 'plan';

      const name = document.createElement('h2');
      name.textContent = plan.name;

      const amount = document.createElement('p');
      amount.className = 'amount';
      const price = document.createElement('strong');
      price.textContent = '$' + plan.price;
      const unit = document.createElement('span');
      unit.textContent = 'a person a month';
      amount.append(price, unit);

      const choose = document.createElement('button');
      choose.type = 'button';
      choose.className = i === 0 ? 'btn btn-p foot plan-go' : 'btn foot plan-go';
      choose.textContent = 'Choose ' + plan.name;
      choose.addEventListener('click', chooseCloud);

      card.append(name, amount, tickList(plan.lines), choose);
      box.append(card);
    });

    const lowest = Math.min(...PLANS.map((plan) => plan.price));
    $('cloud-price').textContent = 'Mirl Cloud, from $' + lowest + ' a person a month';
  }

  async function useThisComputer() {
    const button = $('this-computer');
    const label = button.querySelector('.foot');
    $('place-err').textContent = '';
    button.disabled = true;
    label.textContent = 'Setting up Mirl… the first time takes a minute';
    try {
      await invoke('use_this_computer');
    } catch (err) {
      $('place-err').textContent = String(err);
    } finally {
      button.disabled = false;
      label.textContent = 'Start Mirl';
    }
  }

  async function chooseCloud() {
    const controls = [...document.querySelectorAll('.plan-go'), $('start-free')];
    $('plan-err').textContent = '';
    controls.forEach((control) => (control.disabled = true));
    try {
      await invoke('set_server', { address: cloud });
    } catch (err) {
      $('plan-err').textContent = String(err);
    } finally {
      controls.forEach((control) => (control.disabled = false));
    }
  }

  async function openServer(event) {
    event.preventDefault();
    const go = $('server-go');
    if (go.disabled) return;
    $('server-err').textContent = '';
    $('server-ok').textContent = '';
    go.disabled = true;
    try {
      const reply = await invoke('set_server', { address: $('server').value });
      if (reply && typeof reply.server === 'string') {
        $('server-ok').textContent = 'Connected to ' + reply.server;
      }
    } catch (err) {
      $('server-err').textContent = String(err);
    } finally {
      go.disabled = false;
    }
  }

  async function signIn(event) {
    event.preventDefault();
    const go = $('link-go');
    if (go.disabled) return;
    $('link-err').textContent = '';
    go.disabled = true;
    try {
      await invoke('open_sign_in_link', { link: $('link').value });
      $('link').value = '';
    } catch (err) {
      $('link-err').textContent = String(err);
    } finally {
      go.disabled = false;
    }
  }

  async function start() {
    let choice;
    try {
      choice = await invoke('get_server');
    } catch {
      return;
    }
    if (!choice) return;
    cloud = typeof choice.cloud === 'string' ? choice.cloud : '';
    const server = typeof choice.server === 'string' ? choice.server : null;
    if (server && server !== cloud) {
      $('server').value = server;
      $('own').open = true;
    }
    $('link-form').hidden = !server;
  }

  const word = deviceWord();
  document.querySelectorAll('[data-system]').forEach((el) => (el.textContent = word));

  drawPlans();

  $('this-computer').addEventListener('click', useThisComputer);
  $('cloud').addEventListener('click', () => showStep('plans'));
  $('back').addEventListener('click', () => showStep('place'));
  $('start-free').addEventListener('click', chooseCloud);
  $('server-form').addEventListener('submit', openServer);
  $('link-form').addEventListener('submit', signIn);

  start();
})();
