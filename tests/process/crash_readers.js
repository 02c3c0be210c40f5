// Readers of a real torvan over Node's gRPC client, for the crash test in
// process_test: one mode leaves a reader in a given state until the process
// is killed, the other sends new messages and drains them with fresh readers.
//
//   node crash_readers.js <host:port> <proto> hold <case> <queue> <tag>
//     cases: stream-waiting, stream-holding, pull-waiting, downstream-holding,
//            es-durable (the queue name is then the events-store channel)
//     prints "ACK <body>" for each message it sent and that was confirmed,
//     then "READY" once the reader is in its state; then waits to be killed
//   node crash_readers.js <host:port> <proto> drain <queue> <n> <tag>
//     sends n messages "<tag>-<i>" in batches, then pulls with fresh readers
//     until n of them arrived or 10 s passed, printing "GOT <body>" for every
//     message received and "DRAINED <ms>" at the end
//   node crash_readers.js <host:port> <proto> live <queue> <n> <tag>
//     a stream holds one message of the queue ("HELD" once it has it) while
//     n new messages are sent and drained by pulls, as in drain
//   node crash_readers.js <host:port> <proto> es-drain <channel> <n> <tag>
//     the same for an events-store channel read by the durable subscriber
//     of the hold mode ("EVT <body>")
//   node crash_readers.js <host:port> <proto> delayed <queue> <n> <tag> <paused|polling>
//     sends n messages "<tag>-<i>" delayed by 1 to 4 s ("ACK <body>" for each
//     confirmed) while a pull reads them ("GOT <body>"); "READY" once a
//     quarter arrived, after which a paused reader stops and a polling one
//     goes on; then waits to be killed
//   node crash_readers.js <host:port> <proto> collect <queue> <quiet-ms>
//     pulls until nothing came for quiet-ms (20 s at most), "GOT <body>" for
//     each message and "DRAINED <ms>" at the end
'use strict';

const path = require('path');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));

const [address, protoPath, mode, ...args] = process.argv.slice(2);
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);
const client = new pkg.torvan.torvan(address, grpc.credentials.createInsecure());
const say = (line) => {
  process.stdout.write(line + '\n');
  if (line === 'READY') process.stderr.write('READY\n');  // the test waits on standard error
};
const deadline = (ms) => new Date(Date.now() + ms);

function unary(method, req, ms = 20000) {
  return new Promise((resolve) => client[method](req, { deadline: deadline(ms) }, (err, res) => resolve({ err, res })));
}

async function sendQueue(queue, body) {
  const r = await unary('SendQueueMessage', { ClientID: 'crash-sender', Channel: queue, Body: Buffer.from(body) });
  if (!r.err && !r.res.IsError) say(`ACK ${body}`);
  return r;
}

async function sendEvent(channel, body) {
  const r = await unary('SendEvent', { ClientID: 'crash-sender', Channel: channel, Body: Buffer.from(body), Store: true });
  if (!r.err && r.res.Sent) say(`ACK ${body}`);
  return r;
}

const esSubscribe = (channel) =>
  client.SubscribeToEvents({ SubscribeTypeData: 2, ClientID: 'crash-es-reader', Channel: channel, Group: 'g',
    EventsStoreTypeData: 2 });

async function hold(kind, queue, tag) {
  switch (kind) {
    case 'stream-waiting': {
      const s = client.StreamQueueMessage();
      s.on('error', () => {});
      s.write({ ClientID: 'crash-stream', StreamRequestTypeData: 1, Channel: queue, VisibilitySeconds: 3600, WaitTimeSeconds: 3600 });
      setTimeout(() => say('READY'), 500);
      break;
    }
    case 'stream-holding': {
      await sendQueue(queue, `${tag}-held`);
      const s = client.StreamQueueMessage();
      s.on('error', () => {});
      s.on('data', (r) => { if (r.Message) say('READY'); });
      s.write({ ClientID: 'crash-stream', StreamRequestTypeData: 1, Channel: queue, VisibilitySeconds: 3600, WaitTimeSeconds: 3600 });
      break;
    }
    case 'pull-waiting': {
      client.ReceiveQueueMessages({ ClientID: 'crash-pull', Channel: queue, MaxNumberOfMessages: 10, WaitTimeSeconds: 3600 },
        () => {});
      setTimeout(() => say('READY'), 500);
      break;
    }
    case 'downstream-holding': {
      for (let i = 0; i < 3; i++) await sendQueue(queue, `${tag}-held-${i}`);
      const s = client.QueuesDownstream();
      s.on('error', () => {});
      s.on('data', (r) => {
        if (r.Messages && r.Messages.length > 0) say('READY');
        else say(`DOWNSTREAM ${JSON.stringify(r)}`);
      });
      s.write({ RequestID: 'get', ClientID: 'crash-down', RequestTypeData: 1, Channel: queue, MaxItems: 3,
        WaitTimeout: 3600000, AutoAck: false });
      break;
    }
    case 'es-durable': {
      const s = esSubscribe(queue);
      s.on('error', () => {});
      let n = 0;
      s.on('data', (e) => {
        say(`EVT ${Buffer.from(e.Body).toString()}`);
        if (++n === 1) say('READY');
      });
      await new Promise((r) => setTimeout(r, 300));
      for (let i = 0; i < 3; i++) await sendEvent(queue, `${tag}-held-${i}`);
      break;
    }
    default:
      say(`unknown case ${kind}`);
      process.exit(2);
  }
}

async function drain(queue, n, tag) {
  const bodies = [];
  for (let i = 0; i < n; i++) bodies.push(`${tag}-${i}`);
  for (let i = 0; i < n; i += 200) {
    const batch = bodies.slice(i, i + 200).map((b) => ({ ClientID: 'crash-sender', Channel: queue, Body: Buffer.from(b) }));
    const r = await unary('SendQueueMessagesBatch', { BatchID: `b${i}`, Messages: batch });
    if (r.err || r.res.HaveErrors) { say(`SEND-ERROR ${r.err || JSON.stringify(r.res.Results.find((x) => x.IsError))}`); process.exit(3); }
  }
  const t0 = Date.now();
  let got = 0;
  // Fresh readers: four pulls at a time, each its own client.
  const pull = async (k) => {
    while (got < n && Date.now() - t0 < 10000) {
      const r = await unary('ReceiveQueueMessages',
        { ClientID: `crash-drain-${k}`, Channel: queue, MaxNumberOfMessages: 100, WaitTimeSeconds: 1 });
      if (r.err || r.res.IsError) continue;
      for (const m of r.res.Messages) {
        const b = Buffer.from(m.Body).toString();
        say(`GOT ${b}`);
        if (b.startsWith(`${tag}-`)) got++;
      }
    }
  };
  await Promise.all([0, 1, 2, 3].map(pull));
  // What is left after the new ones arrived (an old message given back late).
  for (let k = 0; k < 2; k++) {
    const r = await unary('ReceiveQueueMessages',
      { ClientID: 'crash-drain-last', Channel: queue, MaxNumberOfMessages: 100, WaitTimeSeconds: 1 });
    if (!r.err && !r.res.IsError) for (const m of r.res.Messages) say(`GOT ${Buffer.from(m.Body).toString()}`);
  }
  say(`DRAINED ${Date.now() - t0}`);
}

async function esDrain(channel, n, tag) {
  const s = esSubscribe(channel);
  s.on('error', () => {});
  let got = 0;
  const t0 = Date.now();
  const done = new Promise((resolve) => {
    s.on('data', (e) => {
      const b = Buffer.from(e.Body).toString();
      say(`EVT ${b}`);
      if (b.startsWith(`${tag}-`) && ++got === n) resolve();
    });
    setTimeout(resolve, 10000);
  });
  await new Promise((r) => setTimeout(r, 300));
  for (let i = 0; i < n; i++) await sendEvent(channel, `${tag}-${i}`);
  await done;
  await new Promise((r) => setTimeout(r, 300));  // anything late
  say(`DRAINED ${Date.now() - t0}`);
  s.cancel();
}

async function live(queue, n, tag) {
  await sendQueue(queue, `${tag}-held`);
  const s = client.StreamQueueMessage();
  s.on('error', () => {});
  const held = new Promise((resolve) => s.on('data', (r) => { if (r.Message) { say('HELD'); resolve(); } }));
  s.write({ ClientID: 'live-stream', StreamRequestTypeData: 1, Channel: queue, VisibilitySeconds: 3600, WaitTimeSeconds: 3600 });
  await held;
  await drain(queue, n, tag);
  s.cancel();
}

async function delayed(queue, n, tag, how) {
  let got = 0;
  let ready = false;
  const reader = async () => {
    for (;;) {
      if (ready && how === 'paused') return;
      const r = await unary('ReceiveQueueMessages',
        { ClientID: 'delay-reader', Channel: queue, MaxNumberOfMessages: 20, WaitTimeSeconds: 1 });
      if (r.err || r.res.IsError) continue;
      for (const m of r.res.Messages) {
        say(`GOT ${Buffer.from(m.Body).toString()}`);
        got++;
      }
      if (!ready && got >= n / 4) {
        ready = true;
        say('READY');
      }
    }
  };
  const reading = reader();
  for (let i = 0; i < n; i++) {
    const body = `${tag}-${i}`;
    const r = await unary('SendQueueMessage', { ClientID: 'delay-sender', Channel: queue, Body: Buffer.from(body),
      Policy: { DelaySeconds: 1 + (i % 4) } });
    if (!r.err && !r.res.IsError) say(`ACK ${body}`);
  }
  await reading;
}

async function collect(queue, quietMs) {
  const t0 = Date.now();
  let last = Date.now();
  while (Date.now() - last < quietMs && Date.now() - t0 < 20000) {
    const r = await unary('ReceiveQueueMessages',
      { ClientID: 'delay-collector', Channel: queue, MaxNumberOfMessages: 100, WaitTimeSeconds: 1 });
    if (r.err || r.res.IsError) continue;
    for (const m of r.res.Messages) {
      say(`GOT ${Buffer.from(m.Body).toString()}`);
      last = Date.now();
    }
  }
  say(`DRAINED ${Date.now() - t0}`);
}

const run = { hold: () => hold(args[0], args[1], args[2]), drain: () => drain(args[0], Number(args[1]), args[2]),
  live: () => live(args[0], Number(args[1]), args[2]),
  'es-drain': () => esDrain(args[0], Number(args[1]), args[2]),
  delayed: () => delayed(args[0], Number(args[1]), args[2], args[3]),
  collect: () => collect(args[0], Number(args[1])) }[mode];
if (!run) { say(`unknown mode ${mode}`); process.exit(2); }
run().then(() => { if (mode !== 'hold' && mode !== 'delayed') process.exit(0); }, (e) => { say(`FAIL ${e && e.stack}`); process.exit(1); });
