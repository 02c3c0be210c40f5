// Many REST callers that wait at once: WebSocket event subscribers, commands
// sent to a responder that never answers, and long queue pulls.
//
//   node rest_waiters.js <port> <count> <wait seconds>
//
// `count` of each kind. Prints "ready" once every subscriber is confirmed and
// every queue holds one message (the caller takes its baseline then), then
// starts the commands and the pulls (each pull takes its queue's message and
// waits for a second one) and prints "waiting" once they are on the wire
// (the caller looks at the server while they wait); one "ok <check>" line
// per passed check; exits 1 on the first failure.
'use strict';

const path = require('path');
const http = require('http');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const WebSocket = require(path.join(modules, 'ws'));
const { check, fail, sleep } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [port, countArg, waitArg] = process.argv.slice(2);
const n = Number(countArg);
const wait = Number(waitArg);

function open(route) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${route}`);
    ws.got = [];
    ws.on('message', (d) => ws.got.push(JSON.parse(d.toString())));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

// One connection per request, so none queues behind another in the client.
const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
function post(route, body) {
  return new Promise((resolve) => {
    const data = JSON.stringify(body);
    const t0 = Date.now();
    const req = http.request({
      host: '127.0.0.1', port, path: route, method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let doc = {};
        try { doc = JSON.parse(text); } catch (e) { /* reported below */ }
        resolve({ status: res.statusCode, body: text, doc, ms: Date.now() - t0 });
      });
    });
    req.on('error', (e) => resolve({ status: 0, body: String(e), doc: {}, ms: Date.now() - t0 }));
    req.end(data);
  });
}

const sendEvent = (metadata) =>
  post('/send/event', { ClientID: 'waiters', Channel: 'waiters', Metadata: metadata, BodyString: 'x' });

(async () => {
  const subs = await Promise.all(Array.from({ length: n }, (_, i) =>
    open(`/subscribe/events?subscribe_type=events&channel=waiters&client_id=w${i}`)));
  const responder = await open('/subscribe/requests?subscribe_type=commands&channel=waiters.silent&client_id=silent');
  // Probes until every subscription is in place on the server.
  let ready = false;
  for (let i = 0; i < 400 && !ready; i++) {
    await sendEvent('probe');
    await sleep(25);
    ready = subs.every((s) => s.got.length > 0);
  }
  check(ready, `${n} subscribers confirmed`);
  const sent = await Promise.all(Array.from({ length: n }, (_, i) =>
    post('/queue/send', { ClientID: 'waiters', Channel: `waiters.q${i}`, BodyString: 'm' })));
  check(sent.every((r) => r.status === 200 && !r.doc.is_error), `${n} queues filled`, sent.find((r) => r.status !== 200));
  console.log('ready');
  await sleep(500);

  const commands = Array.from({ length: n }, (_, i) => post('/send/request', {
    RequestID: `c${i}`, RequestTypeData: 1, Channel: 'waiters.silent', ClientID: 'asker', BodyString: 'do', Timeout: wait * 1000 }));
  const pulls = Array.from({ length: n }, (_, i) => post('/queue/receive', {
    ClientID: `p${i}`, Channel: `waiters.q${i}`, MaxNumberOfMessages: 2, WaitTimeSeconds: wait }));
  // Every request is written once its socket connects; a moment more for the
  // server to read them.
  await sleep(500);
  console.log('waiting');

  const asked = await Promise.all(commands);
  const notTimedOut = asked.filter((a) => !a.doc.is_error || !/timeout/i.test(a.doc.message || ''));
  check(notTimedOut.length === 0, `${n} commands timed out`, { count: notTimedOut.length, first: notTimedOut[0] });
  const early = asked.filter((a) => a.ms < (wait - 0.5) * 1000);
  check(early.length === 0, `${n} commands waited ${wait} s`, early[0]);
  check(responder.got.length === n, `the responder got ${n} commands`, responder.got.length);

  const pulled = await Promise.all(pulls);
  const bad = pulled.filter((a) => a.status !== 200 || a.doc.is_error || !a.doc.data || a.doc.data.MessagesReceived !== 1);
  check(bad.length === 0, `${n} pulls took their message`, { count: bad.length, first: bad[0] });
  const short = pulled.filter((a) => a.ms < (wait - 0.5) * 1000);
  check(short.length === 0, `${n} pulls waited ${wait} s`, short[0]);

  for (const s of subs) s.got.length = 0;
  const last = await sendEvent('last');
  check(last.status === 200, 'last event sent', last);
  let all = false;
  for (let i = 0; i < 400 && !all; i++) {
    await sleep(25);
    all = subs.every((s) => s.got.some((e) => e.Metadata === 'last'));
  }
  check(all, `${n} subscribers got the last event`);
  for (const s of [...subs, responder]) s.close();
  process.exit(0);
})().catch((e) => fail('run', e));
