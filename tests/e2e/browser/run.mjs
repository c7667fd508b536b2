// Browser tests of the web interface: the real server binary in a temporary
// working directory with prepared users and accounts, driven through Debian's
// Chromium. Nothing here needs the network; the avatar service is answered or
// refused inside the browser.
//
//   node tests/e2e/browser/run.mjs
//
// Environment: VARNHOLD_SERVER_BINARY (default build/debug/varnhold-server),
// VARNHOLD_CHROMIUM (default /usr/bin/chromium), VARNHOLD_SCREENSHOTS
// (default test-output/screenshots), all relative to the repository root.

import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { deflateSync, crc32 } from 'node:zlib';
import { chromium } from 'playwright-core';

// Everything here talks to loopback: no proxy of the developer's shell may
// route this process's requests, nor those of the programs it starts.
for (const name of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'socks_proxy', 'SOCKS_PROXY']) {
  delete process.env[name];
}

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const serverBinary = resolve(repo, process.env.VARNHOLD_SERVER_BINARY || 'build/debug/varnhold-server');
const chromiumPath = process.env.VARNHOLD_CHROMIUM || '/usr/bin/chromium';
const shots = resolve(repo, process.env.VARNHOLD_SCREENSHOTS || 'test-output/screenshots');
const AVATAR_ORIGIN = 'https://mc-heads.net';

// ---- prepared state -------------------------------------------------------

const ADMIN_KEY = 'AdminKey0123456789abcdefghijklmnopqrstuv';
const ALICE_KEY = 'AliceKey0123456789abcdefghijklmnopqrstuv';

const ACCOUNTS = [
  { name: 'Birchwood', uuid: '0f3c7a2e9d4b4c1a8e6f2b7d5a9c3e10' },
  { name: 'EmberFox', uuid: '5a1d9e7c3b2f4a6e8d0c1b3a5f7e9d21' },
  { name: 'Quillon_42', uuid: 'c4e8a2f6b0d94e1c7a3f5b8d2e6c0a32' },
];

function hashKey(key, salt) {
  return createHash('sha256').update(salt + key).digest('hex');
}

function userEntry(username, key, salt, uuids, admin) {
  return [
    '[[user]]',
    `username = "${username}"`,
    `api_key_hash = "${hashKey(key, salt)}"`,
    `salt = "${salt}"`,
    `uuids = [${uuids.map((u) => `"${u}"`).join(', ')}]`,
    `admin = ${admin}`,
    '',
  ].join('\n');
}

const hyphenated = (u) => `${u.slice(0, 8)}-${u.slice(8, 12)}-${u.slice(12, 16)}-${u.slice(16, 20)}-${u.slice(20)}`;

function cachedAccount({ name, uuid }, i) {
  const farFuture = 4102444800; // year 2100: nothing needs a refresh
  return {
    cache_key: `cachekey${i}`,
    msa: {
      expires_at: farFuture,
      data: { token_type: 'bearer', expires_in: 3600, scope: 'XboxLive.signin offline_access', access_token: `msa${i}`, refresh_token: `refresh${i}`, user_id: `user${i}` },
    },
    xbl: { expires_at: farFuture, data: { token: `xbl${i}`, user_hash: `uhs${i}` } },
    mca: { expires_at: farFuture, data: { username: `mc${i}`, roles: [], access_token: `mca${i}`, token_type: 'Bearer', expires_in: 86400 } },
    profile: { id: hyphenated(uuid), name, skins: [], capes: [] },
  };
}

function prepareWorkdir() {
  const dir = mkdtempSync(join(tmpdir(), 'varnhold-browser-'));
  writeFileSync(join(dir, 'config.toml'), 'host = "127.0.0.1"\nport = 0\nactivity = true\n');
  writeFileSync(
    join(dir, 'users.toml'),
    userEntry('admin', ADMIN_KEY, 'SaltForTheAdmin0123456789abcdefg', [], true) +
      '\n' +
      userEntry('alice', ALICE_KEY, 'SaltForAlice0123456789abcdefghij', [ACCOUNTS[1].uuid], false),
  );
  writeFileSync(join(dir, 'accounts_cache.json'), JSON.stringify(ACCOUNTS.map(cachedAccount)));
  symlinkSync(join(repo, 'static'), join(dir, 'static'));
  return dir;
}

// A TLS reverse proxy as README sets nginx up: the browser's Host passed on,
// X-Forwarded-For written by the proxy. It names the browser 192.0.2.44, a
// documentation address, so that the record shows the header was believed.
function startTlsProxy(dir) {
  const key = join(dir, 'proxy-key.pem');
  const cert = join(dir, 'proxy-cert.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
  if (made.status !== 0) throw new Error(`openssl: ${made.stderr}`);
  const proxy = { backend: null, server: null, port: 0 };
  proxy.server = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    const upstream = httpRequest(
      { host: '127.0.0.1', port: proxy.backend, method: req.method, path: req.url, headers: { ...req.headers, 'x-forwarded-for': '192.0.2.44' } },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  return new Promise((resolvePromise) => {
    proxy.server.listen(0, '127.0.0.1', () => {
      proxy.port = proxy.server.address().port;
      resolvePromise(proxy);
    });
  });
}

function startServer(cwd) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(serverBinary, [], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`server printed no listen line within 60 s\n${out}${err}`));
    }, 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Listening on http:\/\/(\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({ child, base: `http://${match[1]}` });
      }
    });
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before listening\n${out}${err}`));
    });
  });
}

// An 8×8 PNG face, so that a loaded avatar can be told from the fallback.
function avatarPng() {
  const size = 8;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = [0];
    for (let x = 0; x < size; x++) {
      const eye = y === 4 && (x === 1 || x === 6);
      const hair = y < 2;
      row.push(...(eye ? [40, 40, 90] : hair ? [90, 60, 30] : [222, 170, 130]));
    }
    rows.push(Buffer.from(row));
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- browser helpers ------------------------------------------------------

let server;
let workdir;
let browser;
let base;
const openContexts = [];

// A fresh context (own cookies) and page that records every problem the page
// shows: console errors, uncaught exceptions, policy violations, failed loads
// of the page's own files. Failed API answers and the unreachable avatar
// service are expected and excluded.
async function openPage({ avatars = 'offline', viewport = { width: 1100, height: 800 }, colorScheme = 'light', clock = false, ignoreHTTPSErrors = false } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, serviceWorkers: 'block', ignoreHTTPSErrors });
  context.setDefaultTimeout(15000);
  openContexts.push(context);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  if (avatars === 'offline') {
    await context.route(`${AVATAR_ORIGIN}/**`, (route) => route.abort('internetdisconnected'));
  } else {
    const png = avatarPng();
    await context.route(`${AVATAR_ORIGIN}/**`, (route) => route.fulfill({ status: 200, contentType: 'image/png', body: png }));
  }
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI}`);
    });
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error' && msg.type() !== 'warning') return;
    const url = msg.location()?.url || '';
    const expected =
      msg.text().startsWith('Failed to load resource') && (url.startsWith(`${base}/api/`) || url.startsWith(AVATAR_ORIGIN));
    if (msg.type() === 'error' && !expected) problems.push(`console: ${msg.text()} (${url})`);
    if (msg.type() === 'warning' && /Content.Security.Policy|CSP/i.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('response', (response) => {
    const url = response.url();
    if (url.startsWith(base) && !url.startsWith(`${base}/api/`) && response.status() >= 400) {
      problems.push(`static file ${url} answered ${response.status()}`);
    }
  });
  page.on('requestfailed', (request) => {
    const url = request.url();
    // A load cut short by the next navigation is no fault of the page.
    const reason = request.failure()?.errorText || '';
    if (url.startsWith(base) && !url.startsWith(`${base}/api/`) && reason !== 'net::ERR_ABORTED') {
      problems.push(`request failed: ${url} (${reason})`);
    }
  });
  return { context, page, problems };
}

function assertClean(problems) {
  assert.deepEqual(problems, [], 'the page reported problems');
}

// The page down to the end of its content (and of an open dialog).
async function shot(page, name) {
  const { width, height } = await page.evaluate(() => {
    const bottoms = [...document.querySelectorAll('main, dialog[open]')].map((el) => el.getBoundingClientRect().bottom + window.scrollY);
    return { width: document.documentElement.clientWidth, height: Math.ceil(Math.max(...bottoms)) + 16 };
  });
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true, clip: { x: 0, y: 0, width, height } });
}

async function signIn(page, key) {
  await page.goto(base);
  const input = page.getByLabel('API key');
  await input.waitFor();
  // Keyboard only: the field has focus on arrival, Enter submits.
  await page.keyboard.type(key);
  await page.keyboard.press('Enter');
}

const accountNames = (page) => page.locator('.account .account-name').allTextContents();
const errorNotice = (page) => page.locator('.notice.error');

// ---- tests ----------------------------------------------------------------

describe('web interface', { timeout: 300000 }, () => {
  before(async () => {
    mkdirSync(shots, { recursive: true });
    workdir = prepareWorkdir();
    ({ child: server, base } = await startServer(workdir));
    process.on('exit', () => server.kill('SIGKILL'));
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  });

  after(async () => {
    for (const context of openContexts) await context.close().catch(() => {});
    await browser?.close();
    if (server && server.exitCode === null) server.kill('SIGKILL');
    if (workdir) rmSync(workdir, { recursive: true, force: true });
  });

  let admin; // the administrator's page, kept across the tests below

  it('refuses a wrong key and signs in with the right one', async () => {
    admin = await openPage({ avatars: 'online' });
    const { page, context } = admin;
    await signIn(page, 'WrongKey0123456789abcdefghijklmnopqrstuv');
    await errorNotice(page).getByText('this API key was not accepted').waitFor();
    await shot(page, 'signin-refused');

    const input = page.getByLabel('API key');
    await input.fill(ADMIN_KEY);
    await input.press('Enter');
    await page.getByRole('heading', { name: 'Accounts' }).waitFor();
    await page.locator('.account').first().waitFor();
    assert.deepEqual(await accountNames(page), ACCOUNTS.map((a) => a.name));
    assert.equal(await errorNotice(page).count(), 0, 'the earlier error is gone');
    await page.getByText('Signed in as').waitFor();

    // The session cookie is set although it is Secure: loopback counts as secure.
    const cookies = await context.cookies(`${base}/api/session`);
    const session = cookies.find((c) => c.name === 'varnhold_session');
    assert.ok(session, 'session cookie stored');
    assert.equal(session.secure, true);
    assert.equal(session.httpOnly, true);
    assert.equal(session.path, '/api');

    // Avatars come from the avatar origin when it answers.
    const img = page.locator('.account img.avatar').first();
    await img.waitFor();
    assert.equal(await img.getAttribute('src'), `${AVATAR_ORIGIN}/avatar/${ACCOUNTS[0].uuid}/64`);
    await page.waitForFunction(() => [...document.querySelectorAll('.account img.avatar')].every((i) => i.complete && i.naturalWidth > 0));
    await shot(page, 'accounts-admin');
    assertClean(admin.problems);
  });

  it('keeps the session across a reload and stores no key', async () => {
    const { page } = admin;
    await page.reload();
    await page.locator('.account').first().waitFor();
    assert.equal(await page.getByLabel('API key').count(), 0);
    const stored = await page.evaluate(() => localStorage.length + sessionStorage.length);
    assert.equal(stored, 0);
    assert.ok(!(await page.content()).includes(ADMIN_KEY));
    assertClean(admin.problems);
  });

  it('copies an account UUID', async () => {
    const { page } = admin;
    const card = page.locator(`.account[data-uuid="${ACCOUNTS[2].uuid}"]`);
    await card.getByRole('button', { name: `Copy UUID of ${ACCOUNTS[2].name}` }).click();
    await card.getByText('Copied').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ACCOUNTS[2].uuid);
    assertClean(admin.problems);
  });

  it('shows a user only their own account, with the avatar fallback', async () => {
    const alice = await openPage({ avatars: 'offline', viewport: { width: 390, height: 844 }, colorScheme: 'dark' });
    const { page } = alice;
    await signIn(page, ALICE_KEY);
    await page.locator('.account').first().waitFor();
    assert.deepEqual(await accountNames(page), [ACCOUNTS[1].name]);
    await page.locator('.account .avatar-fallback').first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.account img.avatar').length === 0);
    assert.equal(await page.getByRole('link', { name: 'Users' }).isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Add account' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: /^Remove/ }).count(), 0);
    await shot(page, 'accounts-user-phone-dark');
    assertClean(alice.problems);
  });

  it('explains a failing add-account request', async () => {
    const { page } = admin;
    await page.getByRole('button', { name: 'Add account' }).click();
    // Without a way out to Microsoft the server cannot start a sign-in (or
    // does not offer it yet); either way the page says so.
    const notice = errorNotice(page);
    await notice.waitFor({ timeout: 60000 });
    // The server's own reason, kept in its list of sign-ins.
    assert.match(await notice.textContent(), /Could not start adding an account: could not reach login\.live\.com: .+\./);
    assert.equal(await page.getByRole('button', { name: 'Add account' }).isEnabled(), true);
    const failed = page.locator('.recent-signins .signin-entry.state-failed');
    await failed.waitFor();
    assert.equal(await failed.count(), 1);
    assert.match(await failed.textContent(), /Failed.*by admin.*Could not reach login\.live\.com: /);
    await shot(page, 'add-account-failed');
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    assertClean(admin.problems);
  });

  // The server's list of sign-ins as the page reads it, scripted by the test.
  async function scriptSignIns(context) {
    const script = { list: [] };
    await context.route(`${base}/api/sign_ins`, (route) => route.fulfill({ status: 200, json: script.list }));
    script.set = (id, state, extra = {}) => {
      script.list = [{ id, started_by: 'admin', started_at: '2025-03-01T12:00:00Z', state, ...extra }, ...script.list.filter((e) => e.id !== id)];
    };
    return script;
  }

  it('walks through adding an account: link, code, confirmation, new account, expiry', async () => {
    const link = 'https://www.microsoft.com/link?otc=QX7T2PLM';
    const extra = { name: 'NewcomerSteve', uuid: 'aa11bb22cc33dd44ee55ff6677889900' };
    const flow = await openPage({ avatars: 'offline', clock: true });
    const { page, context } = flow;
    const signIns = await scriptSignIns(context);
    let nextId = 41;
    await context.route(`${base}/api/add_account`, (route) => {
      signIns.set(nextId++, 'waiting');
      return route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: link });
    });
    let arrived = false;
    await context.route(`${base}/api/get_accounts`, async (route) => {
      const response = await route.fetch();
      const list = await response.json();
      await route.fulfill({ response, json: arrived ? [...list, extra] : list });
    });
    await signIn(page, ADMIN_KEY);
    await page.locator('.account').first().waitFor();

    await page.getByRole('button', { name: 'Add account' }).click();
    await page.locator('#signin-code').getByText('QX7T2PLM').waitFor();
    const open = page.getByRole('link', { name: 'Open sign-in page' });
    assert.equal(await open.getAttribute('href'), link);
    assert.equal(await open.evaluate((a) => a === document.activeElement), true, 'the link has focus');
    await page.getByText(/valid for about 1[45]:/).waitFor();
    await page.locator('.recent-signins').getByText('Waiting for the code').waitFor();
    await shot(page, 'add-account-code');

    // The person confirms the code: the page follows the server's sign-in.
    signIns.set(41, 'signing_in');
    await page.clock.runFor(6000);
    await page.getByText('Code confirmed. Signing in to Xbox Live and Minecraft…').waitFor();
    assert.equal(await page.locator('#signin-code').count(), 0, 'the code is no longer needed');
    await shot(page, 'add-account-signing-in');

    arrived = true;
    signIns.set(41, 'added', { player_name: extra.name });
    await page.clock.runFor(6000);
    await page.locator('.notice.success').getByText(`Added ${extra.name}.`).waitFor();
    assert.ok((await accountNames(page)).includes(extra.name));
    assert.equal(await page.locator('.add-panel').isVisible(), false);

    // A second attempt in which nobody signs in runs out.
    arrived = false;
    await page.getByRole('button', { name: 'Add account' }).click();
    await page.locator('#signin-code').waitFor();
    await page.clock.runFor(15 * 60 * 1000);
    signIns.set(42, 'expired', { reason: 'nobody confirmed the code within 15 minutes' });
    await page.clock.runFor(6000);
    await page.getByText('The code has expired: nobody confirmed the code within 15 minutes.').waitFor();
    assert.equal(await page.getByRole('link', { name: 'Open sign-in page' }).count(), 0, 'the stale link is gone');
    await shot(page, 'add-account-expired');
    assertClean(flow.problems);
  });

  it('says why a sign-in failed and lists the recent failures', async () => {
    const reason =
      'this is a child account: an adult must add it to a Microsoft family (https://account.microsoft.com/family) before it can sign in';
    const flow = await openPage({ avatars: 'offline', clock: true });
    const { page, context } = flow;
    const signIns = await scriptSignIns(context);
    signIns.set(6, 'failed', { reason: 'the Minecraft services are rate-limiting this server; try again in a few minutes' });
    await context.route(`${base}/api/add_account`, (route) => {
      signIns.set(7, 'waiting');
      return route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: 'https://www.microsoft.com/link?otc=KID42' });
    });
    await signIn(page, ADMIN_KEY);
    await page.locator('.account').first().waitFor();
    await page.locator('.recent-signins .signin-entry').first().waitFor();

    await page.getByRole('button', { name: 'Add account' }).click();
    await page.locator('#signin-code').getByText('KID42').waitFor();
    signIns.set(7, 'failed', { reason });
    await page.clock.runFor(6000);
    await page.locator('.add-panel').getByText(`Adding the account failed: ${reason}.`).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Open sign-in page' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Add account' }).isEnabled(), true);
    const failures = page.locator('.recent-signins .signin-entry.state-failed');
    assert.equal(await failures.count(), 2);
    assert.match(await failures.first().textContent(), /This is a child account: an adult must add it/);
    await shot(page, 'add-account-signin-failed');

    // The cap: the server's refusal is shown in its own words.
    await context.route(`${base}/api/add_account`, (route) =>
      route.fulfill({ status: 429, contentType: 'text/plain; charset=utf-8', body: '4 sign-ins are already in progress; wait until one of them ends, then try again' }),
    );
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Add account' }).click();
    await errorNotice(page).getByText('Could not start adding an account: 4 sign-ins are already in progress; wait until one of them ends, then try again.').waitFor();
    assertClean(flow.problems);
  });

  let carolKey;

  it('creates a user with a generated key, who can then sign in', async () => {
    const { page } = admin;
    await page.getByRole('link', { name: 'Users' }).click();
    await page.locator('.user-row').first().waitFor();
    assert.deepEqual(await page.locator('.user-link').allTextContents(), ['admin', 'alice']);
    await shot(page, 'users');

    await page.getByRole('link', { name: 'New user' }).click();
    const name = page.getByLabel('Name');
    await name.waitFor();
    // The page's own check catches a name the server would refuse.
    await name.fill(' carol');
    await page.getByRole('button', { name: 'Create user' }).click();
    await page.getByText('Remove the spaces at the start or end').waitFor();

    await name.fill('carol');
    await page.getByLabel(ACCOUNTS[0].name).check();
    carolKey = await page.getByLabel('New API key').inputValue();
    assert.match(carolKey, /^[A-Za-z0-9]{40}$/);
    await page.getByRole('button', { name: 'Generate another' }).click();
    const second = await page.getByLabel('New API key').inputValue();
    assert.notEqual(second, carolKey);
    carolKey = second;
    await shot(page, 'user-new');
    await page.getByRole('button', { name: 'Create user' }).click();
    await page.locator('#key-once').getByText(carolKey).waitFor();
    await shot(page, 'user-key-once');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('heading', { name: 'carol' }).waitFor();
    assert.equal(await page.getByLabel(ACCOUNTS[0].name).isChecked(), true);
    assert.equal(await page.locator('#api-key').count(), 0, 'the key is not shown again');

    const carol = await openPage();
    await signIn(carol.page, carolKey);
    await carol.page.locator('.account').first().waitFor();
    assert.deepEqual(await accountNames(carol.page), [ACCOUNTS[0].name]);
    assertClean(carol.problems);
    assertClean(admin.problems);
  });

  it('explains refusals: the last administrator stays', async () => {
    const { page } = admin;
    await page.goto(`${base}/#/users/admin`);
    const adminBox = page.getByLabel('Administrator', { exact: true });
    await adminBox.uncheck();
    await page.getByRole('button', { name: 'Save changes' }).click();
    await errorNotice(page).getByText('it would leave the server without an administrator').waitFor();
    await shot(page, 'user-save-refused');

    await page.getByRole('button', { name: 'Remove user' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove user' }).click();
    await errorNotice(page).getByText('most likely because this is the last administrator').waitFor();
    assertClean(admin.problems);
  });

  it('updates a user: administrator flag and a new key', async () => {
    const carol = await openPage();
    await signIn(carol.page, carolKey);
    await carol.page.locator('.account').first().waitFor();

    const { page } = admin;
    await page.goto(`${base}/#/users/carol`);
    await page.getByLabel('Administrator', { exact: true }).check();
    await page.getByLabel(ACCOUNTS[2].name).check();
    await page.getByRole('button', { name: 'Give a new API key' }).click();
    const newKey = await page.getByLabel('New API key').inputValue();
    assert.match(newKey, /^[A-Za-z0-9]{40}$/);
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.locator('#key-once').getByText(newKey).waitFor();
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('link', { name: '← Users' }).click();
    await page.locator('.user-row').filter({ hasText: 'carol' }).getByText('Administrator').waitFor();
    await page.locator('.user-row').filter({ hasText: 'carol' }).getByText('2 accounts').waitFor();

    // A new key ends carol's sessions: her next request finds her signed out.
    await carol.page.getByRole('link', { name: 'Accounts' }).click();
    await carol.page.getByText('Your session has ended. Please sign in again.').waitFor();
    await carol.page.getByLabel('API key').waitFor();
    // The old key no longer works; the new one does.
    await signIn(carol.page, carolKey);
    await errorNotice(carol.page).getByText('not accepted').waitFor();
    await carol.page.getByLabel('API key').fill(newKey);
    await carol.page.getByLabel('API key').press('Enter');
    await carol.page.locator('.account').first().waitFor();
    assert.deepEqual(await accountNames(carol.page), ACCOUNTS.map((a) => a.name), 'an administrator sees all');
    carolKey = newKey;
    assertClean(carol.problems);
    assertClean(admin.problems);
  });

  it('removes a user after confirmation', async () => {
    const { page } = admin;
    await page.goto(`${base}/#/users/carol`);
    await page.getByRole('button', { name: 'Remove user' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Remove carol?').waitFor();
    await shot(page, 'user-remove-confirm');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await page.getByRole('heading', { name: 'carol' }).waitFor();

    await page.getByRole('button', { name: 'Remove user' }).click();
    await dialog.getByRole('button', { name: 'Remove user' }).click();
    await page.locator('.notice.success').getByText('Removed carol.').waitFor();
    await page.locator('.user-row').first().waitFor();
    assert.deepEqual(await page.locator('.user-link').allTextContents(), ['admin', 'alice']);
    assertClean(admin.problems);
  });

  // Joins written into the record beside the server's own events (the server
  // has no session server to join through here), with Debian's sqlite3.
  function recordJoins(rows) {
    const now = Date.now();
    const values = rows.map(([id, daysAgo, user, account, ok, address]) => {
      const outcome = ok ? 'VARNHOLD/1 OK' : 'VARNHOLD/1 ERROR status';
      const reason = ok ? 'NULL' : `'HTTP/1.1 403 Forbidden: {"error":"ForbiddenOperationException"}'`;
      return `(${id}, ${now - daysAgo * 86400000}, 'join', '${user}', '${account.uuid}', '${account.name}', '${address}', 'abc', '${outcome}', ${reason}, 120, 'JoinSeed${id}')`;
    });
    const sql =
      'INSERT INTO events (id, time_ms, kind, user, account_uuid, account_name, client_address, server_id, outcome, reason, duration_ms, join_id) VALUES ' +
      values.join(', ');
    const done = spawnSync('sqlite3', ['-cmd', '.timeout 5000', join(workdir, 'activity.sqlite3'), sql], { encoding: 'utf8' });
    assert.equal(done.status, 0, done.stderr);
  }

  it('shows the activity record with its chart, each user their own part', async () => {
    const ember = ACCOUNTS[1];
    const birch = ACCOUNTS[0];
    recordJoins([
      [1, 1, 'alice', ember, true, '192.0.2.10'],
      [2, 1, 'alice', ember, true, '192.0.2.10'],
      [3, 1, 'alice', ember, true, '192.0.2.10'],
      [4, 2, 'alice', ember, false, '192.0.2.10'],
      [5, 2, 'alice', ember, false, '192.0.2.10'],
      [6, 3, 'admin', birch, true, '192.0.2.20'],
      [7, 4, 'admin', ember, false, '192.0.2.20'],
    ]);
    const { page } = admin;
    await page.getByRole('link', { name: 'Activity' }).click();
    await page.getByRole('heading', { name: 'Activity' }).waitFor();
    const chart = page.locator('#join-chart svg.join-chart');
    await chart.waitFor();
    assert.equal(await chart.locator('title').first().textContent(), 'Joins in the last 14 days: 4 worked, 3 did not.');
    assert.equal(await chart.locator('rect.bar.ok').count(), 2, 'two days with joins that worked');
    assert.equal(await chart.locator('rect.bar.failed').count(), 2, 'two days with joins that did not');
    // The server's own events: the sign-ins of this run, the users changed.
    await page.locator('.event').filter({ hasText: 'admin removed the user carol' }).waitFor();
    await page.getByLabel('Show').selectOption({ label: 'Joins' });
    await page.locator('.event[data-kind="join"]').nth(6).waitFor();
    assert.equal(await page.locator('.event').count(), 7);
    const refused = page.locator('.event.failed').first();
    assert.match(await refused.textContent(), /alice joined a server as EmberFox.*VARNHOLD\/1 ERROR status.*ForbiddenOperationException.*from 192\.0\.2\.10/);
    await shot(page, 'activity-admin');
    assertClean(admin.problems);

    // alice: her joins and those of her account, an address only on her own.
    const alice = await openPage({ viewport: { width: 390, height: 844 }, colorScheme: 'dark' });
    await signIn(alice.page, ALICE_KEY);
    await alice.page.locator('.account').first().waitFor();
    await alice.page.getByRole('link', { name: 'Activity' }).click();
    const hers = alice.page.locator('#join-chart svg.join-chart');
    await hers.waitFor();
    assert.equal(await hers.locator('title').first().textContent(), 'Joins in the last 14 days: 3 worked, 3 did not.');
    await alice.page.getByLabel('Show').selectOption({ label: 'Joins' });
    await alice.page.locator('.event[data-kind="join"]').nth(5).waitFor();
    assert.equal(await alice.page.locator('.event').count(), 6);
    assert.equal(await alice.page.getByText('Birchwood').count(), 0);
    const admins = alice.page.locator('.event').filter({ hasText: 'admin joined a server as EmberFox' });
    assert.equal(await admins.count(), 1);
    assert.equal(await admins.getByText('192.0.2.20').count(), 0, 'no address on another user\'s event');
    await shot(alice.page, 'activity-user-phone-dark');
    assertClean(alice.problems);
  });

  it('removes an account after confirmation', async () => {
    const { page } = admin;
    await page.getByRole('link', { name: 'Accounts' }).click();
    const target = ACCOUNTS[1];
    await page.getByRole('button', { name: `Remove ${target.name}` }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    assert.ok((await accountNames(page)).includes(target.name));

    await page.getByRole('button', { name: `Remove ${target.name}` }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove account' }).click();
    await page.locator('.notice.success').getByText(`Removed ${target.name}.`).waitFor();
    await page.locator(`.account[data-uuid="${target.uuid}"]`).waitFor({ state: 'detached' });
    assert.deepEqual(await accountNames(page), [ACCOUNTS[0].name, ACCOUNTS[2].name]);

    // alice held only that account.
    const alice = await openPage();
    await signIn(alice.page, ALICE_KEY);
    await alice.page.getByText('No accounts have been given to you yet').waitFor();
    await shot(alice.page, 'accounts-user-empty');
    assertClean(alice.problems);
    assertClean(admin.problems);
  });

  it('signs out', async () => {
    const { page, context } = admin;
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByLabel('API key').waitFor();
    await page.getByText('You are signed out.').waitFor();
    await shot(page, 'signed-out');
    const cookies = await context.cookies(`${base}/api/session`);
    assert.equal(cookies.find((c) => c.name === 'varnhold_session'), undefined);
    await page.reload();
    await page.getByLabel('API key').waitFor();
    assertClean(admin.problems);
  });
});

describe('behind a TLS reverse proxy', { timeout: 120000 }, () => {
  let proxy;
  let proxied; // the server behind it

  before(async () => {
    workdir = prepareWorkdir();
    proxy = await startTlsProxy(workdir);
    base = `https://127.0.0.1:${proxy.port}`;
    writeFileSync(
      join(workdir, 'config.toml'),
      `host = "127.0.0.1"\nport = 0\nactivity = true\npublic_origin = "${base}"\ntrusted_proxy = "127.0.0.1"\n`,
    );
    let backend;
    ({ child: proxied, base: backend } = await startServer(workdir));
    process.on('exit', () => proxied.kill('SIGKILL'));
    proxy.backend = Number(new URL(backend).port);
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'] });
  });

  after(async () => {
    for (const context of openContexts) await context.close().catch(() => {});
    await browser?.close();
    proxy?.server.close();
    if (proxied && proxied.exitCode === null) proxied.kill('SIGKILL');
    if (workdir) rmSync(workdir, { recursive: true, force: true });
  });

  it('signs in and makes changes over https, with the client the proxy names', async () => {
    const { page, context, problems } = await openPage({ ignoreHTTPSErrors: true });
    await signIn(page, ADMIN_KEY);
    await page.getByRole('heading', { name: 'Accounts' }).waitFor();
    const session = (await context.cookies(`${base}/api/session`)).find((c) => c.name === 'varnhold_session');
    assert.ok(session, 'the Secure session cookie is kept over https');

    // A change from the public origin is accepted.
    await page.getByRole('link', { name: 'Users' }).click();
    await page.getByRole('link', { name: 'New user' }).click();
    await page.getByLabel('Name').fill('dave');
    await page.getByRole('button', { name: 'Create user' }).click();
    await page.locator('#key-once').waitFor();
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('heading', { name: 'dave' }).waitFor();
    await shot(page, 'behind-proxy-user-created');

    // The record shows who the proxy said the browser was.
    const logins = await page.evaluate(async () => (await fetch('/api/activity?kind=login')).json());
    assert.equal(logins.events[0].client_address, '192.0.2.44');

    // The same host's plain-http origin may not make changes with the cookie.
    const refused = await fetch(`http://127.0.0.1:${proxy.backend}/api/logout`, {
      method: 'POST',
      headers: { cookie: `varnhold_session=${session.value}`, origin: `http://127.0.0.1:${proxy.port}` },
    });
    assert.equal(refused.status, 403);
    await page.reload();
    await page.getByRole('heading', { name: 'dave' }).waitFor(); // still signed in
    assertClean(problems);
  });
});
