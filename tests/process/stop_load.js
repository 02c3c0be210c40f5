// SIGTERM to a real torvan under load: a 30 s long poll holding a queue
// message, a command that no one answers, 100 event streams, a REST long poll
// and a WebSocket subscription. The process exits with status 0 within 10 s;
// gRPC callers get code 14 (a long poll may answer with nothing instead),
// the WebSocket client 1001; after a restart the
// message the long poll held is back in its queue.
//
//   node stop_load.js <torvan binary> <proto file> <work dir>
//
// Prints one "ok <check>" line per passed check; exits 1 on the first failure.
'use strict';

const path = require('path');
const fs = require('fs');
const http = require('http');
const { spawn } = require('child_process');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));
const WebSocket = require(path.join(modules, 'ws'));
const { onFail, fail, check, sleep, freePort } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [binary, protoPath, dir] = process.argv.slice(2);
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);
let child = null;
onFail(() => { if (child) child.kill('SIGKILL'); });

function start(ports) {
  const p = spawn(binary, [], { cwd: dir, env: { PATH: process.env.PATH } });
  child = p;
  p.err = '';
  p.stderr.on('data', (d) => { p.err += d; });
  p.stdout.on('data', () => {});
  p.exited = new Promise((r) => p.on('exit', (code, sig) => r(sig ? sig : code)));
  p.client = new pkg.torvan.torvan(`127.0.0.1:${ports.grpc}`, grpc.credentials.createInsecure());
  return p;
}
function unary(client, method, req, seconds = 10) {
  return new Promise((resolve) => client[method](req, new grpc.Metadata(),
    { deadline: new Date(Date.now() + seconds * 1000) }, (err, res) => resolve({ err, res, at: Date.now() })));
}
async function ready(p) {
  for (let i = 0; i < 300; i++) {
    const r = await unary(p.client, 'Ping', {});
    if (!r.err) return;
    await sleep(100);
  }
  fail('torvan start', p.err.slice(-3000));
}
function postPoll(port, body) {
  return new Promise((resolve) => {
    const data = JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, path: '/queue/receive', method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, at: Date.now() }));
    });
    req.on('error', (e) => resolve({ status: 0, error: String(e), at: Date.now() }));
    req.end(data);
  });
}

async function main() {
  const ports = { grpc: await freePort(), rest: await freePort(), mon: await freePort(), api: await freePort(),
    metrics: await freePort() };
  fs.writeFileSync(path.join(dir, 'config.yaml'),
    `Api:\n  Port: ${ports.api}\n  MetricsPort: ${ports.metrics}\nBroker:\n  MonitoringPort: ${ports.mon}\nConnectors:\n  Grpc:\n    Port: "${ports.grpc}"\n` +
    `  Rest:\n    Port: "${ports.rest}"\n`);

  let p = start(ports);
  await ready(p);
  const sent = await unary(p.client, 'SendQueueMessage',
    { MessageID: 'held', Channel: 'stopq', ClientID: 'sender', Body: Buffer.from('held') });
  check(!sent.err && !sent.res.IsError, 'queue message sent', sent.err || sent.res);

  // 100 event streams, each noting how it ended.
  const streams = [];
  for (let i = 0; i < 100; i++) {
    const call = p.client.SubscribeToEvents({ SubscribeTypeData: 1, Channel: 'load', ClientID: `sub-${i}` });
    call.ended = new Promise((r) => call.on('status', (s) => r(s.code)));
    call.on('data', () => {});
    call.on('error', () => {});
    streams.push(call);
  }
  // The long poll takes the one message and waits for nine more.
  const pull = unary(p.client, 'ReceiveQueueMessages',
    { RequestID: 'long', ClientID: 'puller', Channel: 'stopq', MaxNumberOfMessages: 10, WaitTimeSeconds: 30 }, 60);
  // A command no one answers, waiting for a minute.
  const stuck = unary(p.client, 'SendRequest',
    { RequestID: 'stuck', RequestTypeData: 1, Channel: 'nobody', ClientID: 'asker', Timeout: 60000,
      Body: Buffer.from('do it') }, 90);
  const restPoll = postPoll(ports.rest,
    { RequestID: 'rest', ClientID: 'rest-puller', Channel: 'emptyq', MaxNumberOfMessages: 1, WaitTimeSeconds: 30 });
  const ws = new WebSocket(`ws://127.0.0.1:${ports.rest}/subscribe/events?subscribe_type=events&channel=load&client_id=w`);
  const wsClosed = new Promise((r) => ws.on('close', (code) => r(code)));
  ws.on('error', () => {});
  await new Promise((r) => ws.on('open', r));
  // Everything in flight: the streams subscribed and the pull holding its message.
  const probe = await unary(p.client, 'SendEvent', { EventID: 'probe', Channel: 'load', ClientID: 'probe', Body: Buffer.from('x') });
  check(!probe.err, 'event sent to the streams', probe.err);
  await sleep(2000);

  const t0 = Date.now();
  p.kill('SIGTERM');
  const code = await Promise.race([p.exited, sleep(20000).then(() => 'still running after 20 s')]);
  const took = Date.now() - t0;
  check(code === 0, 'exit status 0', { code, err: p.err.slice(-3000) });
  check(took < 10000, 'stopped within 10 s', took);
  console.log(`stop took ${took} ms`);

  const [pulled, asked, rest, codes, wsCode] = await Promise.all([pull, stuck, restPoll,
    Promise.all(streams.map((s) => s.ended)), wsClosed]);
  // Ended by the stop: code 14, or an answer without the message it gave back.
  check(pulled.err ? pulled.err.code === 14 : pulled.res.Messages.length === 0,
    'long poll ended holding nothing', pulled.err || pulled.res);
  check(pulled.at - t0 < 10000, 'long poll returned at once', pulled.at - t0);
  check(asked.err && asked.err.code === 14, 'waiting command ended with code 14', asked.err || asked.res);
  check(codes.every((c) => c === 14), '100 streams ended with code 14', codes);
  check(wsCode === 1001, 'websocket closed with 1001', wsCode);
  check(rest.at - t0 < 10000, 'REST long poll answered at once', rest);

  // The message the long poll held is back in its queue.
  p = start(ports);
  await ready(p);
  const again = await unary(p.client, 'ReceiveQueueMessages',
    { RequestID: 'again', ClientID: 'puller2', Channel: 'stopq', MaxNumberOfMessages: 10, WaitTimeSeconds: 2 });
  check(!again.err && again.res.Messages.length === 1 && again.res.Messages[0].MessageID === 'held',
    'held message back in the queue', again.err || again.res);
  p.client.close();
  p.kill('SIGTERM');
  check((await p.exited) === 0, 'restarted torvan stops cleanly', p.err.slice(-2000));
}

main().then(() => process.exit(0), (e) => fail('stop under load', e));
