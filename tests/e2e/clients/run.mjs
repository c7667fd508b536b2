// A node-minecraft-protocol client joins an online-mode node-minecraft-protocol
// server through the real Varnhold server with the varnhold-client package.
// Everything runs on loopback: a test CA made with the openssl CLI, an HTTPS
// fake of the session server, an HTTPS fake of the Minecraft services and the
// server started by the test launcher in a temporary working directory.
//
//   (cd clients/node && npm ci) && (cd tests/e2e/clients && npm ci)
//   node tests/e2e/clients/run.mjs
//
// The joins themselves go through the package as a user installs it: from the
// tarball npm pack makes (it bundles ws), into a temporary project, with no
// registry (see installPackage). The package stays installed through a later
// npm install and an npm ci from the project's lock file (the last describe).
//
// Environment: VARNHOLD_LAUNCHER (default build/debug/tests/varnhold-test-launcher,
// relative to the repository root).

import { execFileSync, spawn } from 'node:child_process'
import crypto from 'node:crypto'
import { once } from 'node:events'
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import https from 'node:https'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { dirname, join, resolve, sep } from 'node:path'
import tls from 'node:tls'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'

// Everything here talks to loopback: no proxy of the developer's shell may
// route this process's requests, nor those of the programs it starts.
for (const name of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'socks_proxy', 'SOCKS_PROXY']) {
  delete process.env[name]
}

const here = dirname(fileURLToPath(import.meta.url))
const repo = resolve(here, '../../..')
const require = createRequire(import.meta.url)
const launcher = resolve(repo, process.env.VARNHOLD_LAUNCHER || 'build/debug/tests/varnhold-test-launcher')

function load (what, dir) {
  try {
    return require(what)
  } catch (err) {
    throw new Error(`cannot load ${what} (run npm ci in ${dir}): ${err.message}`)
  }
}

// npm with no registry: --offline, and a cache of its own that starts empty,
// so that whatever it installs comes from the tarball.
function npm (args, cwd, cache) {
  try {
    return execFileSync('npm', [...args, '--offline', `--cache=${cache}`, '--no-audit', '--no-fund',
      '--no-update-notifier', '--loglevel=error'],
    { cwd, stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000, encoding: 'utf8' })
  } catch (err) {
    throw new Error(`npm ${args.join(' ')} in ${cwd} failed: ${err.stderr || err.message}`)
  }
}

// The tarball docs/clients.md tells users to install, as the Debian package
// varnhold-relay ships it: npm pack of clients/node (after npm ci there, which
// puts the ws that it bundles into node_modules).
function packPackage (work) {
  const name = npm(['pack', '--pack-destination', work], resolve(repo, 'clients/node'), join(work, 'pack-cache')).trim()
  const { version } = JSON.parse(readFileSync(resolve(repo, 'clients/node/package.json'), 'utf8'))
  assert.equal(name, `varnhold-client-${version}.tgz`)
  return join(work, name)
}

function newProject (work, name) {
  const project = join(work, name)
  mkdirSync(project)
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name, private: true }) + '\n')
  return project
}

// The installed package's folder, after checking that it is a copy (not a
// link to the checkout) and that it finds ws inside itself, where the tarball
// put it.
function installedCopy (project) {
  const dir = join(project, 'node_modules', 'varnhold-client')
  if (lstatSync(dir).isSymbolicLink()) throw new Error(`${dir} is a link to the checkout, not an installed copy`)
  const ws = createRequire(join(dir, 'index.js')).resolve('ws')
  if (!ws.startsWith(join(dir, 'node_modules') + sep)) throw new Error(`the installed package finds ws outside its bundle: ${ws}`)
  return dir
}

const cleanups = []
const work = mkdtempSync(join(tmpdir(), 'varnhold-install-'))
cleanups.push(() => rmSync(work, { recursive: true, force: true }))
const tarball = packPackage(work)

function installPackage () {
  const project = newProject(work, 'joins')
  npm(['install', tarball], project, join(work, 'joins-cache'))
  return installedCopy(project)
}

const installed = installPackage()
const { varnholdAuth, relayJoin } = require(installed)
// The package's own tests (fakes of the tunnel and the session server) run in this suite too.
load('../../../clients/node/test/relay.test.js', 'clients/node')

const VERSION = '1.20.4'
const SESSION_HOST = 'sessionserver.test'
const STEP_MS = 20000

const ACCOUNT = { uuid: crypto.randomUUID().replace(/-/g, ''), name: 'Varnholder' }
const MC_TOKEN = `mc-token-${crypto.randomBytes(12).toString('hex')}`
const KEYS = {
  admin: 'AdminKey-0123456789abcdefghijklmnopqrstuv',
  bot: 'BotKey-0123456789abcdefghijklmnopqrstuvwxyz',
  other: 'OtherKey-0123456789abcdefghijklmnopqrstuvwx'
}

// ---- bounded waiting --------------------------------------------------------

function within (promise, ms, what) {
  let timer
  const limit = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms)
  })
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer))
}

const event = (emitter, name, what) => within(once(emitter, name), STEP_MS, what)

// ---- test CA (openssl CLI) --------------------------------------------------

function makeCa (dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] })
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Varnhold client test CA',
    '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'])
  const leaf = (name, san) => {
    writeFileSync(join(dir, `${name}.ext`), [
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature,keyEncipherment',
      'extendedKeyUsage=serverAuth',
      'subjectKeyIdentifier=hash',
      'authorityKeyIdentifier=keyid:always',
      `subjectAltName=${san}`,
      ''
    ].join('\n'))
    run(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${name}`, '-keyout', `${name}.key`, '-out', `${name}.csr`])
    run(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
      '-extfile', `${name}.ext`, '-out', `${name}.pem`])
    return { key: readFileSync(join(dir, `${name}.key`)), cert: readFileSync(join(dir, `${name}.pem`)) }
  }
  return {
    caFile: join(dir, 'ca.pem'),
    ca: readFileSync(join(dir, 'ca.pem')),
    session: leaf('session', `DNS:${SESSION_HOST},IP:127.0.0.1`),
    services: leaf('services', 'DNS:api.minecraftservices.test,IP:127.0.0.1')
  }
}

async function listen (server) {
  server.listen(0, '127.0.0.1')
  await event(server, 'listening', 'a fake to listen')
  return server.address().port
}

function readBody (req) {
  return new Promise((resolve, reject) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')))
    req.on('error', reject)
  })
}

// ---- fake session server ----------------------------------------------------

function fakeSessionServer (leaf) {
  const state = { joins: [], hasJoined: [], refuseJoins: false }
  const server = https.createServer(leaf, async (req, res) => {
    const url = new URL(req.url, 'https://sessionserver.test')
    if (req.method === 'POST' && url.pathname === '/session/minecraft/join') {
      const body = JSON.parse(await readBody(req))
      state.joins.push(body)
      if (state.refuseJoins) {
        res.writeHead(403, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ error: 'ForbiddenOperationException', errorMessage: 'Invalid token.' }))
        return
      }
      res.writeHead(204).end()
      return
    }
    if (req.method === 'GET' && url.pathname === '/session/minecraft/hasJoined') {
      const username = url.searchParams.get('username')
      const serverId = url.searchParams.get('serverId')
      state.hasJoined.push({ username, serverId })
      const seen = state.joins.some((j) => j.serverId === serverId && j.selectedProfile === ACCOUNT.uuid)
      if (seen && username === ACCOUNT.name) {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ id: ACCOUNT.uuid, name: ACCOUNT.name, properties: [] }))
      } else {
        res.writeHead(204).end()
      }
      return
    }
    res.writeHead(404).end()
  })
  return { server, state }
}

// ---- fake Minecraft services: player certificates ---------------------------

// Stands in for Mojang's key: the nmp server below is made to trust it, so the
// chat session's signature is checked for real.
const testMojang = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })

function uuidBytes (hex) {
  return Buffer.from(hex.replace(/-/g, ''), 'hex')
}

function i64 (value) {
  const b = Buffer.alloc(8)
  b.writeBigInt64BE(BigInt(value))
  return b
}

function i32 (value) {
  const b = Buffer.alloc(4)
  b.writeInt32BE(value)
  return b
}

// Mojang's labels with PKCS#8 and X.509 bodies, as the real answer has them.
function mojangPem (label, der) {
  const lines = der.toString('base64').match(/.{1,64}/g).join('\n')
  return `-----BEGIN ${label}-----\n${lines}\n-----END ${label}-----\n`
}

function playerCertificates () {
  const pair = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
  const spki = pair.publicKey.export({ type: 'spki', format: 'der' })
  const expiresAt = new Date(Date.now() + 47 * 3600 * 1000)
  const signable = Buffer.concat([uuidBytes(ACCOUNT.uuid), i64(expiresAt.getTime()), spki])
  return {
    spki,
    expiresAt,
    signatureV2: crypto.sign('RSA-SHA1', signable, testMojang.privateKey),
    answer: {
      keyPair: {
        privateKey: mojangPem('RSA PRIVATE KEY', pair.privateKey.export({ type: 'pkcs8', format: 'der' })),
        publicKey: mojangPem('RSA PUBLIC KEY', spki)
      },
      publicKeySignature: crypto.randomBytes(512).toString('base64'),
      publicKeySignatureV2: null, // filled below
      expiresAt: expiresAt.toISOString(),
      refreshedAfter: new Date(Date.now() + 39 * 3600 * 1000).toISOString()
    }
  }
}

function fakeServices (leaf) {
  const issued = playerCertificates()
  issued.answer.publicKeySignatureV2 = issued.signatureV2.toString('base64')
  const state = { issued, authorizations: [] }
  const server = https.createServer(leaf, async (req, res) => {
    await readBody(req)
    if (req.method === 'POST' && req.url === '/player/certificates') {
      state.authorizations.push(req.headers.authorization)
      res.writeHead(200, { 'content-type': 'application/json; charset=utf-8' })
      res.end(JSON.stringify(issued.answer))
      return
    }
    res.writeHead(404).end()
  })
  return { server, state }
}

// ---- Varnhold through the test launcher -------------------------------------

const hyphenated = (u) => `${u.slice(0, 8)}-${u.slice(8, 12)}-${u.slice(12, 16)}-${u.slice(16, 20)}-${u.slice(20)}`

function prepareWorkdir (dir) {
  const user = (name, key, uuids, admin) =>
    `[[user]]\nusername = "${name}"\napi_key = "${key}"\nuuids = [${uuids.map((u) => `"${u}"`).join(', ')}]\nadmin = ${admin}\n`
  writeFileSync(join(dir, 'config.toml'), 'host = "127.0.0.1"\nport = 0\n')
  writeFileSync(join(dir, 'users.toml'), [
    user('admin', KEYS.admin, [], true),
    user('bot', KEYS.bot, [ACCOUNT.uuid], false),
    user('other', KEYS.other, [], false)
  ].join('\n'))
  const farFuture = 4102444800 // 2100: nothing is renewed
  writeFileSync(join(dir, 'accounts_cache.json'), JSON.stringify([{
    cache_key: 'client-test',
    msa: {
      expires_at: farFuture,
      data: { token_type: 'bearer', expires_in: 3600, scope: 'XboxLive.signin offline_access', access_token: 'msa', refresh_token: 'refresh', user_id: 'user' }
    },
    xbl: { expires_at: farFuture, data: { token: 'xbl', user_hash: 'uhs' } },
    mca: { expires_at: farFuture, data: { username: 'mc', roles: [], access_token: MC_TOKEN, token_type: 'Bearer', expires_in: 86400 } },
    profile: { id: hyphenated(ACCOUNT.uuid), name: ACCOUNT.name, skins: [], capes: [] }
  }]))
}

function startVarnhold (cwd, args) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(launcher, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] })
    children.add(child)
    child.on('exit', () => children.delete(child))
    let out = ''
    let err = ''
    const timer = setTimeout(() => reject(new Error(`launcher printed no listen line within ${STEP_MS} ms\n${out}${err}`)), STEP_MS)
    child.stdout.on('data', (chunk) => {
      out += chunk
      const match = /Listening on (http:\/\/\S+)/.exec(out)
      if (match) {
        clearTimeout(timer)
        resolvePromise({ child, base: match[1], log: () => out + err })
      }
    })
    child.stderr.on('data', (chunk) => { err += chunk })
    child.on('error', (e) => { clearTimeout(timer); reject(new Error(`cannot start ${launcher}: ${e.message}`)) })
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`launcher exited with ${code} before listening\n${out}${err}`)) })
  })
}

const children = new Set()
const world = { clients: [] }
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL')
  if (world.dir) rmSync(world.dir, { recursive: true, force: true })
  for (const cleanup of cleanups) cleanup()
})
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    console.error(`stopped by ${signal}`)
    process.exit(1)
  })
}

// ---- nmp server and clients -------------------------------------------------

// Point nmp's chat-session check at the stand-in key before nmp is loaded:
// its server modules copy the key when they are first required.
load('minecraft-protocol/src/server/constants', 'tests/e2e/clients').mojangPublicKeyPem =
  testMojang.publicKey.export({ type: 'spki', format: 'pem' })
const mc = load('minecraft-protocol', 'tests/e2e/clients')
const mcData = require('minecraft-data')(VERSION)

// nmp's server asks the built-in session server address; this agent takes
// those connections to the fake instead, checking it against the test CA.
class FakeSessionAgent extends https.Agent {
  constructor (port, ca) {
    super({ keepAlive: false })
    this.fakePort = port
    this.ca = ca
  }

  createConnection (options) {
    return tls.connect({ ...options, host: '127.0.0.1', port: this.fakePort, servername: SESSION_HOST, ca: this.ca })
  }
}

function startMinecraftServer (agent) {
  const server = mc.createServer({
    'online-mode': true,
    host: '127.0.0.1',
    port: 0,
    version: VERSION,
    agent,
    hideErrors: true
  })
  server.on('playerJoin', (client) => client.write('login', mcData.loginPacket))
  return server
}

// The options object stays reachable as client.givenOptions: nmp writes into it.
function connect (auth, extra = {}) {
  const options = {
    host: '127.0.0.1',
    port: world.port,
    username: 'not-the-account-name',
    version: VERSION,
    auth,
    hideErrors: true,
    ...extra
  }
  const client = mc.createClient(options)
  client.givenOptions = options
  world.clients.push(client)
  return client
}

// The first 'error' the client emits, or a failure if it logs in instead.
function firstError (client) {
  return within(new Promise((resolve, reject) => {
    client.once('error', resolve)
    client.once('login', () => reject(new Error('the client logged in')))
  }), STEP_MS, 'the client to fail')
}

function contains (value, needle, seen = new Set(), depth = 0) {
  if (typeof value === 'string') return value.includes(needle)
  if (Buffer.isBuffer(value)) return value.includes(needle)
  if (!value || typeof value !== 'object' || seen.has(value) || depth > 8) return false
  seen.add(value)
  return Object.values(value).some((v) => contains(v, needle, seen, depth + 1))
}

// A bot process of its own: loads the installed package, says "ready", and
// joins once a line arrives on its standard input.
const JOIN_PROCESS = `
const { relayJoin } = require(process.env.VARNHOLD_CLIENT)
process.stdout.write('ready\\n')
process.stdin.once('data', () => {
  relayJoin(JSON.parse(process.env.VARNHOLD_OPTIONS), process.env.VARNHOLD_SERVER_ID).then(
    () => { process.stdout.write('joined\\n'); process.exitCode = 0 },
    (err) => { process.stdout.write('failed: ' + err.message + '\\n'); process.exitCode = 1 })
})
`

function startJoinProcess (options, serverId) {
  const child = spawn(process.execPath, ['-e', JOIN_PROCESS], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, VARNHOLD_CLIENT: installed, VARNHOLD_OPTIONS: JSON.stringify(options), VARNHOLD_SERVER_ID: serverId }
  })
  children.add(child)
  let output = ''
  let readied
  const ready = new Promise((resolve) => { readied = resolve })
  child.stdout.on('data', (chunk) => {
    output += chunk
    if (output.startsWith('ready\n')) readied()
  })
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject)
    child.on('exit', (code) => {
      children.delete(child)
      resolve({ code, output: output.replace(/^ready\n/, '') })
    })
  })
  return { child, ready: Promise.race([ready, exited.then((r) => { throw new Error(`a join process exited early: ${JSON.stringify(r)}`) })]), exited }
}

// ---- the tests --------------------------------------------------------------

describe('node-minecraft-protocol through Varnhold', () => {
  before(async () => {
    world.dir = mkdtempSync(join(tmpdir(), 'varnhold-clients-'))
    world.certs = makeCa(world.dir)
    world.session = fakeSessionServer(world.certs.session)
    world.sessionPort = await listen(world.session.server)
    world.services = fakeServices(world.certs.services)
    world.servicesPort = await listen(world.services.server)
    prepareWorkdir(world.dir)
    world.varnhold = await startVarnhold(world.dir, [
      '--session-server-host', SESSION_HOST,
      '--session-roots', world.certs.caFile,
      '--services-base', `https://127.0.0.1:${world.servicesPort}`,
      '--https-ca', world.certs.caFile
    ])
    world.minecraft = startMinecraftServer(new FakeSessionAgent(world.sessionPort, world.certs.ca))
    await event(world.minecraft, 'listening', 'the Minecraft server to listen')
    world.port = world.minecraft.socketServer.address().port
    world.auth = (key, extra = {}) => varnholdAuth({
      server: world.varnhold.base,
      apiKey: key,
      uuid: hyphenated(ACCOUNT.uuid).toUpperCase(),
      sessionServer: `127.0.0.1:${world.sessionPort}`,
      ...extra
    })
  })

  after(async () => {
    for (const client of world.clients) client.socket?.destroy()
    world.minecraft?.close()
    world.session?.server.close()
    world.services?.server.close()
    for (const child of children) {
      child.kill('SIGTERM')
      await within(once(child, 'exit'), 5000, 'the launcher to exit').catch(() => child.kill('SIGKILL'))
    }
    if (world.dir) rmSync(world.dir, { recursive: true, force: true })
  })

  it('joins with the stored token, which the client never holds', { timeout: 60000 }, async () => {
    const joinsBefore = world.session.state.joins.length
    const checksBefore = world.session.state.hasJoined.length
    const joined = event(world.minecraft, 'playerJoin', 'the player to join')
    const client = connect(world.auth(KEYS.bot))
    const failed = once(client, 'error').then(([err]) => { throw err })
    const [[player]] = await Promise.race([Promise.all([joined, event(client, 'login', 'the play state')]), failed])

    assert.equal(player.username, ACCOUNT.name)
    assert.equal(player.uuid, hyphenated(ACCOUNT.uuid))
    assert.equal(client.username, ACCOUNT.name)

    const joins = world.session.state.joins.slice(joinsBefore)
    const checks = world.session.state.hasJoined.slice(checksBefore)
    assert.equal(joins.length, 1)
    assert.deepEqual(joins[0], { accessToken: MC_TOKEN, selectedProfile: ACCOUNT.uuid, serverId: checks[0].serverId })
    assert.deepEqual(checks, [{ username: ACCOUNT.name, serverId: joins[0].serverId }])

    assert.equal(contains(client.session, MC_TOKEN), false)
    assert.equal(contains(client.givenOptions, MC_TOKEN), false)
    assert.equal(client.givenOptions.accessToken, 'varnhold')
    assert.equal(client.profileKeys, undefined)
    client.end()
  })

  // With the version found by a ping first, as mineflayer does by default.
  it('hands the player certificates to the client, so its chat is signed', { timeout: 60000 }, async () => {
    const { issued } = world.services.state
    const joined = event(world.minecraft, 'playerJoin', 'the player to join')
    const client = connect(world.auth(KEYS.bot, { certificates: true }), { version: false })
    const failed = once(client, 'error').then(([err]) => { throw err })
    const [player] = await Promise.race([joined, failed])
    const [update] = await Promise.race([event(player, 'chat_session_update', 'the chat session'), failed])

    assert.deepEqual(update.publicKey, issued.spki)
    assert.equal(update.expireTime.valueOf(), BigInt(issued.expiresAt.getTime()))
    assert.deepEqual(update.signature, issued.signatureV2)
    // nmp's own check of the session against the (stand-in) Mojang key passed.
    assert.ok(player.profileKeys?.public)
    assert.deepEqual(player.profileKeys.public.export({ type: 'spki', format: 'der' }), issued.spki)
    assert.deepEqual(world.services.state.authorizations.at(-1), `Bearer ${MC_TOKEN}`)

    const text = 'signed through Varnhold'
    const chat = event(player, 'chat_message', 'the chat message')
    client.chat(text)
    const [message] = await chat
    const signable = Buffer.concat([
      i32(1), uuidBytes(ACCOUNT.uuid), uuidBytes(update.sessionUUID), i32(0),
      i64(message.salt.valueOf()), i64(message.timestamp.valueOf() / 1000n),
      i32(Buffer.byteLength(text)), Buffer.from(text), i32(0)
    ])
    assert.equal(message.message, text)
    assert.ok(crypto.verify('RSA-SHA256', signable, crypto.createPublicKey({ key: issued.spki, format: 'der', type: 'spki' }), message.signature))
    assert.equal(contains(client.profileKeys, MC_TOKEN), false)
    client.end()
  })

  it('refuses a key that may not use the account', { timeout: 60000 }, async () => {
    const joinsBefore = world.session.state.joins.length
    const err = await firstError(connect(world.auth(KEYS.other)))
    assert.match(err.message, /refused account [0-9a-f]{32}: this API key may not use it/)

    await assert.rejects(
      within(relayJoin({ server: world.varnhold.base, apiKey: KEYS.other, uuid: ACCOUNT.uuid, sessionServer: `127.0.0.1:${world.sessionPort}` }, 'abc'), STEP_MS, 'the refusal'),
      (e) => e.status === 404 && /refused the join \(HTTP 404\)/.test(e.message))
    await assert.rejects(
      within(relayJoin({ server: world.varnhold.base, apiKey: 'WrongKey-0123456789abcdefghijklmnopq', uuid: ACCOUNT.uuid, sessionServer: `127.0.0.1:${world.sessionPort}` }, 'abc'), STEP_MS, 'the refusal'),
      (e) => e.status === 401 && /refused the join \(HTTP 401\)/.test(e.message))
    assert.equal(world.session.state.joins.length, joinsBefore)
  })

  it('passes a negative server hash through unchanged', { timeout: 60000 }, async () => {
    const serverId = '-' + crypto.randomBytes(19).toString('hex')
    await within(relayJoin({ server: world.varnhold.base, apiKey: KEYS.bot, uuid: ACCOUNT.uuid, sessionServer: `127.0.0.1:${world.sessionPort}` }, serverId), STEP_MS, 'the join')
    assert.deepEqual(world.session.state.joins.at(-1), { accessToken: MC_TOKEN, selectedProfile: ACCOUNT.uuid, serverId })
  })

  it('runs 20 joins of one key asked for at once one after another, in order', { timeout: 180000 }, async () => {
    const options = { server: world.varnhold.base, apiKey: KEYS.bot, uuid: ACCOUNT.uuid, sessionServer: `127.0.0.1:${world.sessionPort}` }
    const joinsBefore = world.session.state.joins.length
    const serverIds = Array.from({ length: 20 }, (_, i) => `${i}-${crypto.randomBytes(8).toString('hex')}`)
    const outcomes = await within(Promise.allSettled(serverIds.map((id) => relayJoin(options, id))), 150000, 'twenty joins')
    assert.deepEqual(outcomes.filter((o) => o.status === 'rejected').map((o) => o.reason.message), [])
    assert.deepEqual(world.session.state.joins.slice(joinsBefore).map((j) => j.serverId), serverIds)
  })

  // Separate processes know nothing of each other's joins: Varnhold answers
  // all but one with 429, and their tries again must carry them through.
  it('joins from 4 processes of one key at once, all of them', { timeout: 120000 }, async () => {
    const options = { server: world.varnhold.base, apiKey: KEYS.bot, uuid: ACCOUNT.uuid, sessionServer: `127.0.0.1:${world.sessionPort}` }
    const serverIds = Array.from({ length: 4 }, (_, i) => `p${i}-${crypto.randomBytes(8).toString('hex')}`)
    const bots = serverIds.map((serverId) => startJoinProcess(options, serverId))
    await within(Promise.all(bots.map((bot) => bot.ready)), STEP_MS * 2, 'the processes to load the package')
    for (const bot of bots) bot.child.stdin.end('go\n')
    const results = await within(Promise.all(bots.map((bot) => bot.exited)), 90000, 'the processes to join')
    assert.deepEqual(results, serverIds.map(() => ({ code: 0, output: 'joined\n' })))
    const joined = world.session.state.joins.map((j) => j.serverId)
    for (const id of serverIds) assert.ok(joined.includes(id), `no join of ${id} reached the session server`)
  })

  it("reports the session server's refusal as the client's error", { timeout: 60000 }, async () => {
    world.session.state.refuseJoins = true
    try {
      const err = await firstError(connect(world.auth(KEYS.bot)))
      assert.match(err.message, /session server refused the join \(VARNHOLD\/1 ERROR status\)/)
    } finally {
      world.session.state.refuseJoins = false
    }
  })
})

// A bot's project installs the package once and lives on: later installs of
// other dependencies, and npm ci from its lock file on another checkout of the
// project, must keep it loadable. Each step runs with an empty cache of its own.
describe('the package installed from its tarball lasts', () => {
  // A separate process, as the bot's own program: it loads the package by name
  // from the project and reports where its ws comes from.
  function loadFrom (project) {
    const out = execFileSync(process.execPath, ['-e', `
      const client = require('varnhold-client')
      const from = require('node:module').createRequire(require.resolve('varnhold-client'))
      console.log(JSON.stringify({ relayJoin: typeof client.relayJoin, varnholdAuth: typeof client.varnholdAuth, ws: from.resolve('ws') }))
    `], { cwd: project, encoding: 'utf8', timeout: STEP_MS })
    return JSON.parse(out)
  }

  function assertLoads (project) {
    assert.deepEqual(loadFrom(project), {
      relayJoin: 'function',
      varnholdAuth: 'function',
      ws: join(project, 'node_modules', 'varnhold-client', 'node_modules', 'ws', 'index.js')
    })
  }

  let project
  let step = 0
  const cache = () => join(work, `lasting-cache-${step++}`)

  before(() => {
    project = newProject(work, 'bot')
    npm(['install', tarball], project, cache())
    assertLoads(project)
  })

  it('survives a later npm install, with and without a new dependency', { timeout: 120000 }, () => {
    npm(['install'], project, cache())
    assertLoads(project)
    // Another local package, as a bot adds its own libraries later.
    const other = newProject(work, 'other-dependency')
    writeFileSync(join(other, 'package.json'), JSON.stringify({ name: 'other-dependency', version: '1.0.0' }) + '\n')
    writeFileSync(join(other, 'index.js'), 'module.exports = 42\n')
    const otherTarball = join(work, npm(['pack', '--pack-destination', work], other, cache()).trim())
    npm(['install', otherTarball], project, cache())
    assertLoads(project)
    assert.equal(execFileSync(process.execPath, ['-p', "require('other-dependency')"], { cwd: project, encoding: 'utf8' }).trim(), '42')
  })

  it('comes back with npm ci from the lock file', { timeout: 120000 }, () => {
    const lock = JSON.parse(readFileSync(join(project, 'package-lock.json'), 'utf8'))
    assert.match(lock.packages['node_modules/varnhold-client'].resolved, /^file:.*varnhold-client-[0-9.]+\.tgz$/)
    rmSync(join(project, 'node_modules'), { recursive: true, force: true })
    npm(['ci'], project, cache())
    assertLoads(project)
  })
})
