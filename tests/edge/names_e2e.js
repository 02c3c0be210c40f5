// Names and sizes at the client API edge of a real torvan process, over
// gRPC (@grpc/grpc-js), REST (http) and WebSocket (ws):
// - a 70,000-byte name in each field of each pattern gets the length error
//   and harms nobody: right after, every pattern works;
// - an event larger than a subscriber can take is refused on every interface;
// - a subscriber that stops reading loses plain events, and the drops show
//   in the JSON log and in the metrics.
//
//   node names_e2e.js <torvan binary> <proto file> <work dir>
//
// Prints one "ok <check>" line per passed check and exits 1 on the first
// failure. Every port is picked free.
'use strict';

const path = require('path');
const fs = require('fs');
const { spawn } = require('child_process');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));
const WebSocket = require(path.join(modules, 'ws'));
const { onFail, fail, check, sleep, freePort, httpGet, httpPostJSON } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [binary, protoPath, workDir] = process.argv.slice(2);
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);
let child = null;
let stderr = '';
onFail(() => { if (child) child.kill('SIGKILL'); });

const withTimeout = (p, what, ms = 15000) =>
  Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(`timeout: ${what}`)), ms))]);

let grpcClient, restPort;

function unary(method, req) {
  return new Promise((resolve) => grpcClient[method](req, new grpc.Metadata(),
    { deadline: new Date(Date.now() + 20000) }, (err, res) => resolve({ err, res })));
}

function post(route, body, ms) {
  return withTimeout(httpPostJSON(restPort, route, body), `post ${route}`, ms);
}

// A WebSocket route: resolves {ws, frames} once open, or {status, body} when
// the upgrade was refused.
function wsOpen(route) {
  return withTimeout(new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${restPort}${route}`, { maxPayload: 1 << 30 });
    const frames = [];
    ws.on('message', (d) => frames.push(String(d)));
    ws.on('open', () => resolve({ ws, frames }));
    ws.on('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    ws.on('error', reject);
  }), `open ${route.slice(0, 80)}`);
}

// One frame sent on a route; resolves with the first answer frame, or the
// close when the server closed instead.
async function wsOnce(route, frame) {
  const o = await wsOpen(route);
  if (!o.ws) return { text: o.body, status: o.status };
  const got = new Promise((resolve) => {
    o.ws.on('message', (d) => resolve({ text: String(d) }));
    o.ws.on('close', (code, reason) => resolve({ text: String(reason), code }));
  });
  o.ws.send(JSON.stringify(frame));
  const r = await withTimeout(got, `answer on ${route}`, 30000);
  o.ws.terminate();
  return r;
}

// A subscription: {open: true} when no error came within the wait (the
// stream stays open for the caller), else the error.
function grpcSubscribe(method, req, onData) {
  const call = grpcClient[method](req, new grpc.Metadata());
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve({ call, open: true }), 700);
    call.on('data', (d) => onData && onData(d));
    call.on('error', (e) => { clearTimeout(t); resolve({ call, open: false, err: e }); });
  });
}

// A WebSocket subscription refused (before or after the upgrade): the text
// the client was given.
async function wsSubscribeText(route) {
  const o = await wsOpen(route);
  if (!o.ws) return o.body;
  const text = await withTimeout(new Promise((resolve) => {
    o.ws.on('message', (d) => resolve(String(d)));
    o.ws.on('close', (code, reason) => resolve(`close ${code} ${reason}`));
    setTimeout(() => resolve('open'), 1500);
  }), 'ws subscription');
  o.ws.terminate();
  return text;
}

const LONG = 'c'.repeat(70000);
const LENGTH_ERROR = 'cannot be longer than';
const b64 = (s) => Buffer.from(s).toString('base64');
const ev = (over) => ({ EventID: '', ClientID: 'u', Channel: 'names.ok', Body: b64('x'), ...over });
const req = (type, over) => ({ RequestID: '', RequestTypeData: type, ClientID: 'u', Channel: 'names.ok', Timeout: 1000,
  Body: b64('x'), ...over });
const qmsg = (over) => ({ MessageID: '', ClientID: 'u', Channel: 'names-ok', Body: b64('x'), ...over });
const sub = (type, over) => ({ SubscribeTypeData: type, ClientID: 'u', Channel: 'names.ok', Group: '',
  EventsStoreTypeData: type === 2 ? 1 : 0, ...over });
const query = (o) => Object.entries(o).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');

// Each case: what it sends, over which interface, and how its text is read.
function nameCases() {
  const cases = [];
  const unaryCase = (name, method, body, rest) => {
    cases.push([`grpc ${name}`, async () => {
      const r = await unary(method, body);
      return r.err ? r.err.details : JSON.stringify(r.res);
    }]);
    if (rest) cases.push([`rest ${name}`, async () => (await post(rest, body)).body]);
  };
  for (const [field, over] of [['channel', { Channel: LONG }], ['client id', { ClientID: LONG }],
    ['routed channel', { Channel: 'events:ok;' + LONG }]]) {
    unaryCase(`event ${field}`, 'SendEvent', ev({ ...over, Store: false }), '/send/event');
    unaryCase(`events store ${field}`, 'SendEvent', ev({ ...over, Store: true }), '/send/event');
    cases.push([`ws event ${field}`, async () => (await wsOnce('/send/stream', ev(over))).text]);
  }
  unaryCase('events store routed to a long stored channel', 'SendEvent',
    ev({ Channel: 'events_store:ok;events_store:' + 's'.repeat(300), Store: true }), '/send/event');
  for (const [kind, type] of [['command', 1], ['query', 2]])
    for (const [field, over] of [['channel', { Channel: LONG }], ['client id', { ClientID: LONG }]])
      unaryCase(`${kind} ${field}`, 'SendRequest', req(type, over), '/send/request');
  unaryCase('response client id', 'SendResponse',
    { ClientID: LONG, RequestID: 'r', ReplyChannel: '_INBOX.abcdefghijklmnopqrstuv.abcdefgh' }, '/send/response');
  for (const [field, over] of [['channel', { Channel: LONG }], ['client id', { ClientID: LONG }],
    ['dead-letter queue', { Policy: { MaxReceiveCount: 1, MaxReceiveQueue: LONG } }],
    ['routed channel', { Channel: 'queues:ok;' + LONG }]]) {
    unaryCase(`queue ${field}`, 'SendQueueMessage', qmsg(over), '/queue/send');
    unaryCase(`queue batch ${field}`, 'SendQueueMessagesBatch', { BatchID: 'b', Messages: [qmsg(), qmsg(over)] },
      '/queue/send_batch');
  }
  for (const [field, over] of [['channel', { Channel: LONG }], ['client id', { ClientID: LONG }]]) {
    unaryCase(`queue receive ${field}`, 'ReceiveQueueMessages',
      { RequestID: 'r', ClientID: 'u', Channel: 'names-ok', MaxNumberOfMessages: 1, WaitTimeSeconds: 1, ...over },
      '/queue/receive');
    unaryCase(`queue ack all ${field}`, 'AckAllQueueMessages',
      { RequestID: 'r', ClientID: 'u', Channel: 'names-ok', WaitTimeSeconds: 1, ...over }, '/queue/ack_all');
    cases.push([`ws queue stream ${field}`, async () => (await wsOnce('/queue/stream',
      { RequestID: 'r', ClientID: 'u', Channel: 'names-ok', StreamRequestTypeData: 1, VisibilitySeconds: 1,
        WaitTimeSeconds: 1, ...over })).text]);
  }
  const subTypes = [['events', 1, 'SubscribeToEvents', '/subscribe/events', 'events'],
    ['events store', 2, 'SubscribeToEvents', '/subscribe/events', 'events_store'],
    ['commands', 3, 'SubscribeToRequests', '/subscribe/requests', 'commands'],
    ['queries', 4, 'SubscribeToRequests', '/subscribe/requests', 'queries']];
  for (const [kind, type, method, route, wsType] of subTypes) {
    for (const [field, over, param] of [['channel', { Channel: LONG }, 'channel'],
      ['client id', { ClientID: LONG }, 'client_id'], ['group', { Group: LONG }, 'group']]) {
      cases.push([`grpc subscribe ${kind} ${field}`, async () => {
        const s = await grpcSubscribe(method, sub(type, over));
        if (s.open) s.call.cancel();
        return s.open ? 'open' : s.err.details;
      }]);
      // A query string that long is refused by the HTTP layer as well, so
      // the WebSocket routes get a name just past the engine's bound.
      const q = { subscribe_type: wsType, channel: 'names.ok', client_id: 'u', [param]: 'c'.repeat(1025) };
      if (type === 2) q.events_store_type_data = 1;
      cases.push([`ws subscribe ${kind} ${field}`, async () => wsSubscribeText(`${route}?${query(q)}`)]);
    }
  }
  return cases;
}

// Every pattern once, as a user would right after the refusals.
async function everyPatternWorks() {
  const got = [];
  const events = await grpcSubscribe('SubscribeToEvents', sub(1, { ClientID: 'after-sub' }), (d) => got.push(d));
  check(events.open, 'subscribed to events after the refusals', events.err);
  const stored = [];
  const store = await grpcSubscribe('SubscribeToEvents', sub(2, { ClientID: 'after-store' }), (d) => stored.push(d));
  check(store.open, 'subscribed to events store', store.err);
  const e = await unary('SendEvent', ev({ Store: false }));
  check(!e.err && e.res.Sent, 'event sent', e.err || e.res);
  const s = await unary('SendEvent', ev({ Store: true }));
  check(!s.err && s.res.Sent, 'events store event sent', s.err || s.res);
  for (let i = 0; i < 100 && (got.length < 1 || stored.length < 1); i++) await sleep(50);
  check(got.length === 1 && stored.length === 1, 'event and events store event delivered', [got.length, stored.length]);
  events.call.cancel();
  store.call.cancel();

  for (const [kind, type] of [['command', 1], ['query', 2]]) {
    const responder = await grpcSubscribe('SubscribeToRequests', sub(type === 1 ? 3 : 4, { ClientID: 'resp' }),
      async (r) => {
        await unary('SendResponse', { ClientID: 'resp', RequestID: r.RequestID, ReplyChannel: r.ReplyChannel,
          Executed: true, Body: b64('answer') });
      });
    check(responder.open, `${kind} responder subscribed`, responder.err);
    const r = await unary('SendRequest', req(type, { Timeout: 5000 }));
    check(!r.err && r.res.Executed, `${kind} answered`, r.err || r.res);
    responder.call.cancel();
  }
  const q = await unary('SendQueueMessage', qmsg({}));
  check(!q.err && !q.res.IsError, 'queue message sent', q.err || q.res);
  const rec = await unary('ReceiveQueueMessages', { RequestID: 'r', ClientID: 'u', Channel: 'names-ok',
    MaxNumberOfMessages: 1, WaitTimeSeconds: 2 });
  check(!rec.err && rec.res.Messages.length === 1, 'queue message received', rec.err || rec.res);
  const rest = await post('/send/event', ev({ Store: false }));
  check(rest.status === 200 && JSON.parse(rest.body).data.Sent === true, 'event sent over REST', rest);
}

async function oversizedEventsRefused() {
  // Over what a subscriber's internal subscription holds (64 MiB with the
  // envelope around the message), within what the transports read.
  const big = Buffer.alloc((64 << 20) - (8 << 10), 'b').toString('base64');
  const g = await unary('SendEvent', ev({ Body: big }));
  check(!!g.err && String(g.err.details).includes('invalid message size'), 'grpc oversized event refused',
    g.err ? g.err.details : g.res);
  // 87 MB of JSON to send, read and decode: over 15 s on a loaded 2-core
  // machine.
  const r = await post('/send/event', ev({ Body: big }), 60000);
  check(r.status === 400 && r.body.includes('invalid message size'), 'rest oversized event refused',
    { status: r.status, body: r.body.slice(0, 300) });
  const w = await wsOnce('/send/stream', ev({ Body: big }));
  check(w.text.includes('invalid message size'), 'ws oversized event refused', w);
}

async function slowSubscriberDropsAreTold(metricsPort) {
  // A subscriber that stops reading: its stream's window and queue fill,
  // then deliveries wait out their deadline and are dropped.
  const slow = await grpcSubscribe('SubscribeToEvents', sub(1, { ClientID: 'slow-sub', Channel: 'slow' }));
  check(slow.open, 'slow subscriber subscribed', slow.err);
  slow.call.pause();
  const body = b64('d'.repeat(256 << 10));
  for (let i = 0; i < 120; i++) {
    const r = await unary('SendEvent', ev({ Channel: 'slow', Body: body }));
    if (r.err || !r.res.Sent) fail('slow channel send', r.err || r.res);
  }
  let line = null;
  for (let i = 0; i < 200 && !line; i++) {
    line = stderr.split('\n').find((l) => l.includes('dropped due to slow consumer'));
    if (!line) await sleep(100);
  }
  let rec = null;
  try { rec = JSON.parse(line); } catch (e) { /* checked below */ }
  check(rec && rec.channel && rec.channel.endsWith('slow'), 'slow subscriber drop in the JSON log', line);
  let counted = false;
  let lines = [];
  for (let i = 0; i < 100 && !counted; i++) {
    const m = await httpGet(`http://127.0.0.1:${metricsPort}/metrics`);
    lines = m.body.split('\n').filter((l) => l.includes('slow'));
    counted = lines.some((l) => l.startsWith('torvan_errors_count{') && l.includes('channel="slow"') &&
      l.includes('side="receive"') && l.includes('client_id="slow-sub"'));
    if (!counted) await sleep(100);
  }
  check(counted, 'slow subscriber drops counted in the metrics', lines);
  slow.call.cancel();
}

// Starts torvan on ports picked free. A port can be taken by another program
// between the pick and torvan's bind; torvan then exits saying so, and is
// started again on fresh ports.
async function start() {
  for (let attempt = 1; ; attempt++) {
    const [g, r, m, a, mp] = [await freePort(), await freePort(), await freePort(), await freePort(), await freePort()];
    restPort = r;
    const dir = path.join(workDir, `edge-${attempt}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'config.yaml'), [
      'Api:', `  Port: ${a}`, `  MetricsPort: ${mp}`,
      'Broker:', `  MonitoringPort: ${m}`,
      'Connectors:', '  Grpc:', `    Port: "${g}"`, '    SubBuffSize: 2', '  Rest:', `    Port: "${r}"`, '',
    ].join('\n'));
    stderr = '';
    child = spawn(binary, [], { cwd: dir, env: { PATH: process.env.PATH } });
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.on('data', (d) => { stderr += d; });
    let gone = false;
    const exited = new Promise((res) => child.on('exit', (code) => { gone = true; res(code); }));
    grpcClient = new pkg.torvan.torvan(`127.0.0.1:${g}`, grpc.credentials.createInsecure(),
      { 'grpc.max_receive_message_length': -1, 'grpc.max_send_message_length': -1 });
    let up = false;
    for (let i = 0; i < 300 && !up && !gone; i++) {
      const p = await unary('Ping', {});
      up = !p.err && (await post('/send/event', ev({}))).status === 200;
      if (!up) await sleep(100);
    }
    if (up || !gone || attempt === 3 || !/address already in use/i.test(stderr)) return { up, exited, mp, r };
    grpcClient.close();
  }
}

async function main() {
  const { up, exited, mp, r } = await start();
  check(up, 'torvan started', stderr.slice(-3000));

  for (const [name, run] of nameCases()) {
    const text = await run();
    check(String(text).includes(LENGTH_ERROR), `${name}: length error`, String(text).slice(0, 400));
    check(!String(text).includes('store/'), `${name}: no store path`, String(text).slice(0, 400));
  }
  const ping = await httpGet(`http://127.0.0.1:${r}/ping`);
  check(ping.status === 200, 'ping still OK', ping);
  await everyPatternWorks();
  await oversizedEventsRefused();
  await slowSubscriberDropsAreTold(mp);

  grpcClient.close();
  child.kill('SIGTERM');
  const code = await Promise.race([exited, sleep(30000).then(() => 'timeout')]);
  check(code === 0, 'torvan stops cleanly', code);
}

main().then(() => process.exit(0), (e) => fail('names e2e', e));
