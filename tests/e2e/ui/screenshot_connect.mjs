// Renders the connect page in Chromium under the program's content security policy,
// in light and dark, drives its controls with and without a page API, and saves
// screenshots. Run: node tests/e2e/ui/screenshot_connect.mjs
// Needs playwright-core (tests/e2e/node_modules, or PLAYWRIGHT_CORE_DIR) and Chromium
// (CHROMIUM, else /usr/bin/chromium). Screenshots go to SHOTS_DIR, else /tmp/ui-shots.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, '../../../ui');
const shotsDir = process.env.SHOTS_DIR || '/tmp/ui-shots';
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const CLOUD = 'https://app.mirl.example';
const WAIT = { timeout: 5000 };

async function loadPlaywright() {
  const dirs = [process.env.PLAYWRIGHT_CORE_DIR, join(here, '../node_modules/playwright-core')];
  for (const dir of dirs.filter(Boolean)) {
    const entry = join(dir, 'index.mjs');
    if (existsSync(entry)) return import(pathToFileURL(entry).href);
  }
  throw new Error('playwright-core not found: install it in tests/e2e or set PLAYWRIGHT_CORE_DIR');
}

function scriptHashes() {
  return readdirSync(uiDir)
    .filter((name) => name.endsWith('.js'))
    .sort()
    .map((name) => {
      const text = readFileSync(join(uiDir, name), 'utf8').replaceAll('\r\n', '\n');
      return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
    });
}

const policy =
  `default-src 'self'; script-src 'self' ${scriptHashes().join(' ')}; ` +
  `style-src 'self' 'unsafe-inline'; img-src 'self' data:; ` +
  `connect-src 'self' ipc: http://ipc.localhost`;

const types = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
};

function serve() {
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const type = types[extname(name)];
    if (!type || name.includes('/') || !existsSync(join(uiDir, name))) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (name.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(readFileSync(join(uiDir, name)));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// A stand-in for the program's page API: every call is recorded, and each call waits
// until the test settles it, so the page can be seen mid-call.
function fakeShell(choice) {
  const calls = [];
  const pending = [];
  window.__calls = calls;
  window.__pending = () => pending.map((p) => p.name);
  window.__settle = (ok, value) => {
    const p = pending.shift();
    if (ok) p.resolve(value);
    else p.reject(value);
  };
  window.__SHELL__ = {
    invoke(name, args) {
      calls.push({ name, args });
      if (name === 'get_server') return Promise.resolve(choice);
      return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
    },
  };
}

async function newPage(context, scheme, problems, shellChoice) {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  if (shellChoice) await page.addInitScript(fakeShell, shellChoice);
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()} ${r.url()}`);
  });
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  return page;
}

async function checkNoViolations(page, problems) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'content security policy violations');
  assert.deepEqual(problems, [], 'console errors, page errors or failed requests');
}

const visible = (page, sel) => page.locator(sel).isVisible();
const text = (page, sel) => page.locator(sel).textContent();

async function withoutShell(context, base, scheme) {
  const problems = [];
  const page = await newPage(context, scheme, problems);
  await page.goto(`${base}/connect.html`);
  await page.waitForLoadState('networkidle');

  assert.equal(await page.title(), 'Welcome to Mirl');
  assert.equal(await page.locator('html').getAttribute('lang'), 'en-GB');
  assert.ok(await visible(page, '#place'));
  assert.ok(!(await visible(page, '#plans')));
  assert.equal(await text(page, '#this-computer .price'), 'Free, on this computer');
  assert.equal(await text(page, '#cloud-price'), 'Mirl Cloud, from $8 a person a month');
  assert.ok(!(await visible(page, '#place-err')), 'an empty error line takes no room');
  assert.ok(!(await visible(page, '#link-form')), 'no server: no link form');
  const img = await page.locator('img.face').evaluate((el) => [el.complete, el.naturalWidth]);
  assert.deepEqual(img, [true, 64]);
  // The whole of step one fits the 820 x 640 window.
  assert.ok((await page.evaluate(() => document.documentElement.scrollHeight)) <= 640);
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-place.png`) });

  await page.click('#cloud');
  await page.locator('#plans').waitFor({ state: 'visible', ...WAIT });
  assert.ok(!(await visible(page, '#place')));
  assert.deepEqual(await page.locator('.plan h2').allTextContents(), ['Team', 'Business', 'Enterprise']);
  assert.deepEqual(await page.locator('.plan-go').allTextContents(), [
    'Choose Team',
    'Choose Business',
    'Choose Enterprise',
  ]);
  assert.equal(await page.locator('.plan .ticks li').count(), 12);
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-plans.png`), fullPage: true });

  await page.getByRole('button', { name: 'Back' }).click();
  await page.locator('#place').waitFor({ state: 'visible', ...WAIT });
  assert.ok(!(await visible(page, '#plans')));

  await page.getByText('I run my own Mirl server').click();
  await page.locator('#server').fill('mirl.local:3000');
  await page.click('#server-go');
  assert.equal(await text(page, '#server-err'), '');
  assert.equal(await text(page, '#server-ok'), '');
  assert.ok(await page.locator('#server-go').isEnabled());
  assert.ok(page.url().endsWith('/connect.html'), 'the form does not navigate');
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-own.png`), fullPage: true });

  await page.click('#this-computer');
  assert.equal(await text(page, '#this-computer .foot'), 'Start Mirl');
  assert.equal(await text(page, '#place-err'), '');

  await page.setViewportSize({ width: 600, height: 640 });
  const [a, b] = await page.locator('.choice').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().top));
  assert.ok(b > a, 'narrow window stacks the choices');
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-narrow.png`), fullPage: true });

  await checkNoViolations(page, problems);
  await page.close();
}

async function withShell(context, base, scheme) {
  const problems = [];
  const choice = { server: 'http://10.0.0.2:3000', suggested: CLOUD, cloud: CLOUD };
  const page = await newPage(context, scheme, problems, choice);
  await page.goto(`${base}/connect.html`);
  await page.locator('#link-form').waitFor({ state: 'visible', ...WAIT });
  assert.equal(await page.locator('#server').inputValue(), 'http://10.0.0.2:3000');
  assert.ok(await page.locator('#own').evaluate((el) => el.open));
  const calls = () => page.evaluate(() => window.__calls);
  const pending = () => page.evaluate(() => window.__pending());
  const settle = (ok, value) => page.evaluate(([o, v]) => window.__settle(o, v), [ok, value]);

  // Open Mirl: the button is disabled during the call, the failure text shows unchanged.
  const failure = 'Nothing answered at http://x. Check the address and that the server is running.';
  await page.locator('#server').fill('  http://x ');
  await page.locator('#server').press('Enter');
  await page.waitForFunction(() => window.__pending().length === 1, null, WAIT);
  assert.ok(await page.locator('#server-go').isDisabled());
  assert.deepEqual((await calls()).at(-1), { name: 'set_server', args: { address: '  http://x ' } });
  await settle(false, failure);
  await page.waitForFunction((t) => document.getElementById('server-err').textContent === t, failure, WAIT);
  assert.ok(await page.locator('#server-go').isEnabled());
  assert.ok(await visible(page, '#server-err'));
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-server-error.png`), fullPage: true });

  await page.locator('#server').fill('127.0.0.1:5/');
  await page.click('#server-go');
  assert.equal(await text(page, '#server-err'), '', 'the error line empties when a new call starts');
  await settle(true, { server: 'http://127.0.0.1:5' });
  await page.waitForFunction(() => document.getElementById('server-ok').textContent !== '', null, WAIT);
  assert.equal(await text(page, '#server-ok'), 'Connected to http://127.0.0.1:5');
  assert.ok(await page.locator('#server-go').isEnabled());
  assert.ok(!(await visible(page, '#server-err')));
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-server-ok.png`), fullPage: true });

  // Sign-in link: a failure keeps the field, a success empties it.
  await page.locator('#link').fill('not a link');
  await page.click('#link-go');
  assert.deepEqual(await pending(), ['open_sign_in_link']);
  await settle(false, "That isn't a link");
  await page.waitForFunction(() => document.getElementById('link-err').textContent !== '', null, WAIT);
  assert.equal(await text(page, '#link-err'), "That isn't a link");
  assert.equal(await page.locator('#link').inputValue(), 'not a link');
  await page.locator('#link').press('Enter');
  await settle(true, null);
  await page.waitForFunction(() => document.getElementById('link').value === '', null, WAIT);
  assert.equal(await text(page, '#link-err'), '');

  // Just me: waiting label while the call runs, the failure and "Start Mirl" after.
  await page.click('#this-computer');
  assert.ok(await page.locator('#this-computer').isDisabled());
  assert.equal(await text(page, '#this-computer .foot'), 'Setting up Mirl… the first time takes a minute');
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-setting-up.png`) });
  await settle(false, 'Bun is missing');
  await page.waitForFunction(() => document.getElementById('place-err').textContent !== '', null, WAIT);
  assert.equal(await text(page, '#place-err'), 'Bun is missing');
  assert.equal(await text(page, '#this-computer .foot'), 'Start Mirl');
  assert.ok(await page.locator('#this-computer').isEnabled());

  // A plan asks for the cloud address; its failure shows in the plan error line.
  await page.click('#cloud');
  await page.click('text=Choose Business');
  assert.deepEqual((await calls()).at(-1), { name: 'set_server', args: { address: CLOUD } });
  assert.ok(await page.locator('#start-free').isDisabled());
  await settle(false, 'Mirl Cloud is busy');
  await page.waitForFunction(() => document.getElementById('plan-err').textContent !== '', null, WAIT);
  assert.ok(await page.locator('#start-free').isEnabled());
  await page.screenshot({ path: join(shotsDir, `connect-${scheme}-plan-error.png`), fullPage: true });
  await page.click('#start-free');
  assert.equal(await text(page, '#plan-err'), '');
  assert.deepEqual((await calls()).at(-1), { name: 'set_server', args: { address: CLOUD } });
  await settle(true, { server: CLOUD });

  assert.deepEqual(await pending(), [], 'nothing retried');
  assert.equal((await calls()).filter((c) => c.name === 'get_server').length, 1);
  await checkNoViolations(page, problems);
  await page.close();
}

async function cloudCurrent(context, base) {
  const problems = [];
  const page = await newPage(context, 'light', problems, { server: CLOUD, suggested: CLOUD, cloud: CLOUD });
  await page.goto(`${base}/connect.html`);
  await page.locator('#link-form').waitFor({ state: 'attached', ...WAIT });
  await page.waitForFunction(() => window.__calls.length === 1, null, WAIT);
  await page.waitForFunction(() => !document.getElementById('link-form').hidden, null, WAIT);
  assert.equal(await page.locator('#server').inputValue(), '');
  assert.ok(!(await page.locator('#own').evaluate((el) => el.open)));
  await checkNoViolations(page, problems);
  await page.close();
}

const { chromium } = await loadPlaywright();
mkdirSync(shotsDir, { recursive: true });
const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
const profile = mkdtempSync(join(tmpdir(), 'mirl-ui-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 820, height: 640 },
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  for (const scheme of ['light', 'dark']) {
    await withoutShell(context, base, scheme);
    await withShell(context, base, scheme);
  }
  await cloudCurrent(context, base);
  console.log(`connect page: all checks passed; screenshots in ${shotsDir}`);
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
