'use strict'

// The package against hostile or slow peers on loopback: fakes of Varnhold's
// tunnel and of the session server, no real server needed.
//
//   (cd clients/node && npm ci && npm test)
//
// tests/e2e/clients/run.mjs loads this file too, so it runs in the suite.

const assert = require('node:assert/strict')
const crypto = require('node:crypto')
const { EventEmitter, once } = require('node:events')
const http = require('node:http')
const fs = require('node:fs')
const net = require('node:net')
const path = require('node:path')
const util = require('node:util')
const { describe, it } = require('node:test')
const { WebSocketServer } = require('ws')
const { varnholdAuth, relayJoin, VarnholdError } = require('..')

const UUID = '0123456789abcdef0123456789abcdef'
// What this package and varnhold-relay both say, word for word; its templates
// are filled by `filled`.
const SENTENCES = JSON.parse(fs.readFileSync(path.join(__dirname, '../../../tests/data/sentences.json'), 'utf8'))

function filled (template, values) {
  return template.replace(/\{([a-z_]+)\}/g, (mark, name) => name in values ? String(values[name]) : mark)
}
const API_KEY = 'TestKey-0123456789abcdefghijklmnopqrstuv'
const STEP_MS = 20000

function within (promise, ms, what) {
  let timer
  const limit = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms)
  })
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer))
}

async function listen (server) {
  server.listen(0, '127.0.0.1')
  await within(once(server, 'listening'), STEP_MS, 'a fake to listen')
  return server.address().port
}

// Ends a server and every connection it still holds.
function closeAll (server, sockets) {
  for (const socket of sockets) socket.destroy()
  server.close()
}

// A session server that hashes what it reads; `throttled` makes it a slow
// reader (at most one read per timer tick), `send` makes it write that many
// bytes first, respecting its own socket's backpressure.
function fakeSessionServer ({ throttled = false, send = null } = {}) {
  const sockets = new Set()
  const state = { received: 0, hash: crypto.createHash('sha256'), connected: null }
  let connected
  state.connected = new Promise((resolve) => { connected = resolve })
  const server = net.createServer((socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    socket.on('error', () => {})
    socket.on('data', (chunk) => {
      state.received += chunk.length
      state.hash.update(chunk)
      state.onRead?.()
      if (throttled) {
        socket.pause()
        setTimeout(() => socket.resume(), 1)
      }
    })
    connected(socket)
    if (send) send(socket)
  })
  return { server, state, close: () => closeAll(server, sockets) }
}

function drained (socket) {
  return new Promise((resolve) => {
    const done = () => {
      socket.off('drain', done)
      socket.off('close', done)
      resolve()
    }
    socket.on('drain', done)
    socket.on('close', done)
  })
}

// Varnhold's tunnel endpoint as a `ws` server; `onTunnel` plays Varnhold.
function fakeTunnel (onTunnel) {
  const sockets = new Set()
  const server = http.createServer((_req, res) => res.writeHead(404).end())
  server.on('connection', (socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
  })
  const wss = new WebSocketServer({ server, perMessageDeflate: false })
  wss.on('connection', (ws, req) => onTunnel(ws, req))
  return { server, close: () => { wss.close(); closeAll(server, sockets) } }
}

// An upgrade answered by hand, so the test can write raw frames afterwards.
function rawTunnel (onOpen) {
  const sockets = new Set()
  const server = http.createServer((_req, res) => res.writeHead(404).end())
  server.on('upgrade', (req, socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    socket.on('error', () => {})
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64')
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`)
    onOpen(socket)
  })
  return { server, close: () => closeAll(server, sockets) }
}

// The head of an unmasked server frame declaring `length` payload bytes.
function frameHead (opcode, fin, length) {
  const first = (fin ? 0x80 : 0) | opcode
  if (length < 126) return Buffer.from([first, length])
  if (length < 65536) {
    const head = Buffer.from([first, 126, 0, 0])
    head.writeUInt16BE(length, 2)
    return head
  }
  const head = Buffer.alloc(10)
  head[0] = first
  head[1] = 127
  head.writeBigUInt64BE(BigInt(length), 2)
  return head
}

// A varnholdAuth run without nmp: resolves with the client's first 'error'.
function authError (options) {
  const client = new EventEmitter()
  const errored = once(client, 'error').then(([err]) => err)
  varnholdAuth(options)(client, { username: 'x', connect () { client.emit('connected') } })
  return within(Promise.race([errored, once(client, 'connected').then(() => { throw new Error('connected') })]),
    STEP_MS, 'the client to fail')
}

describe('plain HTTP to another machine', () => {
  const cases = [
    { server: 'http://varnhold.example.net', refused: true },
    { server: 'http://varnhold.example.net:8080/prefix', refused: true },
    { server: 'http://10.1.2.3:8080', refused: true },
    { server: 'http://[2001:db8::1]:8080', refused: true },
    { server: 'http://127.0.0.1.example.net', refused: true },
    { server: 'http://0.0.0.0:8080', refused: true },
    { server: 'http://[::ffff:127.0.0.1]:8080', refused: true },
    { server: 'http://varnhold.example.net', insecureHttp: 'yes', refused: true },
    { server: 'http://varnhold.example.net', insecureHttp: true, refused: false },
    { server: 'http://127.0.0.1:8080', refused: false },
    { server: 'http://127.45.6.7:8080', refused: false },
    { server: 'http://0x7f.1:8080', refused: false },
    { server: 'http://localhost:8080', refused: false },
    { server: 'http://LocalHost', refused: false },
    { server: 'http://[::1]:8080', refused: false },
    { server: 'https://varnhold.example.net', refused: false }
  ]
  for (const { server, insecureHttp, refused } of cases) {
    const name = `${server}${insecureHttp !== undefined ? ` with insecureHttp: ${JSON.stringify(insecureHttp)}` : ''}`
    it(`${refused ? 'refuses' : 'accepts'} ${name}`, () => {
      const options = { server, insecureHttp, apiKey: API_KEY, uuid: UUID }
      if (!refused) {
        assert.equal(typeof varnholdAuth(options), 'function')
        return
      }
      assert.throws(() => varnholdAuth(options), (err) => {
        assert.ok(err instanceof TypeError)
        assert.match(err.message, /^server http:\/\/\S+ is plain HTTP to another machine: the API key would cross the network in clear text; use https:\/\/ \(or insecureHttp: true if the network is trusted\)$/)
        return true
      })
    })
  }

  it('rejects relayJoin without opening any connection', async () => {
    const connections = []
    const agent = new http.Agent()
    agent.createConnection = (...args) => { connections.push(args); return net.createConnection(...args) }
    await assert.rejects(relayJoin({ server: 'http://10.1.2.3:8080', apiKey: API_KEY, uuid: UUID, agent }, 'abc'),
      (err) => err instanceof TypeError && /plain HTTP to another machine/.test(err.message))
    assert.deepEqual(connections, [])
  })
})

describe('credentials in URLs never reach an error', () => {
  const SECRET = 'hunter2-secret'

  const refusedOptions = [
    { server: `ftp://user:${SECRET}@varnhold.example.net` },
    { server: `user:${SECRET}@varnhold.example.net` },
    { server: `http://user:${SECRET}@varnhold.example.net` },
    { server: `http://user:${SECRET}@varnhold.example.net/a/b@c` },
    { server: 'https://varnhold.example.net', sessionServer: `https://user:${SECRET}@session.example.net` },
    { server: 'https://varnhold.example.net', sessionServer: `user:${SECRET}@session.example.net:443` }
  ]
  for (const extra of refusedOptions) {
    it(`when refusing ${JSON.stringify(extra)}`, () => {
      assert.throws(() => varnholdAuth({ apiKey: API_KEY, uuid: UUID, ...extra }), (err) => {
        assert.ok(err instanceof TypeError)
        assert.ok(!err.message.includes(SECRET), err.message)
        assert.ok(!err.message.includes('user:'), err.message)
        return true
      })
    })
  }

  // A Varnhold that hangs up on every connection, reached with userinfo in
  // the URL; and an agent (as a proxy agent would) whose own error names one.
  it('when Varnhold or the agent fails', { timeout: 60000 }, async () => {
    const sockets = new Set()
    const hangUp = net.createServer((socket) => { sockets.add(socket); socket.destroy() })
    const port = await listen(hangUp)
    const failingAgent = new http.Agent()
    failingAgent.createConnection = (_options, callback) => {
      process.nextTick(callback, new Error(`proxy http://proxyuser:${SECRET}@127.0.0.1:3128 refused`))
    }
    try {
      const server = `http://user:${SECRET}@127.0.0.1:${port}/prefix`
      const failures = [
        { what: 'the tunnel', run: () => relayJoin({ server, apiKey: API_KEY, uuid: UUID }, 'abc'), names: /join tunnel to Varnhold at http:\/\/127\.0\.0\.1:\d+\/prefix/ },
        { what: 'the account list', run: () => authError({ server, apiKey: API_KEY, uuid: UUID }).then((e) => { throw e }), names: /cannot reach Varnhold at http:\/\/127\.0\.0\.1:\d+\/prefix/ },
        { what: 'the agent', run: () => authError({ server: 'http://127.0.0.1:1', apiKey: API_KEY, uuid: UUID, agent: failingAgent }).then((e) => { throw e }), names: /proxy http:\/\/127\.0\.0\.1:3128 refused/ },
        { what: "the agent's tunnel", run: () => relayJoin({ server: 'http://127.0.0.1:1', apiKey: API_KEY, uuid: UUID, agent: failingAgent }, 'abc'), names: /proxy http:\/\/127\.0\.0\.1:3128 refused/ }
      ]
      for (const { what, run, names } of failures) {
        const err = await within(run().then(() => { throw new Error(`${what} succeeded`) }, (e) => e), STEP_MS, what)
        assert.ok(err instanceof VarnholdError, `${what}: ${err.stack}`)
        assert.match(err.message, names, what)
        assert.ok(!err.message.includes(SECRET), `${what}: ${err.message}`)
        assert.ok(!err.stack.includes(SECRET), `${what}: ${err.stack}`)
        assert.ok(!util.inspect(err).includes(SECRET), `${what}: ${util.inspect(err)}`)
      }
    } finally {
      closeAll(hangUp, sockets)
    }
  })
})

describe('the size of tunnel messages', () => {
  // Varnhold never sends more than 17 KiB of TLS data at a time: whatever is
  // declared beyond the bound must end the tunnel before its payload arrives.
  const hostile = [
    { name: 'one 90 MiB message', frames: [frameHead(0x2, true, 90 * 1024 * 1024), Buffer.alloc(1024)] },
    { name: 'a text message of 70 000 bytes', frames: [frameHead(0x1, true, 70000), Buffer.alloc(1024, 0x41)] },
    { name: 'a message of two 40 KiB fragments', frames: [frameHead(0x2, false, 40960), Buffer.alloc(40960), frameHead(0x0, true, 40960)] }
  ]
  for (const { name, frames } of hostile) {
    it(`ends the tunnel on ${name}`, { timeout: 60000 }, async () => {
      const session = fakeSessionServer()
      let peer
      const tunnel = rawTunnel((socket) => {
        peer = new Promise((resolve) => {
          socket.on('end', resolve)
          socket.on('close', resolve)
        })
        socket.resume()
        for (const frame of frames) socket.write(frame)
      })
      try {
        const options = {
          server: `http://127.0.0.1:${await listen(tunnel.server)}`,
          apiKey: API_KEY,
          uuid: UUID,
          sessionServer: `127.0.0.1:${await listen(session.server)}`
        }
        const err = await within(relayJoin(options, 'abc').then(() => null, (e) => e), STEP_MS, 'the tunnel to fail')
        assert.ok(err instanceof VarnholdError, String(err))
        assert.equal(err.message, 'Varnhold sent a tunnel message over 64 KiB, larger than any the tunnel carries; the tunnel was closed')
        await within(peer, STEP_MS, 'the client to close the connection')
      } finally {
        tunnel.close()
        session.close()
      }
    })
  }
})

describe('backpressure', () => {
  const MESSAGE = 65536 // the largest message the package takes: these must pass
  const COUNT = 256 // 16 MiB: far beyond what loopback's socket buffers take in
  const BOUND = 1024 * 1024 // what the package may hold in memory for one tunnel

  // Every socket the package opens to the session server in `run`, each
  // handed to `watch` as it is made.
  async function withSessionSockets (run, watch = () => {}) {
    const sockets = []
    const connect = net.connect
    net.connect = function (...args) {
      const socket = connect.apply(this, args)
      sockets.push(socket)
      watch(socket)
      return socket
    }
    try {
      return await run(sockets)
    } finally {
      net.connect = connect
    }
  }

  it('stops reading the tunnel while the session server reads slowly', { timeout: 120000 }, async () => {
    const block = crypto.randomBytes(MESSAGE)
    const sent = crypto.createHash('sha256')
    const session = fakeSessionServer({ throttled: true })
    let largest = 0
    await withSessionSockets(async (sockets) => {
      const measure = () => { for (const s of sockets) largest = Math.max(largest, s.writableLength) }
      let allRead
      const everything = new Promise((resolve) => { allRead = resolve })
      session.state.onRead = () => {
        measure()
        if (session.state.received === COUNT * MESSAGE) allRead()
      }
      const tunnel = fakeTunnel(async (ws) => {
        try {
          for (let i = 0; i < COUNT && ws.readyState === ws.OPEN; i++) {
            block[0] = i & 0xff
            sent.update(block)
            await new Promise((resolve) => ws.send(block, { binary: true }, resolve))
            measure()
          }
          await within(everything, 60000, 'the session server to read everything')
          ws.send('VARNHOLD/1 OK')
          ws.close()
        } catch {
          ws.terminate()
        }
      })
      try {
        const options = {
          server: `http://127.0.0.1:${await listen(tunnel.server)}`,
          apiKey: API_KEY,
          uuid: UUID,
          sessionServer: `127.0.0.1:${await listen(session.server)}`
        }
        await within(relayJoin(options, 'abc'), 100000, 'the join')
      } finally {
        tunnel.close()
        session.close()
      }
    })
    assert.equal(session.state.received, COUNT * MESSAGE)
    assert.equal(session.state.hash.digest('hex'), sent.digest('hex'))
    assert.ok(largest <= BOUND, `the package buffered ${largest} bytes toward the session server`)
  })

  // The tunnel is paused while the session server's socket is full; when that
  // socket closes the package must read on, or it never sees the result line.
  it('reads the result line after the session server hung up on a full socket', { timeout: 60000 }, async () => {
    const block = crypto.randomBytes(MESSAGE)
    const connections = new Set()
    let hangUp
    let hungUpOnce = false
    const hungUp = new Promise((resolve) => { hangUp = () => { hungUpOnce = true; resolve() } })
    // Reads nothing after its first byte out, and goes away once the package
    // found its socket full.
    const session = net.createServer((socket) => {
      connections.add(socket)
      socket.on('error', () => {})
      socket.write('x') // an answer has begun: its end is no failure to connect
      hungUp.then(() => socket.destroy())
    })
    const tunnel = fakeTunnel((ws) => {
      for (let i = 0; i < COUNT; i++) ws.send(block, { binary: true })
      ws.send('VARNHOLD/1 OK')
      ws.close()
    })
    await withSessionSockets(async (sockets) => {
      try {
        const options = {
          server: `http://127.0.0.1:${await listen(tunnel.server)}`,
          apiKey: API_KEY,
          uuid: UUID,
          sessionServer: `127.0.0.1:${await listen(session)}`
        }
        await within(relayJoin(options, 'abc'), STEP_MS, 'the join')
      } finally {
        tunnel.close()
        closeAll(session, connections)
      }
      assert.ok(sockets[0].destroyed)
    }, (socket) => {
      // Once the package has read the first byte and found the socket full.
      let full = false
      const check = () => { if (full && socket.bytesRead > 0) hangUp() }
      const write = socket.write
      socket.write = function (...args) {
        const taken = write.apply(this, args)
        full = !taken
        check()
        return taken
      }
      socket.on('data', check)
    })
    assert.ok(hungUpOnce)
  })

  it('stops reading the session server while Varnhold reads slowly', { timeout: 120000 }, async () => {
    const block = crypto.randomBytes(MESSAGE)
    const sent = crypto.createHash('sha256')
    const tunnelSockets = []
    const agent = new http.Agent()
    const create = agent.createConnection
    agent.createConnection = function (...args) {
      const socket = create.apply(this, args)
      tunnelSockets.push(socket)
      return socket
    }
    let largest = 0
    const measure = () => { for (const s of tunnelSockets) largest = Math.max(largest, s.writableLength) }
    const session = fakeSessionServer({
      async send (socket) {
        for (let i = 0; i < COUNT && !socket.destroyed; i++) {
          block[0] = i & 0xff
          sent.update(block)
          if (!socket.write(Buffer.from(block))) await drained(socket)
          measure()
        }
      }
    })
    const received = crypto.createHash('sha256')
    const tunnel = fakeTunnel((ws) => {
      let count = 0
      ws.on('message', (data) => {
        count += data.length
        received.update(data)
        measure()
        ws.pause()
        setTimeout(() => ws.resume(), 1)
        if (count === COUNT * MESSAGE) {
          ws.send('VARNHOLD/1 OK')
          ws.close()
        }
      })
    })
    try {
      const options = {
        server: `http://127.0.0.1:${await listen(tunnel.server)}`,
        apiKey: API_KEY,
        uuid: UUID,
        sessionServer: `127.0.0.1:${await listen(session.server)}`,
        agent
      }
      await within(relayJoin(options, 'abc'), 100000, 'the join')
    } finally {
      tunnel.close()
      session.close()
    }
    assert.equal(received.digest('hex'), sent.digest('hex'))
    assert.ok(tunnelSockets.length > 0)
    assert.ok(largest <= BOUND, `the package buffered ${largest} bytes toward Varnhold`)
  })
})

// Varnhold's tunnel endpoint, answering each upgrade as `decide` says: a status
// refuses it, 'open' accepts it and hands the WebSocket to `onOpen` (by default
// the OK line and a close).
function fakeVarnhold (decide, onOpen = (ws) => { ws.send('VARNHOLD/1 OK'); ws.close() }) {
  const sockets = new Set()
  const attempts = []
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false })
  const server = http.createServer((_req, res) => res.writeHead(404).end())
  server.on('connection', (socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
  })
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {})
    const url = new URL(req.url, 'http://varnhold.test')
    const attempt = { at: performance.now(), serverId: url.searchParams.get('server_id'), authorization: req.headers.authorization }
    attempts.push(attempt)
    const answer = decide(attempt, attempts.length)
    if (answer !== 'open') {
      socket.end(`HTTP/1.1 ${answer} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`)
      return
    }
    wss.handleUpgrade(req, socket, head, (ws) => onOpen(ws, attempt))
  })
  return { server, attempts, close: () => { wss.close(); closeAll(server, sockets) } }
}

// Runs `run` with relayJoin options that reach `varnhold` and a session server.
async function withFakes (varnhold, run) {
  const session = fakeSessionServer()
  try {
    return await run({
      server: `http://127.0.0.1:${await listen(varnhold.server)}`,
      apiKey: API_KEY,
      uuid: UUID,
      sessionServer: `127.0.0.1:${await listen(session.server)}`
    })
  } finally {
    varnhold.close()
    session.close()
  }
}

describe('a busy Varnhold (HTTP 429)', () => {
  it('is tried again after a pause until the tunnel opens', { timeout: 60000 }, async () => {
    const varnhold = fakeVarnhold((_attempt, n) => n <= 3 ? 429 : 'open')
    await withFakes(varnhold, (options) => within(relayJoin(options, 'abc'), STEP_MS, 'the join'))
    const { attempts } = varnhold
    assert.equal(attempts.length, 4)
    for (const attempt of attempts) {
      assert.equal(attempt.serverId, 'abc')
      assert.equal(attempt.authorization, `Bearer ${API_KEY}`)
    }
    // At least half the first pause of 100 ms between tries: no busy loop.
    for (let i = 1; i < attempts.length; i++) {
      assert.ok(attempts[i].at - attempts[i - 1].at >= 45, `try ${i + 1} came ${attempts[i].at - attempts[i - 1].at} ms after the one before`)
    }
  })

  it('fails with the 429 after 30 s of tries', { timeout: 90000 }, async () => {
    const varnhold = fakeVarnhold(() => 429)
    const err = await withFakes(varnhold, (options) =>
      within(relayJoin(options, 'abc').then(() => null, (e) => e), 60000, 'the join to give up'))
    const { attempts } = varnhold
    const lasted = performance.now() - attempts[0].at
    assert.ok(err instanceof VarnholdError, String(err))
    assert.equal(err.status, 429)
    assert.equal(err.tries, attempts.length)
    assert.equal(err.message, filled(SENTENCES.failures.busy, { seconds: 30, tries: attempts.length }))
    // Pauses grow to 1 s, jittered to 0.5 to 1 s: the next one would have crossed the limit.
    assert.ok(lasted >= 29000 && lasted < 35000, `gave up ${lasted} ms after the first try`)
    assert.ok(attempts.at(-1).at - attempts[0].at < 30000)
    assert.ok(attempts.length >= 10, `${attempts.length} tries`)
  })

  it('is the only refusal tried again', { timeout: 60000 }, async () => {
    for (const status of [401, 404, 500]) {
      const varnhold = fakeVarnhold(() => status)
      const err = await withFakes(varnhold, (options) =>
        within(relayJoin(options, 'abc').then(() => null, (e) => e), STEP_MS, 'the refusal'))
      assert.ok(err instanceof VarnholdError, String(err))
      assert.equal(err.status, status)
      assert.match(err.message, new RegExp(`^Varnhold refused the join \\(HTTP ${status}\\)`))
      assert.equal(varnhold.attempts.length, 1, `HTTP ${status} was tried ${varnhold.attempts.length} times`)
    }
  })
})

describe('joins of one key in one process', () => {
  // Plays Varnhold's rule: one open tunnel per key, a second one gets 429.
  // A tunnel stays open for a round trip to the client (a ping) unless
  // `onOpen` says otherwise, and counts as ended once the close is sent.
  function oneTunnelPerKey (onOpen = (ws, _attempt, done) => { ws.once('pong', done); ws.ping() }) {
    const open = new Set()
    const state = { busy: 0, opened: [] }
    const varnhold = fakeVarnhold((attempt) => {
      if (open.has(attempt.authorization)) {
        state.busy++
        return 429
      }
      open.add(attempt.authorization)
      return 'open'
    }, (ws, attempt) => {
      state.opened.push(attempt.serverId)
      onOpen(ws, attempt, () => {
        ws.send('VARNHOLD/1 OK')
        ws.close()
        open.delete(attempt.authorization)
      })
    })
    return { varnhold, state }
  }

  it('run one at a time, in the order they were asked for', { timeout: 60000 }, async () => {
    const { varnhold, state } = oneTunnelPerKey()
    const serverIds = Array.from({ length: 8 }, (_, i) => `join-${i}`)
    await withFakes(varnhold, (options) =>
      within(Promise.all(serverIds.map((id) => relayJoin(options, id))), STEP_MS, 'eight joins'))
    assert.deepEqual(state.opened, serverIds)
    assert.equal(state.busy, 0)
  })

  it('do not wait for the joins of another key', { timeout: 60000 }, async () => {
    // The first key's tunnel stays open until the second key's has opened.
    let secondOpened
    const second = new Promise((resolve) => { secondOpened = resolve })
    const { varnhold, state } = oneTunnelPerKey((_ws, attempt, done) => {
      if (attempt.authorization === `Bearer ${API_KEY}`) second.then(done)
      else { secondOpened(); done() }
    })
    await withFakes(varnhold, (options) => within(Promise.all([
      relayJoin(options, 'first'),
      relayJoin({ ...options, apiKey: `${API_KEY}-other` }, 'second')
    ]), STEP_MS, 'both joins'))
    assert.deepEqual(state.opened, ['first', 'second'])
  })

})

describe("a join the session server refused", () => {
  // Varnhold's tunnel that ends every join with ERROR status under the join
  // id `joinId`, and its activity record, answered by `record`.
  function refusingVarnhold (joinId, record) {
    const sockets = new Set()
    const lookups = []
    const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false })
    wss.on('headers', (headers) => headers.push(`Varnhold-Join-Id: ${joinId}`))
    const server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://varnhold.test')
      lookups.push({ path: url.pathname, query: Object.fromEntries(url.searchParams), authorization: req.headers.authorization })
      const [status, body] = record(url)
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(body)
    })
    server.on('connection', (socket) => {
      sockets.add(socket)
      socket.on('close', () => sockets.delete(socket))
    })
    server.on('upgrade', (req, socket, head) => {
      socket.on('error', () => {})
      wss.handleUpgrade(req, socket, head, (ws) => {
        ws.send('VARNHOLD/1 ERROR status')
        ws.close()
      })
    })
    return { server, lookups, close: () => { wss.close(); closeAll(server, sockets) } }
  }

  const JOIN_ID = 'q3ZkX0aVb1cD2eF3gH4i'
  const REASON = 'HTTP/1.1 403 Forbidden: {"error":"ForbiddenOperationException","errorMessage":"Invalid session"}'

  it("says the session server's reason, read from Varnhold's record by the join's id", { timeout: 60000 }, async () => {
    const varnhold = refusingVarnhold(JOIN_ID, () =>
      [200, JSON.stringify({ events: [{ id: 1, kind: 'join', outcome: 'VARNHOLD/1 ERROR status', reason: REASON, join_id: JOIN_ID }], next_cursor: null })])
    const err = await withFakes(varnhold, (options) =>
      within(relayJoin(options, 'abc').then(() => null, (e) => e), STEP_MS, 'the refusal'))
    assert.ok(err instanceof VarnholdError, String(err))
    assert.equal(err.message, `Varnhold could not join the server: the session server refused the join (VARNHOLD/1 ERROR status): ${REASON}`)
    assert.equal(err.result, 'VARNHOLD/1 ERROR status')
    assert.equal(err.joinId, JOIN_ID)
    assert.equal(err.sessionServerReason, REASON)
    assert.deepEqual(varnhold.lookups, [{
      path: '/api/activity',
      query: { kind: 'join', limit: '1', join_id: JOIN_ID },
      authorization: `Bearer ${API_KEY}`
    }])
  })

  it('says what it knows when the record is off or unreadable', { timeout: 60000 }, async () => {
    for (const [status, body] of [[404, ''], [200, 'not json'], [200, '{"events":[]}'], [401, '']]) {
      const varnhold = refusingVarnhold(JOIN_ID, () => [status, body])
      const err = await withFakes(varnhold, (options) =>
        within(relayJoin(options, 'abc').then(() => null, (e) => e), STEP_MS, 'the refusal'))
      assert.ok(err instanceof VarnholdError, String(err))
      assert.equal(err.message, 'Varnhold could not join the server: the session server refused the join (VARNHOLD/1 ERROR status)', `${status} ${body}`)
      assert.equal(err.joinId, JOIN_ID)
      assert.equal(err.sessionServerReason, undefined)
    }
  })

  it('keeps the reason on one line', { timeout: 60000 }, async () => {
    const varnhold = refusingVarnhold(JOIN_ID, () =>
      [200, JSON.stringify({ events: [{ id: 1, kind: 'join', reason: 'HTTP/1.1 403 Forbidden: a\r\nForged: line\u001b[31m' }] })])
    const err = await withFakes(varnhold, (options) =>
      within(relayJoin(options, 'abc').then(() => null, (e) => e), STEP_MS, 'the refusal'))
    assert.equal(err.sessionServerReason, 'HTTP/1.1 403 Forbidden: a Forged: line [31m')
  })
})

describe('the words varnhold-relay says too', () => {
  // A port nothing listens on (it was free a moment ago).
  async function closedPort () {
    const server = net.createServer()
    const port = await listen(server)
    server.close()
    await once(server, 'close')
    return port
  }

  function joinError (options) {
    return within(relayJoin(options, 'abc').then(() => null, (e) => e), STEP_MS, 'the join to fail')
  }

  // A 429 is tried again, never shown as a refusal (the busy sentence above).
  it('for every refusal of the tunnel', { timeout: 60000 }, async () => {
    const refusals = SENTENCES.refusals.filter(({ status }) => status !== 429)
    assert.ok(refusals.length >= 10)
    for (const { status, sentence } of refusals) {
      const err = await withFakes(fakeVarnhold(() => status), joinError)
      assert.ok(err instanceof VarnholdError, String(err))
      assert.equal(err.message, sentence)
      assert.equal(err.status, status)
    }
  })

  it('for every result line but OK', { timeout: 60000 }, async () => {
    assert.ok(SENTENCES.results.length >= 5)
    for (const { line, sentence } of SENTENCES.results) {
      const varnhold = fakeVarnhold(() => 'open', (ws) => { ws.send(line); ws.close() })
      const err = await withFakes(varnhold, joinError)
      assert.ok(err instanceof VarnholdError, String(err))
      assert.equal(err.message, sentence)
      assert.equal(err.result, line)
    }
  })

  it('for a tunnel that closes without a result line', { timeout: 60000 }, async () => {
    const err = await withFakes(fakeVarnhold(() => 'open', (ws) => ws.close()), joinError)
    assert.equal(err.message, SENTENCES.failures.closed_without_result)
  })

  it('for a Varnhold that cannot be reached', { timeout: 60000 }, async () => {
    const server = `http://127.0.0.1:${await closedPort()}`
    const err = await joinError({ server, apiKey: API_KEY, uuid: UUID })
    assert.ok(err.cause instanceof Error, String(err))
    assert.equal(err.message, filled(SENTENCES.failures.tunnel_unreachable, { varnhold: server, cause: err.cause.message }))
    const auth = await authError({ server, apiKey: API_KEY, uuid: UUID })
    assert.ok(auth.cause instanceof Error, String(auth))
    assert.equal(auth.message, filled(SENTENCES.failures.varnhold_unreachable, { varnhold: server, cause: auth.cause.message }))
  })

  it('for a session server that cannot be reached', { timeout: 60000 }, async () => {
    const varnhold = fakeVarnhold(() => 'open', () => {})
    const sessionServer = `127.0.0.1:${await closedPort()}`
    try {
      const server = `http://127.0.0.1:${await listen(varnhold.server)}`
      const err = await joinError({ server, apiKey: API_KEY, uuid: UUID, sessionServer })
      assert.ok(err.cause instanceof Error, String(err))
      assert.equal(err.message, filled(SENTENCES.failures.session_server_unreachable, { session_server: sessionServer, cause: err.cause.message }))
    } finally {
      varnhold.close()
    }
  })
})
