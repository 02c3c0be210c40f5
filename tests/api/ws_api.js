// Node's `ws` client against the REST server's WebSocket routes, with
// tokens signed by `jose`:
// refusals over plain HTTP before the upgrade, subscriptions fed by sends,
// the send stream's answers in order, the envelope frame when the client's
// side closes, and the origin rule.
//
//   node ws_api.js <port> <secret> <allowed origin>
//
// Prints one "ok <check>" line per passed check; exits 1 on the first failure.
'use strict';

const path = require('path');
const http = require('http');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const WebSocket = require(path.join(modules, 'ws'));
const jose = require(path.join(modules, 'jose'));
const { httpPostJSON } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [port, secret, allowedOrigin] = process.argv.slice(2);
const base = `ws://127.0.0.1:${port}`;
let token = '';

function fail(what, detail) {
  console.log(`fail ${what}: ${detail && detail.stack ? detail.stack : JSON.stringify(detail)}`);
  process.exit(1);
}
function check(cond, what, detail) {
  if (!cond) fail(what, detail);
  console.log(`ok ${what}`);
}
function withTimeout(p, what, ms = 10000) {
  return Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`timeout: ${what}`)), ms))]);
}

// Opens a socket; resolves with {ws} once open, or {status, body} when the
// server refused the upgrade.
function open(route, opts = {}) {
  return withTimeout(new Promise((resolve, reject) => {
    const headers = opts.noToken ? {} : { Authorization: 'Bearer ' + token };
    const ws = new WebSocket(base + route, { headers, origin: opts.origin });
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
    }), `${n} frames on ${route}`);
    ws.on('open', () => resolve({ ws }));
    ws.on('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    ws.on('error', reject);
  }), `open ${route}`);
}

function post(route, body) {
  return withTimeout(httpPostJSON(port, route, body, { Authorization: 'Bearer ' + token }), `post ${route}`);
}

function get(route) {
  return withTimeout(new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: route, headers: { Authorization: 'Bearer ' + token } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    }).on('error', reject);
  }), `get ${route}`);
}

async function main() {
  token = await new jose.SignJWT({ sub: 'ws-app' }).setProtectedHeader({ alg: 'HS256' })
    .sign(new TextEncoder().encode(secret));

  // Refusals before the upgrade.
  const refusals = [
    ['/subscribe/events?subscribe_type=commands&channel=c', 'Error 207: invalid subscribe type'],
    ['/subscribe/requests?subscribe_type=events&channel=c', 'Error 207: invalid subscribe type'],
    ['/subscribe/events?subscribe_type=events_store&channel=c&client_id=a%20b',
      "invalid clientID, must be alphanumeric and can contain '_' or '-'"],
    ['/subscribe/events?subscribe_type=events&channel=refused', 'Error 401: access denied'],
  ];
  for (const [route, text] of refusals) {
    const r = await open(route);
    check(r.status === 400 && JSON.parse(r.body).message === text && JSON.parse(r.body).is_error === true,
      `refused ${route}`, r);
  }
  const plain = await get('/subscribe/events?subscribe_type=events&channel=c');
  check(plain.status === 400 && JSON.parse(plain.body).message.startsWith('websocket: '), 'plain GET refused', plain);
  const noToken = await open('/send/stream', { noToken: true });
  check(noToken.status === 401, 'token required', noToken);
  const evil = await open('/send/stream', { origin: 'http://evil.example' });
  check(evil.status === 403, 'origin outside the list refused', evil);
  const good = await open('/send/stream', { origin: allowedOrigin });
  check(good.ws !== undefined, 'origin on the list accepted', good.status);
  good.ws.close();

  // A subscriber, then events sent over the send stream.
  const sub = await open('/subscribe/events?subscribe_type=events&channel=e1&client_id=sub1');
  check(sub.ws !== undefined, 'subscribed to events', sub);
  const send = await open('/send/stream');
  const events = [
    { EventID: 'e-1', Channel: 'e1', ClientID: 'w', Body: Buffer.from('one').toString('base64') },
    { EventID: 'e-2', Channel: '', ClientID: 'w' },
    { EventID: 'e-3', Channel: 'e1', ClientID: 'w', Body: Buffer.from('three').toString('base64') },
  ];
  for (const e of events) send.ws.send(JSON.stringify(e));
  await send.ws.waitFrames(3);
  const answers = send.ws.frames;
  check(answers[0].EventID === 'e-1' && answers[0].Sent === true &&
    JSON.stringify(answers[1]) === JSON.stringify({ Error: 'Error 102: invalid channel value, cannot be empty' }) &&
    answers[2].EventID === 'e-3', 'send stream answers in order', answers);
  await sub.ws.waitFrames(2);
  check(sub.ws.frames[0].EventID === 'e-1' && sub.ws.frames[1].EventID === 'e-3' &&
    Buffer.from(sub.ws.frames[1].Body, 'base64').toString() === 'three', 'subscriber got the events', sub.ws.frames);
  send.ws.close();

  // Stored events wait for the store together; the engine answers the last
  // first, and the client's side has ended before any answer: every one is
  // still answered, in the events' order.
  const held = await open('/send/stream');
  const ids = [...Array(8).keys()].map((i) => `h-${i}`);
  for (const id of ids) held.ws.send(JSON.stringify({ EventID: id, Channel: 'held', ClientID: 'w', Store: true }));
  held.ws._socket.end();
  await held.ws.waitFrames(ids.length);
  check(JSON.stringify(held.ws.frames.map((f) => f.EventID)) === JSON.stringify(ids) &&
    held.ws.frames.every((f) => f.Sent === true), 'stored sends answered in order', held.ws.frames);

  // The subscriber's side ends (half-close): one envelope frame, then the end.
  const ended = new Promise((res) => sub.ws.on('close', res));
  sub.ws._socket.end();
  await sub.ws.waitFrames(3);
  const last = sub.ws.frames[2];
  check(last.is_error === true && last.data === null && last.message.startsWith('reason ') &&
    last.message.endsWith(': Error 205: connection was closed by server'), 'envelope frame on close', last);
  await withTimeout(ended, 'subscriber closed');

  // Commands: a responder over WebSocket gets the request sent over REST.
  const responder = await open('/subscribe/requests?subscribe_type=commands&channel=c1&client_id=resp');
  check(responder.ws !== undefined, 'subscribed to commands', responder);
  const sent = await post('/send/request', { RequestID: 'r-1', RequestTypeData: 1, Channel: 'c1', ClientID: 'x',
    Timeout: 1000 });
  check(sent.status === 200, 'command sent', sent);
  await responder.ws.waitFrames(1);
  check(responder.ws.frames[0].RequestID === 'r-1' && responder.ws.frames[0].Channel === 'c1',
    'responder got the command', responder.ws.frames);
  const closed = new Promise((res) => responder.ws.on('close', res));
  responder.ws.close();
  await withTimeout(closed, 'responder closed');

  // The queue stream: answers in order, and after the engine's done signal
  // the response still coming is written before the server closes.
  const qs = await open('/queue/stream');
  check(qs.ws !== undefined, 'queue stream opened', qs);
  const qclosed = new Promise((res) => qs.ws.on('close', res));
  for (const id of ['q-1', 'last'])
    qs.ws.send(JSON.stringify({ RequestID: id, ClientID: 'qc', Channel: 'q1', StreamRequestTypeData: 1 }));
  await withTimeout(qclosed, 'queue stream closed by the server');
  check(JSON.stringify(qs.ws.frames.map((f) => f.RequestID)) === JSON.stringify(['q-1', 'last', 'after-done']),
    'queue stream drained after done', qs.ws.frames);
}

main().then(() => process.exit(0), (e) => fail('ws api', e));
