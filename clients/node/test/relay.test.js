'use strict'

// The package's options and errors, against fakes on loopback.
//
//   (cd clients/node && npm ci && npm test)
//
// tests/e2e/clients/run.mjs loads this file too, so it runs in the suite.

const assert = require('node:assert/strict')
const { EventEmitter, once } = require('node:events')
const http = require('node:http')
const net = require('node:net')
const util = require('node:util')
const { describe, it } = require('node:test')
const { varnholdAuth, relayJoin, VarnholdError } = require('..')

const UUID = '0123456789abcdef0123456789abcdef'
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
