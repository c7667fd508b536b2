// `varnhold-relay serve` against Debian's Chromium: a page on another origin
// submits a text/plain form whose body is a valid join, and fetches the
// endpoint in no-cors and in CORS mode. The relay refuses all of them before
// it opens a tunnel: the stand-in for Varnhold it would open it with sees no
// request, while a program's request from this process does reach it.
//
//   node tests/e2e/browser/relay.mjs
//
// Environment: VARNHOLD_RELAY_BINARY (default build/debug/varnhold-relay),
// VARNHOLD_CHROMIUM (default /usr/bin/chromium), relative to the repository root.

import { spawn } from 'node:child_process';
import { createServer, request as httpRequest } from 'node:http';
import { once } from 'node:events';
import { dirname, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const relayBinary = resolve(repo, process.env.VARNHOLD_RELAY_BINARY || 'build/debug/varnhold-relay');
const chromiumPath = process.env.VARNHOLD_CHROMIUM || '/usr/bin/chromium';
const STEP_MS = 15000;
const JOIN = { accessToken: 't', selectedProfile: '0123456789abcdef0123456789abcdef', serverId: 'abc' };

async function listen(server, host) {
  server.listen(0, host);
  await once(server, 'listening');
  return server.address().port;
}

function startRelay(varnholdPort) {
  const args = ['serve', '--listen', '127.0.0.1:0', '--server', `http://127.0.0.1:${varnholdPort}`, '--session-server', '127.0.0.1:9'];
  const child = spawn(relayBinary, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, VARNHOLD_API_KEY: 'BrowserTestKey0123456789abcdefghijklmno' },
  });
  return new Promise((resolvePromise, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`relay printed no serving line\n${out}${err}`)), STEP_MS);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Serving joins on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({ child, base: match[1] });
      }
    });
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('error', (error) => reject(error));
    child.on('exit', (code) => reject(new Error(`relay exited with ${code}\n${out}${err}`)));
  });
}

// The attacker's page: the form's text/plain body is `name=value`, which the
// field below turns into the join's JSON with one extra member.
function attackerPage(joinUrl) {
  const name = JSON.stringify(JOIN).slice(0, -1) + ',"pad":"';
  const escape = (s) => s.replaceAll('&', '&amp;').replaceAll("'", '&#39;');
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<iframe name="sink"></iframe>
<form method="POST" action="${joinUrl}" enctype="text/plain" target="sink">
<input type="hidden" name='${escape(name)}' value='"}'></form>
<script>
window.attempt = async () => {
  document.forms[0].submit();
  const body = ${JSON.stringify(JSON.stringify(JOIN))};
  await fetch('${joinUrl}', { method: 'POST', mode: 'no-cors', body });
  try {
    await fetch('${joinUrl}', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    return 'cors fetch went through';
  } catch (error) {
    return 'cors fetch refused';
  }
};
</script>`;
}

describe('varnhold-relay serve in a browser', { timeout: 120000 }, () => {
  const seen = []; // what the stand-in for Varnhold received
  let varnhold;
  let attacker;
  let relay;
  let browser;

  before(async () => {
    varnhold = createServer((req, res) => {
      // The relay's key check at start, answered as Varnhold would.
      if (req.url === '/api/session') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ username: 'bot', uuids: [JOIN.selectedProfile], admin: false }));
      }
      seen.push(`${req.method} ${req.url}`);
      res.writeHead(401).end();
    });
    const varnholdPort = await listen(varnhold, '127.0.0.1');
    relay = await startRelay(varnholdPort);
    const joinUrl = `${relay.base}/session/minecraft/join`;
    attacker = createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/html' }).end(attackerPage(joinUrl)));
    attacker.base = `http://127.0.0.2:${await listen(attacker, '127.0.0.2')}`;
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    await browser?.close();
    relay?.child.kill('SIGKILL');
    varnhold?.close();
    attacker?.close();
  });

  it('refuses a page on another origin before opening a tunnel', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(STEP_MS);
    const page = await context.newPage();
    const answers = [];
    page.on('response', (response) => {
      if (response.url().startsWith(relay.base)) answers.push(`${response.request().method()} ${response.status()}`);
    });
    await page.goto(attacker.base);
    const posts = () => answers.filter((a) => a.startsWith('POST '));
    const outcome = await page.evaluate(() => window.attempt());
    if (posts().length < 2) await page.waitForEvent('response', { predicate: () => posts().length >= 2 });
    // The form and the no-cors fetch can only send text/plain. The CORS fetch
    // stops at its preflight (which Playwright may not report): the relay
    // answers it 405 without any Access-Control-* header, so its POST is never sent.
    assert.equal(outcome, 'cors fetch refused');
    assert.deepEqual(posts(), ['POST 415', 'POST 415']);
    assert.ok(answers.every((a) => a === 'POST 415' || a === 'OPTIONS 405'), answers.join(', '));
    assert.deepEqual(seen, [], 'the relay opened no tunnel');
    await context.close();
  });

  it('lets a program through (the stand-in sees its tunnel)', async () => {
    const body = JSON.stringify(JOIN);
    const status = await new Promise((resolvePromise, reject) => {
      const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
      const req = httpRequest(`${relay.base}/session/minecraft/join`, { method: 'POST', headers }, (res) => {
        res.resume();
        resolvePromise(res.statusCode);
      });
      req.on('error', reject);
      req.end(body);
    });
    assert.equal(status, 403, 'the stand-in refused the key');
    assert.equal(seen.length, 1);
    assert.match(seen[0], /^GET \/api\/authenticate\?/);
  });
});
