'use strict'

// Lets node-minecraft-protocol and mineflayer join online-mode servers with an
// account held by a Varnhold server. The access token stays on the Varnhold
// server: the session join runs over a TLS connection between Varnhold and the
// session server that this process only relays (see docs/tunnel-protocol.md).

const crypto = require('crypto')
const http = require('http')
const https = require('https')
const net = require('net')
const { Duplex } = require('stream')
const WebSocket = require('ws')

const DEFAULT_SESSION_SERVER = 'sessionserver.mojang.com:443'

// What nmp hands to the session join in place of a token. Varnhold supplies
// the real one inside the tunnel; this one only has to be a non-empty string.
const PLACEHOLDER_TOKEN = 'varnhold'

// nmp's session join is pointed here; the host is never resolved because the
// join agent below serves every request inside this process.
const IN_PROCESS_SESSION_SERVER = 'http://varnhold.invalid'

const HTTP_TIMEOUT_MS = 15000
const TUNNEL_TIMEOUT_MS = 60000 // above Varnhold's own limits (10 + 10 + 15 s)
const MAX_ANSWER_BYTES = 2 * 1024 * 1024
const MAX_MESSAGE_BYTES = 65536 // the largest binary message Varnhold accepts
// Varnhold sends what one TLS write produces (at most 17 KiB, its TLS output
// buffer) per message and a short result line; the bound it sets for our
// messages is ample, and ws would otherwise take up to 100 MiB in one message.
const MAX_TUNNEL_PAYLOAD = MAX_MESSAGE_BYTES
// Bytes waiting to go out to Varnhold before we stop reading the session server.
const MAX_TUNNEL_BUFFERED = MAX_MESSAGE_BYTES
const MAX_JOIN_REQUEST_BYTES = 64 * 1024
const CLOSE_WAIT_MS = 5000
// While Varnhold answers 429 (the key's one tunnel is open, from another
// process or program) a join tries again, as varnhold-relay serve does, for
// this long from its first try; the pause doubles from the first to the last
// value, jittered so processes sharing a key do not retry in step.
const BUSY_LIMIT_MS = 30000
const BUSY_FIRST_PAUSE_MS = 100
const BUSY_LAST_PAUSE_MS = 1000

// varnhold-relay says the same, word for word: tests/data/sentences.json holds
// the sentences, and the tests of both clients read it.
const REFUSALS = {
  400: 'the join request was malformed',
  401: 'the API key was not accepted',
  403: 'the server, or a proxy in front of it, forbids this request',
  404: 'this API key may not use the account, or the server does not hold it',
  405: 'the server only opens tunnels for GET over HTTP/1.1',
  429: 'this API key already has a join open, or the server has too many open',
  500: "the server could not obtain the account's token",
  502: 'a proxy in front of the server could not reach it',
  503: 'the server has too many connections open, or a proxy in front of it cannot reach it',
  504: 'a proxy in front of the server got no answer from it in time'
}

const RESULT_ERRORS = {
  'VARNHOLD/1 ERROR handshake': 'the TLS handshake with the session server failed',
  'VARNHOLD/1 ERROR timeout': 'the session server took too long',
  'VARNHOLD/1 ERROR write': 'the join request could not be sent through the tunnel',
  'VARNHOLD/1 ERROR read': "the session server's answer could not be read",
  'VARNHOLD/1 ERROR status': 'the session server refused the join'
}

// A URL's user name and password, wherever one appears in a text: errors end
// up in logs, and a proxy agent's own message may name its URL.
const USERINFO = /\b([a-z][a-z0-9+.-]*:\/\/)[^\s/?#]*@/gi

function redact (text) {
  return String(text).replace(USERINFO, '$1')
}

// An option's text as an error may show it: nothing up to its last '@', so
// credentials go even from text that is not a URL.
function shown (value) {
  const text = String(value)
  const at = text.lastIndexOf('@')
  if (at < 0) return JSON.stringify(text)
  const scheme = /^[a-z][a-z0-9+.-]*:\/\//i.exec(text)
  return JSON.stringify((scheme && scheme[0].length <= at ? scheme[0] : '') + text.slice(at + 1))
}

// The same error with credentials taken out of its message and stack.
function redactedCause (cause) {
  if (!(cause instanceof Error)) return cause
  if (redact(cause.message) === cause.message && redact(cause.stack) === cause.stack) return cause
  const copy = new Error(redact(cause.message))
  copy.name = cause.name
  copy.stack = redact(cause.stack)
  for (const key of ['code', 'errno', 'syscall']) if (key in cause) copy[key] = cause[key]
  return copy
}

class VarnholdError extends Error {
  constructor (message, details = {}) {
    super(redact(message))
    this.name = 'VarnholdError'
    Object.assign(this, details)
    if ('cause' in details) this.cause = redactedCause(details.cause)
  }
}

function canonicalUuid (text) {
  if (typeof text !== 'string') return null
  let s = text.trim().toLowerCase()
  if (s.startsWith('urn:uuid:')) s = s.slice(9)
  if (s.startsWith('{') && s.endsWith('}')) s = s.slice(1, -1)
  if (/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(s)) s = s.replace(/-/g, '')
  return /^[0-9a-f]{32}$/.test(s) ? s : null
}

// "host:port" or "[v6]:port".
function parseHostPort (text) {
  const match = /^(?:\[([^\]]+)\]|([^:[\]]+)):(\d{1,5})$/.exec(String(text))
  const port = match ? Number(match[3]) : 0
  if (!match || port < 1 || port > 65535) {
    throw new TypeError(`sessionServer must be host:port, got ${shown(text)}`)
  }
  return { host: match[1] || match[2], port }
}

// 127.0.0.0/8, ::1 and localhost, as the URL parser normalised them.
function isLoopback (hostname) {
  if (hostname === 'localhost' || hostname === '[::1]') return true
  return net.isIPv4(hostname) && hostname.startsWith('127.')
}

// The API key goes out in the Authorization header of every request, so plain
// HTTP is only for a Varnhold on this machine unless the caller says otherwise.
// Credentials in the URL are dropped: the header carries the key, and the
// address appears in error messages.
function serverBase (server, insecureHttp) {
  let url
  try {
    url = new URL(server)
  } catch {}
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
    throw new TypeError(`server must be an http:// or https:// URL, got ${shown(server)}`)
  }
  url.username = ''
  url.password = ''
  url.search = ''
  url.hash = ''
  const base = url.href.replace(/\/+$/, '')
  if (url.protocol === 'http:' && insecureHttp !== true && !isLoopback(url.hostname)) {
    throw new TypeError(`server ${base} is plain HTTP to another machine: the API key would cross the network ` +
      'in clear text; use https:// (or insecureHttp: true if the network is trusted)')
  }
  return base
}

function checkOptions ({ server, apiKey, uuid, certificates = false, sessionServer = DEFAULT_SESSION_SERVER, agent, insecureHttp = false } = {}) {
  const base = serverBase(server, insecureHttp)
  if (typeof apiKey !== 'string' || apiKey.length === 0) throw new TypeError('apiKey must be a non-empty string')
  const account = canonicalUuid(uuid)
  if (!account) throw new TypeError(`uuid must be an account UUID, got ${JSON.stringify(uuid)}`)
  return {
    base,
    apiKey,
    uuid: account,
    certificates: !!certificates,
    sessionServer: parseHostPort(sessionServer),
    agent
  }
}

// One HTTP exchange with Varnhold; the answer body is kept whole.
function exchange (cfg, method, path) {
  const url = new URL(cfg.base + path)
  const transport = url.protocol === 'https:' ? https : http
  return new Promise((resolve, reject) => {
    const req = transport.request(url, {
      method,
      agent: cfg.agent,
      headers: { Authorization: `Bearer ${cfg.apiKey}`, 'Content-Length': '0', Accept: 'application/json' },
      timeout: HTTP_TIMEOUT_MS
    }, (res) => {
      const chunks = []
      let size = 0
      res.on('data', (chunk) => {
        size += chunk.length
        if (size > MAX_ANSWER_BYTES) req.destroy(new VarnholdError(`Varnhold's answer to ${method} ${url.pathname} is too large`))
        else chunks.push(chunk)
      })
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }))
      res.on('error', reject)
    })
    req.on('timeout', () => req.destroy(new VarnholdError(`Varnhold did not answer ${method} ${url.pathname} within ${HTTP_TIMEOUT_MS / 1000} s`)))
    req.on('error', (err) => reject(err instanceof VarnholdError
      ? err
      : new VarnholdError(`cannot reach Varnhold at ${cfg.base}: ${err.message}`, { cause: err })))
    req.end()
  })
}

function parseJson (text, what) {
  try {
    return JSON.parse(text)
  } catch {
    throw new VarnholdError(`${what} is not JSON`)
  }
}

async function lookupProfile (cfg) {
  const { status, body } = await exchange(cfg, 'GET', '/api/get_accounts')
  if (status === 401) throw new VarnholdError('Varnhold refused the API key (HTTP 401)', { status })
  if (status !== 200) throw new VarnholdError(`Varnhold refused to list the accounts (HTTP ${status})`, { status })
  const accounts = parseJson(body, "Varnhold's account list")
  const found = Array.isArray(accounts) && accounts.find((a) => a && canonicalUuid(a.uuid) === cfg.uuid)
  if (!found || typeof found.name !== 'string') {
    throw new VarnholdError(`Varnhold refused account ${cfg.uuid}: this API key may not use it, or the server does not hold it`)
  }
  return { id: cfg.uuid, name: found.name }
}

// Mojang labels its PEMs "RSA PRIVATE KEY"/"RSA PUBLIC KEY" but fills them
// with PKCS#8 and X.509 bodies; accept those and true PKCS#1 alike.
function pemBody (pem) {
  return Buffer.from(String(pem).replace(/-----(BEGIN|END)[^-]*-----/g, '').replace(/\s+/g, ''), 'base64')
}

function readKey (pem, make, formats) {
  const der = pemBody(pem)
  for (const type of formats) {
    try {
      return { der, key: make({ key: der, format: 'der', type }) }
    } catch {}
  }
  throw new VarnholdError('the player certificates hold a key that cannot be read')
}

async function fetchProfileKeys (cfg) {
  const { status, body } = await exchange(cfg, 'POST', `/api/certificates?uuid=${cfg.uuid}`)
  if (status !== 200) {
    const detail = body.trim().slice(0, 200)
    throw new VarnholdError(`Varnhold could not get the player certificates (HTTP ${status})${detail ? `: ${detail}` : ''}`, { status })
  }
  const cert = parseJson(body, 'the player certificates')
  if (!cert || !cert.keyPair || typeof cert.keyPair.privateKey !== 'string' || typeof cert.keyPair.publicKey !== 'string') {
    throw new VarnholdError('the player certificates hold no key pair')
  }
  const pub = readKey(cert.keyPair.publicKey, crypto.createPublicKey, ['spki', 'pkcs1'])
  const priv = readKey(cert.keyPair.privateKey, crypto.createPrivateKey, ['pkcs8', 'pkcs1'])
  // The shape nmp's own Microsoft sign-in puts on client.profileKeys.
  return {
    publicPEM: cert.keyPair.publicKey,
    privatePEM: cert.keyPair.privateKey,
    publicDER: pub.der,
    privateDER: priv.der,
    signature: Buffer.from(cert.publicKeySignature || '', 'base64'),
    signatureV2: Buffer.from(cert.publicKeySignatureV2 || '', 'base64'),
    expiresOn: new Date(cert.expiresAt),
    refreshAfter: new Date(cert.refreshedAfter),
    public: pub.key,
    private: priv.key
  }
}

// Joins of one key (per Varnhold URL and API key) run one after another in
// this process, in the order they were asked for, each starting when the
// previous tunnel has ended: Varnhold allows one open tunnel per user and
// answers a second with 429.
const queues = new Map()

function serialized (cfg, task) {
  const id = crypto.createHash('sha256').update(cfg.base).update('\0').update(cfg.apiKey).digest('hex')
  const run = (queues.get(id) || Promise.resolve()).then(task, task)
  const tail = run.catch(() => {})
  queues.set(id, tail)
  tail.then(() => { if (queues.get(id) === tail) queues.delete(id) })
  return run
}

function tunnelUrl (cfg, serverId) {
  const url = new URL(cfg.base + '/api/authenticate')
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
  url.search = `uuid=${cfg.uuid}&server_id=${encodeURIComponent(serverId)}`
  return url.href
}

// Relays one session join through Varnhold. Resolves on "VARNHOLD/1 OK";
// rejects with a VarnholdError for everything else.
function relayOnce (cfg, serverId) {
  return new Promise((resolve, reject) => {
    const { host, port } = cfg.sessionServer
    let settled = false
    let resulted = false // the result line arrived: the close that follows is no failure
    let joinId = null // Varnhold-Join-Id of the 101 answer
    let tcp = null
    let ws
    try {
      ws = new WebSocket(tunnelUrl(cfg, serverId), {
        headers: { Authorization: `Bearer ${cfg.apiKey}` },
        agent: cfg.agent,
        perMessageDeflate: false,
        followRedirects: false,
        handshakeTimeout: HTTP_TIMEOUT_MS,
        maxPayload: MAX_TUNNEL_PAYLOAD
      })
    } catch (err) {
      return reject(new VarnholdError(`cannot open the join tunnel to Varnhold at ${cfg.base}: ${err.message}`, { cause: err }))
    }
    const timer = setTimeout(() => finish(new VarnholdError(`Varnhold gave no join result within ${TUNNEL_TIMEOUT_MS / 1000} s`)), TUNNEL_TIMEOUT_MS)

    // Varnhold closes the WebSocket right after the result line and frees the
    // key's tunnel slot as it does; the next join of this key waits for that.
    // A peer that broke the protocol gets no such wait: `abort` drops it now.
    function finish (err, abort = false) {
      if (settled) return
      settled = true
      clearTimeout(timer)
      if (tcp) tcp.destroy()
      const done = () => {
        clearTimeout(closing)
        if (err) reject(err)
        else resolve()
      }
      const closing = setTimeout(() => { ws.terminate(); done() }, CLOSE_WAIT_MS)
      if (ws.readyState === WebSocket.CLOSED) return done()
      ws.once('close', done)
      if (ws.readyState === WebSocket.OPEN && !abort) ws.close()
      else if (ws.readyState === WebSocket.CONNECTING || abort) ws.terminate()
    }

    ws.on('upgrade', (res) => {
      const id = res.headers['varnhold-join-id']
      if (typeof id === 'string' && /^[A-Za-z0-9]{1,64}$/.test(id)) joinId = id
    })

    ws.on('unexpected-response', (_req, res) => {
      const status = res.statusCode
      res.resume()
      const why = REFUSALS[status] || 'unexpected answer'
      finish(new VarnholdError(`Varnhold refused the join (HTTP ${status}): ${why}`, { status }))
    })

    // Toward Varnhold: stop reading the session server while more than one
    // message waits to be sent, and read on once the socket took it.
    const sent = () => {
      if (tcp && tcp.isPaused() && ws.bufferedAmount <= MAX_TUNNEL_BUFFERED) tcp.resume()
    }

    ws.on('open', () => {
      tcp = net.connect({ host, port })
      tcp.setNoDelay(true)
      tcp.on('data', (chunk) => {
        for (let at = 0; at < chunk.length; at += MAX_MESSAGE_BYTES) {
          ws.send(chunk.subarray(at, at + MAX_MESSAGE_BYTES), { binary: true }, sent)
        }
        if (ws.bufferedAmount > MAX_TUNNEL_BUFFERED) tcp.pause()
      })
      // Toward the session server: the tunnel is paused while its socket is full.
      tcp.on('drain', () => ws.resume())
      // Nothing more goes to the session server, but the result line must still be read.
      tcp.on('close', () => ws.resume())
      tcp.on('error', (err) => {
        // Before the session server answered there is nothing left to wait for.
        if (!tcp.bytesRead) finish(new VarnholdError(`cannot reach the session server at ${host}:${port}: ${err.message}`, { cause: err }))
      })
      // The session server closing first is normal: Varnhold still owes the result line.
    })

    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        if (tcp && !tcp.destroyed && !tcp.write(data)) ws.pause()
        return
      }
      const line = data.toString('utf8').trim()
      if (resulted) return
      resulted = true
      if (line === 'VARNHOLD/1 OK') return finish(null)
      const why = RESULT_ERRORS[line] || 'unexpected result'
      const details = joinId ? { result: line, joinId } : { result: line }
      if (line !== 'VARNHOLD/1 ERROR status' || !joinId) {
        return finish(new VarnholdError(`Varnhold could not join the server: ${why} (${line})`, details))
      }
      // What the session server said is in Varnhold's record of this join.
      sessionServerReason(cfg, joinId).then((reason) => {
        const said = reason ? `: ${reason}` : ''
        finish(new VarnholdError(`Varnhold could not join the server: ${why} (${line})${said}`,
          reason ? { ...details, sessionServerReason: reason } : details))
      })
    })

    ws.on('close', () => {
      if (!resulted) finish(new VarnholdError('the tunnel to Varnhold closed before a join result arrived'))
    })
    ws.on('error', (err) => {
      if (resulted) return // the join's outcome is known; what the close brings does not change it
      if (err.code === 'WS_ERR_UNSUPPORTED_MESSAGE_LENGTH') {
        return finish(new VarnholdError(`Varnhold sent a tunnel message over ${MAX_TUNNEL_PAYLOAD / 1024} KiB, ` +
          'larger than any the tunnel carries; the tunnel was closed', { cause: err }), true)
      }
      finish(err instanceof VarnholdError
        ? err
        : new VarnholdError(`cannot open the join tunnel to Varnhold at ${cfg.base}: ${err.message}`, { cause: err }))
    })
  })
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The session server's reason for refusing the join `joinId`, from Varnhold's
// activity record (GET /api/activity): its status line and the start of its
// answer, e.g. 'HTTP/1.1 403 Forbidden: {"error":"ForbiddenOperationException",…}'.
// Null when the record is off (404), the key may not read it, or anything
// else goes wrong: the reason only adds to the error, never replaces it.
async function sessionServerReason (cfg, joinId) {
  try {
    const { status, body } = await exchange(cfg, 'GET', `/api/activity?kind=join&limit=1&join_id=${encodeURIComponent(joinId)}`)
    if (status !== 200) return null
    const page = JSON.parse(body)
    const reason = page && Array.isArray(page.events) && page.events[0] && page.events[0].reason
    if (typeof reason !== 'string' || reason.length === 0) return null
    // One line, however the session server wrote it.
    return reason.replace(/[\u0000-\u001f\u007f-\u009f]+/g, ' ').slice(0, 300)
  } catch {
    return null
  }
}

// One join, tried again while Varnhold answers 429. The limit runs from the
// first try: the wait for this process's own earlier joins of the key does not
// count, so a long queue here does not turn into failures.
async function relayWhileBusy (cfg, serverId) {
  const deadline = performance.now() + BUSY_LIMIT_MS
  let pause = BUSY_FIRST_PAUSE_MS
  for (let tries = 1; ; tries++) {
    try {
      return await relayOnce(cfg, serverId)
    } catch (err) {
      if (!(err instanceof VarnholdError) || err.status !== 429) throw err
      const wait = pause / 2 + Math.random() * pause / 2
      if (performance.now() + wait >= deadline) {
        throw new VarnholdError(`Varnhold kept refusing the join as busy (HTTP 429) for ${BUSY_LIMIT_MS / 1000} s (${tries} tries): ` +
          'another join of this API key stayed open (from another process or program), or the server has too many open; ' +
          'give each bot process its own API key to join in parallel', { status: 429, tries })
      }
      await sleep(wait)
      pause = Math.min(pause * 2, BUSY_LAST_PAUSE_MS)
    }
  }
}

function join (cfg, serverId) {
  if (typeof serverId !== 'string' || serverId.length === 0 || Buffer.byteLength(serverId) > 128) {
    return Promise.reject(new VarnholdError('the server hash must be 1 to 128 bytes'))
  }
  return serialized(cfg, () => relayWhileBusy(cfg, serverId))
}

// The tunnelled join on its own, for programs that drive the login themselves:
// options as for varnholdAuth (certificates is ignored).
// Bad options reject the promise, as every other failure of a join does.
function relayJoin (options, serverId) {
  let cfg
  try {
    cfg = checkOptions(options)
  } catch (err) {
    return Promise.reject(err)
  }
  return join(cfg, serverId)
}

// A connection that nmp's HTTP client believes goes to the session server,
// answered in this process. The request's body names the server hash;
// everything else in it (the placeholder token) is ignored.
class JoinConnection extends Duplex {
  constructor (join) {
    super()
    this.join = join
    this.received = Buffer.alloc(0)
    this.answered = false
  }

  _write (chunk, encoding, callback) {
    if (this.answered) return callback()
    this.received = Buffer.concat([this.received, chunk])
    const end = this.received.indexOf('\r\n\r\n')
    if (end >= 0) {
      const head = this.received.subarray(0, end).toString('latin1')
      const length = Number((/\r\ncontent-length:\s*(\d+)/i.exec(head) || [])[1] || 0)
      if (this.received.length >= end + 4 + length) {
        this.answered = true
        this.handle(head, this.received.subarray(end + 4, end + 4 + length))
      }
    } else if (this.received.length > MAX_JOIN_REQUEST_BYTES) {
      this.answered = true
      this.answer(400, 'request too large')
    }
    callback()
  }

  _read () {}

  handle (head, body) {
    const [method, path] = head.split('\r\n', 1)[0].split(' ')
    if (method !== 'POST' || path !== '/session/minecraft/join') return this.answer(404, `not served here: ${method} ${path}`)
    let serverId
    try {
      serverId = JSON.parse(body.toString('utf8')).serverId
    } catch {}
    if (typeof serverId !== 'string') return this.answer(400, 'no serverId')
    this.join(serverId).then(() => this.answer(204), (err) => this.answer(403, err.message))
  }

  answer (status, message) {
    if (this.destroyed) return
    if (status === 204) {
      this.push('HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n')
    } else {
      const body = JSON.stringify({ error: 'ForbiddenOperationException', errorMessage: message })
      this.push(`HTTP/1.1 ${status} Varnhold\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`)
    }
    this.push(null)
  }

  // What http.ClientRequest may call on a socket.
  setNoDelay () { return this }
  setKeepAlive () { return this }
  setTimeout () { return this }
  ref () { return this }
  unref () { return this }
}

class JoinAgent extends http.Agent {
  constructor (join) {
    super({ keepAlive: false })
    this.join = join
  }

  createConnection () {
    return new JoinConnection(this.join)
  }
}

function varnholdAuth (options) {
  const cfg = checkOptions(options)
  return function auth (client, clientOptions) {
    // nmp reads these right after calling auth, without waiting for it.
    const placeholderName = clientOptions.username
    const session = {
      accessToken: PLACEHOLDER_TOKEN,
      selectedProfile: { id: cfg.uuid, name: placeholderName },
      availableProfiles: []
    }
    session.availableProfiles.push(session.selectedProfile)
    client.session = session
    client.username = placeholderName
    clientOptions.haveCredentials = true
    clientOptions.accessToken = PLACEHOLDER_TOKEN
    clientOptions.sessionServer = IN_PROCESS_SESSION_SERVER
    clientOptions.agent = new JoinAgent((serverId) => join(cfg, serverId))

    const ready = (async () => {
      const profile = await lookupProfile(cfg)
      const profileKeys = cfg.certificates ? await fetchProfileKeys(cfg) : null
      session.selectedProfile.name = profile.name
      client.username = profile.name
      clientOptions.username = profile.name
      if (profileKeys) client.profileKeys = profileKeys
      client.emit('session', session)
      clientOptions.connect(client)
    })()
    ready.catch((err) => client.emit('error', err))
    return ready.catch(() => {})
  }
}

module.exports = {
  varnholdAuth,
  relayJoin,
  VarnholdError
}
