// Node's `ws` client against the REST server's WebSocket routes: how each
// end of a connection is told. A table of cases, each opening one socket,
// doing one thing and checking the frames it got and the close code; then
// the server's stop, which closes every open route with 1001.
//
//   node ws_close.js <port> <largest frame in bytes> <idle timeout in seconds>
//
// Prints one "ok <case>" line per passed case; exits 1 on the first failure.
'use strict';

const path = require('path');
const http = require('http');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const WebSocket = require(path.join(modules, 'ws'));

const [port, maxFrame, idle] = process.argv.slice(2).map(Number);
const base = `ws://127.0.0.1:${port}`;

function fail(what, detail) {
  console.log(`fail ${what}: ${detail && detail.stack ? detail.stack : JSON.stringify(detail)}`);
  process.exit(1);
}
function withTimeout(p, what, ms = 10000) {
  return Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`timeout: ${what}`)), ms))]);
}

// An open socket with its frames and a promise of its close code.
function open(route, opts = {}) {
  return withTimeout(new Promise((resolve, reject) => {
    const ws = new WebSocket(base + route, opts);
    ws.frames = [];
    ws.on('message', (data) => ws.frames.push(JSON.parse(data.toString())));
    ws.closed = new Promise((res) => ws.on('close', (code) => res(code)));
    ws.on('open', () => resolve(ws));
    ws.on('unexpected-response', (req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
    ws.on('error', () => {});
  }), `open ${route}`);
}

function post(route, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, path: route, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(data);
  });
}

const subscribe = (channel) => `/subscribe/events?subscribe_type=events&channel=${channel}&client_id=c`;
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const cases = [
  {
    name: 'send stream: a frame that is no JSON is answered, then closed with 1008',
    route: '/send/stream',
    act: (ws) => ws.send('{not json'),
    frames: [{ Error: 'Error 202: marshal object error' }],
    code: 1008,
  },
  {
    name: 'send stream: a binary frame is answered, then closed with 1008',
    route: '/send/stream',
    act: (ws) => ws.send(Buffer.from([1, 2, 3]), { binary: true }),
    frames: [{ Error: 'Error 204: invalid web-socket data type received, must be 1' }],
    code: 1008,
  },
  {
    name: 'queue stream: a frame that is no JSON is answered, then closed with 1008',
    route: '/queue/stream',
    act: (ws) => ws.send('[1,'),
    frames: [{ IsError: true, Error: 'Error 202: marshal object error' }],
    code: 1008,
  },
  {
    name: 'subscription: a frame past the size limit closes with 1009',
    route: subscribe('big'),
    act: (ws) => ws.send('x'.repeat(maxFrame + 1)),
    code: 1009,
  },
  {
    // Still being sent when the server refuses it: the close frame must
    // not be lost to a reset of the connection.
    name: 'send stream: a frame far past the size limit closes with 1009 too',
    route: '/send/stream',
    act: (ws) => ws.send('x'.repeat(maxFrame * 4096)),
    code: 1009,
  },
  {
    name: 'subscription: the client closes, the server answers with 1000',
    route: subscribe('bye'),
    act: (ws) => ws.close(1000),
    code: 1000,
  },
  {
    name: 'subscription: the engine ends it with an error, closed with 1011',
    route: subscribe('fails'),
    act: () => {},
    check: (ws) => ws.frames.length === 1 && ws.frames[0].is_error === true,
    code: 1011,
  },
  {
    name: 'a client that does not answer pings is closed',
    route: subscribe('silent'),
    opts: { autoPong: false },
    act: () => {},
    // Cut off without a closing handshake: the peer is not listening.
    code: 1006,
    within: (idle + 3) * 1000,
  },
];

async function main() {
  for (const c of cases) {
    const ws = await open(c.route, c.opts);
    c.act(ws);
    const code = await withTimeout(ws.closed, c.name, c.within || 10000);
    if (code !== c.code) fail(c.name, { code, frames: ws.frames });
    if (c.frames && !same(ws.frames, c.frames)) fail(c.name, { frames: ws.frames });
    if (c.check && !c.check(ws)) fail(c.name, { frames: ws.frames });
    console.log(`ok ${c.name}`);
  }

  // The stop: every route open at that moment closes with 1001.
  const open3 = await Promise.all([open(subscribe('stop')), open('/send/stream'), open('/queue/stream')]);
  // Tells the test program to close the server.
  await post('/send/event', { Channel: 'stop-now', ClientID: 'w', BodyString: 'x' });
  const codes = await withTimeout(Promise.all(open3.map((ws) => ws.closed)), 'stop');
  if (!same(codes, [1001, 1001, 1001])) fail('stop closes with 1001', codes);
  console.log('ok stop closes with 1001');
}

main().then(() => process.exit(0), (e) => fail('ws close', e));
