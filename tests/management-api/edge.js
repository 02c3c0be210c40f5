// The management API's edge against real torvan processes: nesting in every
// body it takes, the rights of every dashboard action under a rules file,
// the routes open with authentication on, Host and Origin pairs with it off
// (DNS rebinding), URLs masked in /config and the log, idle feeds closed and
// 413 answers.
//
//   node edge.js <torvan binary> <proto file> <work dir>
//
// Prints one "ok <check>" line per passed check and exits 1 on the first
// failure. Every port is picked free.
'use strict';

const path = require('path');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const crypto = require('crypto');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const jose = require(path.join(modules, 'jose'));
const { fail, check, sleep, freePort } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [binary, protoPath, workDir] = process.argv.slice(2);
const { Torvan, unary, eventually, openWs, children } =
  require(path.join(__dirname, '..', 'node', 'torvan.js'))(binary, protoPath, workDir);

const errorText = (r) => { try { return JSON.parse(r.body).error_string; } catch (e) { return r.body; } };
const kDenied = 'Error 412: access denied to resource';
const kDeep = 'json nested too deeply: more than 64 levels';

// One HTTP exchange with any headers (Host included) and a raw body.
function request(port, method, route, body, headers = {}) {
  return new Promise((resolve) => {
    const h = { ...headers };
    if (body !== undefined && !('Content-Length' in h)) h['Content-Length'] = Buffer.byteLength(body);
    if (body !== undefined) h['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, path: route, method, headers: h }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', (e) => resolve({ status: 0, body: String(e) }));
    if (body !== undefined) req.write(body);
    req.end();
  });
}
const act = (t, type, data, headers) => request(t.api, 'POST', '/api/request', JSON.stringify({ type, data }), headers);

const arrays = (n) => '['.repeat(n) + '1' + ']'.repeat(n);
const objects = (n) => '{"k":'.repeat(n) + '1' + '}'.repeat(n);

// A WebSocket that never reads, never answers a ping: resolves the ms it
// stayed open after the upgrade (or -1 when the upgrade failed).
function silentWs(port, route) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let upgraded = 0;
    let head = '';
    s.on('connect', () => s.write(`GET ${route} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n' +
      `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n\r\n`));
    s.on('data', (d) => {
      if (upgraded) return;  // frames (pings, views) are left unanswered
      head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) {
        if (!head.startsWith('HTTP/1.1 101')) { s.destroy(); resolve(-1); }
        upgraded = Date.now();
      }
    });
    s.on('close', () => resolve(upgraded ? Date.now() - upgraded : -1));
    s.on('error', () => {});
  });
}

async function nesting(a) {
  const types = ['create_channel', 'delete_channel', 'get_charts_array', 'send_queue_message', 'purge_queue_channel',
    'send_pubsub_message', 'receive_queue_messages', 'send_cqrs_message_request', 'send_cqrs_message_response'];
  for (const n of [600, 10000, 100000]) {
    for (const deep of [arrays(n), objects(n)]) {
      let bad = [];
      for (const type of types) {
        const r = await request(a.api, 'POST', '/api/request',
          `{"type":"${type}","data":{"channel":"nest-q","body":${deep},"count":1,"timeout":1}}`);
        if (r.status !== 200 || errorText(r) !== kDeep) bad.push([type, r.status, errorText(r).slice(0, 200)]);
      }
      const whole = await request(a.api, 'POST', '/api/request', deep);
      if (errorText(whole) !== kDeep) bad.push(['whole body', whole.status, errorText(whole).slice(0, 200)]);
      check(bad.length === 0, `nesting: ${n} levels (${deep[0] === '[' ? 'arrays' : 'objects'}) refused in every ` +
        'action body', bad);
    }
  }
  // The queue stream's messages: the deep one is refused in the log, the
  // feed and the process live on.
  const qs = await openWs(`ws://127.0.0.1:${a.api}/api/stream_queue_messages`);
  check(qs.ws, 'nesting: queue stream upgraded', qs);
  qs.ws.send(`{"requestType":"stream_queue_messages","channel":${arrays(100000)}}`);
  check(await eventually(async () => a.err.includes('error parsing request: error unmarshalling request: ' + kDeep)),
    'nesting: a 100000-level queue-stream message is refused', a.err.slice(-1500));
  qs.ws.close();
  // A deep body sent by any client reaches the dashboard as text.
  const deepBody = objects(100000);
  const sent = await unary(a.client, 'SendQueueMessage', { ClientID: 'deep', Channel: 'nest-deep',
    Body: Buffer.from(deepBody) });
  check(!sent.err && !sent.res.IsError, 'nesting: grpc-js queues a 100000-level body', sent.err || sent.res.Error);
  const peek = await act(a, 'receive_queue_messages', { channel: 'nest-deep', isPeek: true, count: 1 });
  const list = JSON.parse(peek.body).data;
  check(list && list.length === 1 && list[0].body === deepBody, 'nesting: the dashboard shows that body as text',
    peek.body.slice(0, 300));
  const health = await request(a.api, 'GET', '/health');
  const fine = await act(a, 'send_queue_message', { channel: 'nest-q', body: JSON.parse(objects(62)) });
  check(health.status === 200 && !JSON.parse(fine.body).error, 'nesting: the process is alive and serving after, ' +
    'a 64-level body still taken', [health, fine.body.slice(0, 300)]);
}

async function rebinding(a) {
  const p = a.api;
  const pairs = [
    // [Host, Origin or null, expected error ('' = taken)]
    [`evil.example:${p}`, `http://evil.example:${p}`, 'host not allowed'],
    ['evil.example', null, 'host not allowed'],
    [`127.0.0.1.evil.example:${p}`, `http://127.0.0.1.evil.example:${p}`, 'host not allowed'],
    [`dash.example.evil:${p}`, null, 'host not allowed'],
    [`127.0.0.1:${p}`, 'http://evil.example', 'origin not allowed'],
    [`localhost:${p}`, `http://evil.example:${p}`, 'origin not allowed'],
    [`127.0.0.1:${p}`, `http://127.0.0.1:${p}`, ''],
    [`localhost:${p}`, null, ''],
    [`127.0.0.2:${p}`, null, ''],
    [`[::1]:${p}`, null, ''],
    [`${os.hostname()}:${p}`, `http://${os.hostname()}:${p}`, ''],
    ['dash.example:8443', 'http://dash.example:8443', ''],  // a host of the CORS list
  ];
  const bad = [];
  for (const [host, origin, want] of pairs) {
    const headers = { Host: host };
    if (origin) headers.Origin = origin;
    const r = await request(p, 'POST', '/api/request', '{}', headers);
    const got = errorText(r);
    if (got !== (want || 'unknown action type: ')) bad.push({ host, origin, got });
  }
  check(bad.length === 0, 'rebinding: Host and Origin pairs of POST /api/request', bad);
  let r = await openWs(`ws://127.0.0.1:${p}/api/connection`, { headers: { Host: `evil.example:${p}` },
    origin: `http://evil.example:${p}` });
  check(r.refused === 200 && errorText(r) === 'host not allowed', 'rebinding: the view feed refuses a foreign Host', r);
  r = await openWs(`ws://127.0.0.1:${p}/api/monitor?channel=x&kind=events`, { headers: { Host: 'evil.example' } });
  check(r.refused === 200 && errorText(r) === 'host not allowed', 'rebinding: the monitor refuses a foreign Host', r);
  r = await request(p, 'GET', '/api/snapshot', undefined, { Host: 'evil.example' });
  check(r.status === 200 && errorText(r) !== 'host not allowed', 'rebinding: views that act on nothing stay as before',
    r.body.slice(0, 200));
}

async function idleAnd413(a) {
  // Rest.IdleTimeout is 4 s: a ping after 2 s, closed at 4 s without a pong.
  const [view, sub] = await Promise.all([silentWs(a.api, '/api/connection'),
    silentWs(a.api, '/api/subscribe/pubsub?subscribe_type=events&channel=idle-ev')]);
  check(view >= 3000 && view < 9000 && sub >= 3000 && sub < 9000,
    `idle: silent feeds closed after ${view} and ${sub} ms`, { view, sub });
  const live = await openWs(`ws://127.0.0.1:${a.api}/api/connection`);
  let closed = false;
  live.ws.on('close', () => { closed = true; });
  await sleep(9000);
  check(live.ws && !closed, 'idle: a feed whose client answers the pings stays open', '');
  live.ws.close();

  for (const route of ['/api/request', '/dashboard', '/nothing']) {
    const r = await request(a.api, 'POST', route, '', { 'Content-Length': '200000000' });
    check(r.status === 413 && r.body === 'code=413, message=Request Entity Too Large',
      `413: a ${route} body over the limit is answered 413`, r);
  }
}

async function masking(a, routingUrl, shownUrl) {
  const cfg = await request(a.api, 'GET', '/config');
  const routing = JSON.parse(cfg.body).Routing;
  check(routing.Url === shownUrl && !cfg.body.includes('tpass') && !cfg.body.includes('tsecret'),
    '/config masks the user part and the query secrets of a URL', routing);
  // A routing table that cannot be fetched is logged with its URL, masked.
  const deadPort = await freePort();
  const f = await Torvan.make('f', ['Routing:', '  Enable: true',
    `  Url: "${routingUrl.replace(/127\.0\.0\.1:\d+/, '127.0.0.1:' + deadPort)}"`]);
  const logged = await eventually(async () => f.err.includes('error on routing service: '));
  await f.stop();
  check(logged && f.err.includes(`GET http://tuser:xxxxx@127.0.0.1:${deadPort}/routes?token=xxxxx&x=1&Key=xxxxx: `) &&
    !f.err.includes('tpass') && !f.err.includes('tsecret') && !a.err.includes('tpass') && !a.err.includes('tsecret'),
  'the log masks the user part and the query secrets of a URL', f.err.slice(-1500));
}

async function rights() {
  const secret = 'edge-' + crypto.randomBytes(12).toString('hex');
  const rules = [
    { Queues: true, ClientID: '^owner$', Channel: '^q-own$', Read: true, Write: true },
    { Events: true, ClientID: '^owner$', Channel: '^e-own$', Read: true, Write: true },
    { Queues: true, ClientID: '^reader$', Channel: '^q-own$', Read: true },
  ];
  fs.mkdirSync(path.join(workDir, 'c'), { recursive: true });
  const rulesFile = path.join(workDir, 'c', 'rules.json');
  fs.writeFileSync(rulesFile, JSON.stringify(rules));
  const c = await Torvan.make('c', ['Log:', '  Level: 2', 'Authentication:', '  Enable: true', '  JwtConfig:',
    `    Key: "${secret}"`, '    SignatureType: HS256', 'Authorization:', '  Enable: true', `  FilePath: "${rulesFile}"`]);
  await c.ready();
  const tok = {};
  for (const sub of ['owner', 'reader', 'stranger'])
    tok[sub] = await new jose.SignJWT({ sub }).setProtectedHeader({ alg: 'HS256' }).setExpirationTime('10m')
      .sign(new TextEncoder().encode(secret));
  const bearer = (who) => ({ Authorization: 'Bearer ' + tok[who] });

  // The routes open with authentication on, and the ones that need the token.
  const open = ['/health', '/ready', '/metrics', '/', '/dashboard/', '/_nuxt/app.js'];
  const closed = ['/billing', '/config', '/api/config', '/v1/stats/queues', '/v1/stats/events_stores',
    '/v1/stats/channels', '/v1/stats/clients', '/api/snapshot', '/api/last-diff', '/api/cluster-snapshot'];
  let bad = [];
  for (const route of open) {
    const r = await request(c.api, 'GET', route);
    if (r.status !== 200 || r.body.includes('invalid authentication header')) bad.push([route, r.status]);
  }
  check(bad.length === 0, 'auth on: /health, /ready, /metrics and the dashboard files are open', bad);
  bad = [];
  for (const route of closed) {
    const without = await request(c.api, 'GET', route);
    const withToken = await request(c.api, 'GET', route, undefined, bearer('stranger'));
    if (without.status !== 200 || errorText(without) !== 'invalid authentication header' ||
      withToken.status !== 200 || withToken.body.includes('invalid authentication header'))
      bad.push([route, without.status, errorText(without), withToken.body.slice(0, 120)]);
  }
  check(bad.length === 0, 'auth on: every other route needs the token', bad);

  // Four messages of the owner's queue.
  const c2 = c.client;
  for (let i = 0; i < 4; i++) {
    const r = await unary(c2, 'SendQueueMessage', { ClientID: 'owner', Channel: 'q-own', Body: Buffer.from('m' + i) },
      tok.owner);
    check(!r.err && !r.res.IsError, `rights: owner queued message ${i + 1}`, r.err || r.res);
  }
  const waiting = async () => {
    const r = await unary(c2, 'ReceiveQueueMessages', { ClientID: 'owner', Channel: 'q-own', MaxNumberOfMessages: 10,
      WaitTimeSeconds: 1, IsPeak: true }, tok.owner);
    return r.err ? -1 : r.res.Messages.length;
  };
  check(await waiting() === 4, 'rights: four messages wait', '');

  // [token, action, data, allowed]
  const table = [
    ['stranger', 'delete_channel', { type: 'queues', channel: 'q-own' }, false],
    ['reader', 'delete_channel', { type: 'queues', channel: 'q-own' }, false],
    ['stranger', 'create_channel', { type: 'queues', name: 'q-own' }, false],
    ['reader', 'create_channel', { type: 'queues', name: 'q-own' }, false],
    ['owner', 'create_channel', { type: 'events', name: 'e-own' }, true],
    ['owner', 'create_channel', { type: 'queues', name: 'q-other' }, false],
    ['owner', 'create_channel', { type: 'nothing', name: 'q-own' }, false],
    ['stranger', 'get_charts_array', { channel: 'queues/q-own', time_range: '1h' }, false],
    ['reader', 'get_charts_array', { channel: 'queues/q-own', time_range: '1h' }, true],
    ['reader', 'get_charts_array', { client: 'queues/q-own/owner', time_range: '1h' }, true],
    // a client key whose parts may split as channel "q-own/x" too
    ['reader', 'get_charts_array', { client: 'queues/q-own/x/owner', time_range: '1h' }, false],
    ['reader', 'get_charts_array', { channel: 'events/e-own', time_range: '1h' }, false],
    ['reader', 'get_charts_array', { channel: 'q-own', time_range: '1h' }, false],
    ['stranger', 'send_queue_message', { channel: 'q-own', body: 'x' }, false],
    ['reader', 'send_queue_message', { channel: 'q-own', body: 'x' }, false],
    ['stranger', 'purge_queue_channel', { channel: 'q-own' }, false],
    ['stranger', 'receive_queue_messages', { channel: 'q-own', isPeek: true, count: 10 }, false],
    ['reader', 'receive_queue_messages', { channel: 'q-own', isPeek: true, count: 10 }, true],
    ['stranger', 'send_pubsub_message', { channel: 'e-own', body: 'x', isEvents: true }, false],
    ['owner', 'send_pubsub_message', { channel: 'e-own', body: 'x', isEvents: true }, true],
    ['owner', 'send_cqrs_message_request', { channel: 'e-own', body: 'x', isCommands: true, timeout: 1 }, false],
    ['stranger', 'send_cqrs_message_response', { replyChannel: 'e-own', body: 'x', executed: true }, false],
  ];
  bad = [];
  for (const [who, type, data, allowed] of table) {
    const r = await act(c, type, data, bearer(who));
    const e = JSON.parse(r.body);
    if (allowed ? e.error : e.error_string !== kDenied) bad.push([who, type, data, e.error_string]);
  }
  check(bad.length === 0, `rights: ${table.length} dashboard actions allowed and refused by the rules`, bad);
  await sleep(6000);  // a delete that got through would have run at the next tick
  check(await waiting() === 4, 'rights: the queue and its four messages are intact after the refused deletes', '');
  for (const who of ['stranger', 'reader'])
    check(c.err.includes(`delete channel request from client id: ${who},`) &&
      c.err.includes(`delete channel request from client id: ${who} refused: ${kDenied}`),
    `rights: the log names ${who} as the client of its refused delete`, c.err.slice(-2000));
  const del = JSON.parse((await act(c, 'delete_channel', { type: 'queues', channel: 'q-own' }, bearer('owner'))).body);
  check(!del.error && c.err.includes('delete channel request from client id: owner,'),
    "rights: the owner's delete is carried out and logged with its client id", del);
  const cs = await c.stop();
  check(cs.code === 0, 'authenticated process stops cleanly', cs);
}

async function main() {
  // The routing table's web service, reached through a URL with a user part
  // and query secrets.
  const table = http.createServer((req, res) => { res.setHeader('Content-Type', 'application/json'); res.end('[]'); });
  const rport = await freePort();
  await new Promise((r) => table.listen(rport, '127.0.0.1', r));
  const routingUrl = `http://tuser:tpass@127.0.0.1:${rport}/routes?token=tsecret&x=1&Key=tsecret`;
  const shownUrl = `http://tuser:xxxxx@127.0.0.1:${rport}/routes?token=xxxxx&x=1&Key=xxxxx`;
  // make() ends its lines with Connectors.Rest's port: the first extra lines
  // go on in that section.
  const b = await Torvan.make('a', ['    IdleTimeout: 4', '    Cors:', '      AllowOrigins: ["http://dash.example:8443"]',
    'Log:', '  Level: 2', 'Routing:', '  Enable: true', `  Url: "${routingUrl}"`]);
  await b.ready();

  await nesting(b);
  await rebinding(b);
  await idleAnd413(b);
  await masking(b, routingUrl, shownUrl);
  const st = await b.stop();
  check(st.code === 0, 'the process stops cleanly', st);
  table.close();
  await rights();
}

main().then(() => process.exit(0)).catch((e) => fail('unexpected', e));
