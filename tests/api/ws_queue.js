// Node's `ws` client on "/queue/stream" over the real pattern service: two
// messages sent over REST; one is received and acknowledged, the other is
// rejected back, received again by a reader that goes away without settling
// it, and comes back to the next reader, which acknowledges it after a wrong
// sequence was refused; a last reader finds the queue empty.
//
//   node ws_queue.js <rest port>
//
// Prints one "ok <check>" line per passed check; exits 1 on the first failure.
'use strict';

const path = require('path');
const http = require('http');
const WebSocket = require(path.join(__dirname, '..', 'node', 'node_modules', 'ws'));

const [port] = process.argv.slice(2);
const queue = 'ws.q';

function fail(what, detail) {
  console.log(`fail ${what}: ${detail && detail.stack ? detail.stack : JSON.stringify(detail)}`);
  process.exit(1);
}
function check(cond, what, detail) {
  if (!cond) fail(what, detail);
  console.log(`ok ${what}`);
}
function withTimeout(p, what, ms = 20000) {
  return Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`timeout: ${what}`)), ms))]);
}

function post(route, body) {
  return withTimeout(new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request({
      host: '127.0.0.1', port, path: route, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.end(data);
  }), `post ${route}`);
}

// An open queue stream: its frames, a wait for the n-th, and its close.
function openStream(name) {
  return withTimeout(new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/queue/stream`);
    const frames = [];
    const waiters = [];
    ws.on('message', (data) => {
      frames.push(JSON.parse(data.toString()));
      while (waiters.length && waiters[0].n <= frames.length) waiters.shift().resolve();
    });
    ws.frames = frames;
    ws.waitFrames = (n) => withTimeout(new Promise((res) => {
      if (frames.length >= n) return res();
      waiters.push({ n, resolve: res });
    }), `${n} frames on ${name}`);
    ws.closed = new Promise((res) => ws.on('close', res));
    ws.request = (r) => ws.send(JSON.stringify({ ClientID: 'wsq', Channel: queue, ...r }));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  }), `open ${name}`);
}

const body = (f) => Buffer.from((f.Message && f.Message.Body) || '', 'base64').toString();
const seq = (f) => Number(f.Message.Attributes.Sequence);
const count = (f) => Number(f.Message.Attributes.ReceiveCount || 0);

// Opens a stream and receives one message.
async function receive(name, visibility, wait) {
  const ws = await openStream(name);
  ws.request({ RequestID: `${name}-get`, StreamRequestTypeData: 1, VisibilitySeconds: visibility, WaitTimeSeconds: wait });
  await ws.waitFrames(1);
  return ws;
}

async function main() {
  for (const b of ['m1', 'm2']) {
    const r = await post('/queue/send', { ClientID: 'wsq', Channel: queue, BodyString: b });
    check(r.is_error === false && !r.data.IsError, `sent ${b}`, r);
  }

  // Acknowledged: the stream is settled and the server closes it.
  const a = await receive('a', 10, 5);
  check(body(a.frames[0]) === 'm1' && a.frames[0].RequestID === 'a-get' && !a.frames[0].IsError, 'a got m1', a.frames);
  a.request({ RequestID: 'a-ack', StreamRequestTypeData: 2, RefSequence: seq(a.frames[0]) });
  await withTimeout(a.closed, 'a closed by the server');
  check(a.frames.length === 2 && a.frames[1].RequestID === 'a-ack' && !a.frames[1].IsError && !a.frames[1].Message,
    'ack answered, then the server closed', a.frames);

  // Rejected: back on the queue.
  const b = await receive('b', 10, 5);
  check(body(b.frames[0]) === 'm2', 'b got m2', b.frames);
  b.request({ RequestID: 'b-reject', StreamRequestTypeData: 3, RefSequence: seq(b.frames[0]) });
  await withTimeout(b.closed, 'b closed by the server');
  check(b.frames.length === 2 && b.frames[1].RequestID === 'b-reject' && !b.frames[1].IsError,
    'reject answered, then the server closed', b.frames);

  // A reader that goes away while it holds the message.
  const c = await receive('c', 3, 5);
  check(body(c.frames[0]) === 'm2' && count(c.frames[0]) > count(b.frames[0]), 'c got m2 again', c.frames);
  c.close();
  await withTimeout(c.closed, 'c closed');

  // The next reader gets it; a wrong sequence is refused and the stream
  // stays open for the right one.
  const t0 = Date.now();
  const d = await receive('d', 10, 15);
  check(body(d.frames[0]) === 'm2' && count(d.frames[0]) > count(c.frames[0]),
    `message not settled came back to the next reader after ${Date.now() - t0} ms`, d.frames);
  d.request({ RequestID: 'd-bad', StreamRequestTypeData: 2, RefSequence: seq(d.frames[0]) + 1000 });
  await d.waitFrames(2);
  check(d.frames[1].RequestID === 'd-bad' && d.frames[1].IsError === true && d.frames[1].Error.startsWith('Error 125:'),
    'wrong sequence refused, stream open', d.frames);
  d.request({ RequestID: 'd-ack', StreamRequestTypeData: 2, RefSequence: seq(d.frames[0]) });
  await withTimeout(d.closed, 'd closed by the server');
  check(d.frames.length === 3 && d.frames[2].RequestID === 'd-ack' && !d.frames[2].IsError, 'd acknowledged', d.frames);

  // Nothing left: the wait runs out.
  const e = await receive('e', 10, 1);
  await withTimeout(e.closed, 'e closed by the server');
  check(e.frames.length === 1 && e.frames[0].IsError === true && e.frames[0].Error.startsWith('Error 138:'),
    'queue empty at the end', e.frames);
}

main().then(() => process.exit(0), (e) => fail('ws queue', e));
