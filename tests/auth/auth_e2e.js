// Access and identity end to end: real torvan processes, tokens signed by
// jose, an access-control rules file, and an OIDC issuer stub (python
// http.server) that counts its key-set fetches.
//
//   node auth_e2e.js <torvan binary> <proto file> <work dir>
//
// Prints one "ok <check>" line per passed check and exits 1 on the first
// failure. Every port is picked free.
'use strict';

const path = require('path');
const fs = require('fs');
const http = require('http');
const crypto = require('crypto');
const { spawn } = require('child_process');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));
const jose = require(path.join(modules, 'jose'));
const { onFail, fail, check, sleep, freePort, httpGet } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [binary, protoPath, workDir] = process.argv.slice(2);
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);
const children = [];
onFail(() => { for (const c of children) c.kill('SIGKILL'); });

// One torvan process in its own directory with a config file.
class Torvan {
  constructor(name, config) {
    this.dir = path.join(workDir, name);
    fs.mkdirSync(this.dir, { recursive: true });
    fs.writeFileSync(path.join(this.dir, 'config.yaml'), config);
    this.err = '';
    this.proc = spawn(binary, [], { cwd: this.dir, env: { PATH: process.env.PATH } });
    children.push(this.proc);
    this.proc.stderr.on('data', (d) => { this.err += d; });
    this.proc.stdout.on('data', (d) => { this.err += d; });
    this.exited = new Promise((r) => this.proc.on('exit', (code) => r(code)));
  }
  async ready(grpcPort) {
    this.client = new pkg.torvan.torvan(`127.0.0.1:${grpcPort}`, grpc.credentials.createInsecure());
    for (let i = 0; i < 300; i++) {
      const r = await unary(this.client, 'Ping', {}, null);
      if (!r.err) return;
      await sleep(100);
    }
    fail('torvan start', this.err.slice(-3000));
  }
  async stop() {
    if (this.client) this.client.close();
    this.proc.kill('SIGTERM');
    const code = await Promise.race([this.exited, sleep(20000).then(() => 'timeout')]);
    check(code === 0, `torvan ${path.basename(this.dir)} stops cleanly`, code);
  }
}

function md(token) {
  const m = new grpc.Metadata();
  if (token) m.set('authorization', token);
  return m;
}
function unary(client, method, req, token) {
  return new Promise((resolve) => client[method](req, md(token), { deadline: new Date(Date.now() + 10000) },
    (err, res) => resolve({ err, res })));
}
const refused = (r) => !!r.err && String(r.err.details).includes('Error 412');

// A subscription: resolves with the error when one comes within `wait` ms,
// else "open" (the stream stays open for the caller; what it receives is the
// proof that it works).
function subscribe(client, method, req, token, onData, wait = 700) {
  const call = client[method](req, md(token));
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve({ call, open: true }), wait);
    call.on('data', (d) => onData && onData(d));
    call.on('error', (e) => { clearTimeout(t); resolve({ call, open: false, err: e }); });
  });
}

// Polls `cond` every 100 ms (running `poke` before each look) for up to 10 s.
async function eventually(cond, poke) {
  for (let i = 0; i < 100; i++) {
    if (poke) await poke();
    if (cond()) return true;
    await sleep(100);
  }
  return cond();
}

// A request retried while its responder's subscription is still being set up.
async function request(client, req, token) {
  let r;
  for (let i = 0; i < 20; i++) {
    r = await unary(client, 'SendRequest', req, token);
    if (!r.err) return r;
    await sleep(200);
  }
  return r;
}

// One single-message queue stream: sends the requests one after another,
// each after the previous answer (a ReceiveMessage answers with its
// delivery; a request given as a function is made from the answers so far),
// and resolves with the answers.
async function queueStream(client, token, requests) {
  const call = client.StreamQueueMessage(md(token));
  const answers = [];
  let wake = null;
  let ended = false;
  call.on('data', (d) => { answers.push(d); if (wake) wake(); });
  call.on('error', () => { ended = true; if (wake) wake(); });
  call.on('end', () => { ended = true; if (wake) wake(); });
  for (const r of requests) {
    const want = answers.length + 1;
    call.write(typeof r === 'function' ? r(answers) : r);
    const deadline = Date.now() + 8000;
    while (answers.length < want && !ended && Date.now() < deadline)
      await new Promise((r) => { wake = r; setTimeout(r, 100); });
    if (answers.length < want) break;
  }
  call.end();
  return answers;
}

// Sends one queue message that the steps after it rely on; stops the run
// with the broker's answer when it is refused (the storage guard refuses
// every send while the disk holding the store is over 95 % used).
async function mustSend(client, token, message) {
  const r = await unary(client, 'SendQueueMessage', message, token);
  if (r.err || r.res.IsError) fail(`send to ${message.Channel}`, r.err || r.res.Error);
}

async function peek(client, token, clientId, queue) {
  const r = await unary(client, 'ReceiveQueueMessages', {
    RequestID: crypto.randomUUID(), ClientID: clientId, Channel: queue, MaxNumberOfMessages: 32,
    WaitTimeSeconds: 1, IsPeak: true,
  }, token);
  if (r.err) fail(`peek ${queue}`, r.err);
  return r.res.Messages || [];
}

function scanFor(secrets, texts) {
  const found = [];
  for (const [where, text] of texts)
    for (const [name, secret] of secrets)
      if (secret && text.includes(secret)) found.push(`${name} in ${where}`);
  return found;
}

function walk(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

// ---------------------------------------------------------------- HS256

const RULES = [
  { Events: true, EventsStore: true, Commands: true, Queries: true, Queues: true, ClientID: 'alice',
    Channel: 'alice\\..*', Read: true, Write: true },
  { Events: true, ClientID: '^alice$', Channel: '^(dave|erin)\\..*$', Write: true },
  { Queues: true, ClientID: '^alice$', Channel: '^secretq$', Read: true, Write: true },
  { Events: true, Commands: true, Queries: true, ClientID: 'carol', Channel: 'carol\\..*', Read: true, Write: true },
  { Queues: true, ClientID: '^carol$', Channel: '^(carolq|carol\\.dlq)$', Read: true, Write: true },
  { Queues: true, ClientID: '^carol$', Channel: '^secretq$', Read: true },
  { Events: true, ClientID: '^dave$', Channel: '^dave\\.[^.]+$', Read: true },
  { Events: true, ClientID: '^erin$', Channel: '^erin\\..*$', Read: true },
];

async function hs256Run() {
  const secret = 'hs-' + crypto.randomBytes(18).toString('hex');
  const [g, r, m, mp] = [await freePort(), await freePort(), await freePort(), await freePort()];
  const dir = path.join(workDir, 'hs');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'rules.json'), JSON.stringify(RULES));
  const t = new Torvan('hs', [
    'Log:', '  Level: 0',
    'Api:', `  Port: ${await freePort()}`, `  MetricsPort: ${mp}`,
    'Broker:', `  MonitoringPort: ${m}`,
    'Connectors:', '  Grpc:', `    Port: "${g}"`, '  Rest:', `    Port: "${r}"`,
    'Authentication:', '  Enable: true', '  JwtConfig:', `    Key: "${secret}"`, '    SignatureType: HS256',
    'Authorization:', '  Enable: true', '  FilePath: rules.json', '',
  ].join('\n'));
  await t.ready(g);
  const key = new TextEncoder().encode(secret);
  const tok = {};
  for (const who of ['alice', 'carol', 'dave', 'erin', 'xcarolx'])
    tok[who] = await new jose.SignJWT({ sub: who }).setProtectedHeader({ alg: 'HS256' })
      .setExpirationTime('10m').sign(key);
  const c = t.client;

  // Anchored rules: "carol" is carol's alone, and only on her channels.
  const cases = [
    ['xcarolx', 'xcarolx', false], ['xcarolx', 'carol.x', false], ['carol', 'alice.carol', false],
    ['carol', 'xcarol.x', false], ['carol', 'carol.x', true], ['alice', 'alice.x', true],
  ];
  for (const [who, channel, ok] of cases) {
    const res = await unary(c, 'SendEvent', { EventID: '', ClientID: who, Channel: channel, Body: Buffer.from('x') },
      tok[who]);
    check(ok ? !res.err : refused(res), `anchored: ${who} on ${channel} ${ok ? 'allowed' : 'refused'}`, res.err);
  }

  // Wildcard subscriptions against one-level and multi-level rules.
  const got = { dave: [], erin: [] };
  const subs = [];
  for (const [who, channel, ok] of [['dave', 'dave.*', true], ['dave', 'dave.>', false], ['dave', '*.a', false],
    ['dave', 'dave.*.*', false], ['erin', 'erin.>', true], ['erin', 'erin.*.c', true], ['erin', '>', false]]) {
    const s = await subscribe(c, 'SubscribeToEvents', { SubscribeTypeData: 1, ClientID: who, Channel: channel },
      tok[who], (d) => got[who].push(d.Channel), ok ? 700 : 10000);
    check(ok ? s.open : (!s.open && String(s.err.details).includes('Error 412')),
      `wildcard: ${who} subscribes ${channel} ${ok ? 'allowed' : 'refused'}`, s.err);
    if (s.open) subs.push(s.call);
  }
  const probe = async () => {
    for (const ch of ['dave.a.b', 'dave.a', 'erin.a.b.c'])
      await unary(c, 'SendEvent', { ClientID: 'alice', Channel: ch, Body: Buffer.from('x') }, tok.alice);
  };
  await eventually(() => got.dave.includes('dave.a') && got.erin.includes('erin.a.b.c'), probe);
  check(got.dave.includes('dave.a') && got.dave.every((ch) => ch === 'dave.a'), 'wildcard: dave.* receives dave.a only',
    got.dave);
  check(got.erin.includes('erin.a.b.c'), 'wildcard: erin.> receives erin.a.b.c', got.erin);
  for (const s of subs) s.cancel();

  // Dead-letter targets: a queue the sender may not write is refused, and
  // nothing reaches it.
  const msg = (who, channel, dlq, body) => ({
    ClientID: who, Channel: channel, Body: Buffer.from(body || 'm'),
    Policy: dlq ? { MaxReceiveCount: 1, MaxReceiveQueue: dlq } : null,
  });
  let res = await unary(c, 'SendQueueMessage', msg('carol', 'carolq', 'secretq'), tok.carol);
  check(refused(res), 'dead letter: single send naming secretq refused', res);
  res = await unary(c, 'SendQueueMessagesBatch', { BatchID: 'b1',
    Messages: [msg('carol', 'carolq', '', 'plain'), msg('carol', 'carolq', 'secretq')] }, tok.carol);
  check(refused(res), 'dead letter: batch naming secretq refused', res);
  check((await peek(c, tok.carol, 'carol', 'carolq')).length === 0, 'dead letter: nothing of the batch was sent', '');
  const up = await new Promise((resolve) => {
    const call = c.QueuesUpstream(md(tok.carol));
    call.on('data', (d) => { resolve(d); call.end(); });
    call.on('error', (e) => resolve({ IsError: true, Error: String(e.details) }));
    call.write({ RequestID: 'u1', Messages: [msg('carol', 'carolq', 'secretq')] });
  });
  check(up.IsError && up.Error.includes('Error 412'), 'dead letter: upstream naming secretq refused', up);
  res = await unary(c, 'SendQueueMessage', msg('carol', 'carolq', 'carol.dlq', 'to-dlq'), tok.carol);
  check(!res.err && !res.res.IsError, 'dead letter: single send naming carol.dlq allowed', res);

  // Streams: a rejected message over its receive count goes to its allowed
  // dead-letter queue; resend and modified sends to forbidden targets (or
  // naming one as their dead-letter queue) are refused.
  const recv = { ClientID: 'carol', StreamRequestTypeData: 1, Channel: 'carolq', VisibilitySeconds: 10,
    WaitTimeSeconds: 5 };
  let a = await queueStream(c, tok.carol, [recv, (got2) => ({ ClientID: 'carol', StreamRequestTypeData: 3, Channel: 'carolq',
    RefSequence: got2[0].Message ? got2[0].Message.Attributes.Sequence : '1' })]);
  check(a.length === 2 && !a[1].IsError, 'stream: the message with carol.dlq as dead letter is rejected', a);
  const dl = await peek(c, tok.carol, 'carol', 'carol.dlq');
  check(dl.length === 1 && dl[0].Attributes.ReRouted && dl[0].Attributes.ReRoutedFromQueue === 'carolq',
    'dead letter: rejected message over its count lands in carol.dlq', { a, dl });

  await mustSend(c, tok.carol, msg('carol', 'carolq', '', 'streamed'));
  for (const [what, second] of [
    ['resend to secretq', { ClientID: 'carol', StreamRequestTypeData: 5, Channel: 'secretq' }],
    ['modified send to secretq', { ClientID: 'carol', StreamRequestTypeData: 6, Channel: 'carolq',
      ModifiedMessage: msg('carol', 'secretq', '', 'mod') }],
    ['modified send naming secretq as dead letter', { ClientID: 'carol', StreamRequestTypeData: 6, Channel: 'carolq',
      ModifiedMessage: msg('carol', 'carolq', 'secretq', 'mod') }],
  ]) {
    a = await queueStream(c, tok.carol, [recv, second]);
    check(a.length === 2 && a[1].IsError && a[1].Error.includes('Error 412'), `stream: ${what} refused`, a);
  }
  check((await peek(c, tok.alice, 'alice', 'secretq')).length === 0, 'dead letter: secretq stayed empty', '');
  a = await queueStream(c, tok.carol, [recv, { ClientID: 'carol', StreamRequestTypeData: 5, Channel: 'carol.dlq' }]);
  check(a.length === 2 && !a[1].IsError, 'stream: resend to carol.dlq allowed', a);
  await mustSend(c, tok.carol, msg('carol', 'carolq', '', 'streamed-2'));
  a = await queueStream(c, tok.carol, [recv, { ClientID: 'carol', StreamRequestTypeData: 6,
    Channel: 'carolq', ModifiedMessage: msg('carol', 'carolq', 'carol.dlq', 'mod') }]);
  check(a.length === 2 && !a[1].IsError, 'stream: modified send naming carol.dlq allowed', a);

  // Re-queue of a downstream transaction: into secretq refused (the
  // messages stay held), into carol.dlq allowed.
  const dlqBefore = (await peek(c, tok.carol, 'carol', 'carol.dlq')).length;
  const down = c.QueuesDownstream(md(tok.carol));
  const downAnswers = [];
  let downWake = null;
  down.on('data', (d) => { downAnswers.push(d); if (downWake) downWake(); });
  down.on('error', () => {});
  const nextAnswer = async (n) => {
    const until = Date.now() + 8000;
    while (downAnswers.length < n && Date.now() < until) await new Promise((r2) => { downWake = r2; setTimeout(r2, 100); });
    return downAnswers[n - 1];
  };
  down.write({ RequestID: 'g1', ClientID: 'carol', RequestTypeData: 1, Channel: 'carolq', MaxItems: 1,
    WaitTimeout: 3000 });
  const got1 = await nextAnswer(1);
  check(got1 && !got1.IsError && got1.Messages.length === 1, 'downstream: carol takes one message of carolq', got1);
  down.write({ RequestID: 'r1', ClientID: 'carol', RequestTypeData: 6, Channel: 'carolq',
    RefTransactionId: got1.TransactionId, ReQueueChannel: 'secretq' });
  const rq = await nextAnswer(2);
  check(rq && rq.IsError && rq.Error.includes('Error 412'), 'downstream: re-queue into secretq refused', rq);
  down.write({ RequestID: 'r2', ClientID: 'carol', RequestTypeData: 6, Channel: 'carolq',
    RefTransactionId: got1.TransactionId, ReQueueChannel: 'carol.dlq' });
  let dlqAfter = dlqBefore;
  for (let i = 0; i < 50 && dlqAfter === dlqBefore; i++) {
    await sleep(100);
    dlqAfter = (await peek(c, tok.carol, 'carol', 'carol.dlq')).length;
  }
  check(dlqAfter === dlqBefore + 1, 'downstream: re-queue into carol.dlq allowed', { dlqBefore, dlqAfter });
  down.end();
  check((await peek(c, tok.alice, 'alice', 'secretq')).length === 0, 'downstream: secretq stayed empty', '');

  // QueuesInfo lists only the queues the caller may read.
  await mustSend(c, tok.alice, msg('alice', 'alice.q1', '', 'a'));
  const names = async (who) => {
    const r2 = await unary(c, 'QueuesInfo', { RequestID: 'i', QueueName: '' }, tok[who]);
    if (r2.err) fail('queues info', r2.err);
    return (r2.res.Info.Queues || []).map((q) => q.Name).sort();
  };
  const carolSees = await names('carol');
  const aliceSees = await names('alice');
  check(carolSees.includes('carolq') && !carolSees.includes('alice.q1'), 'queues info: carol sees hers only',
    carolSees);
  check(aliceSees.includes('alice.q1') && !aliceSees.includes('carolq'), 'queues info: alice sees hers only',
    aliceSees);
  check((await names('dave')).length === 0, 'queues info: dave sees none', '');

  // Forged answers: carol answers her own queries and so learns every reply
  // subject she is given; while alice's query waits for its real answer,
  // carol sends answers to every subject she can derive from hers. Only the
  // real answer arrives.
  let carolReplies = [];
  const carolSub = await subscribe(c, 'SubscribeToRequests', { SubscribeTypeData: 4, ClientID: 'carol',
    Channel: 'carol.q' }, tok.carol, (req) => {
    carolReplies.push(req.ReplyChannel);
    unary(c, 'SendResponse', { ClientID: 'carol', RequestID: req.RequestID, ReplyChannel: req.ReplyChannel,
      Body: Buffer.from('carol'), Executed: true }, tok.carol);
  });
  check(carolSub.open, 'forged: carol answers queries on carol.q', carolSub.err);
  for (let i = 0; i < 20; i++)
    await request(c, { RequestID: `c${i}`, RequestTypeData: 2, ClientID: 'carol', Channel: 'carol.q',
      Body: Buffer.from('q'), Timeout: 5000 }, tok.carol);
  check(carolReplies.length >= 20, 'forged: carol saw her 20 reply subjects', carolReplies.length);
  const prefix = carolReplies[0].slice(0, carolReplies[0].lastIndexOf('.') + 1);
  const aliceSub = await subscribe(c, 'SubscribeToRequests', { SubscribeTypeData: 4, ClientID: 'alice',
    Channel: 'alice.q' }, tok.alice, (req) => setTimeout(() => unary(c, 'SendResponse', { ClientID: 'alice',
    RequestID: req.RequestID, ReplyChannel: req.ReplyChannel, Body: Buffer.from('REAL'), Executed: true },
  tok.alice), 1500));
  check(aliceSub.open, 'forged: alice answers queries on alice.q', aliceSub.err);
  const warm = await request(c, { RequestID: 'warm', RequestTypeData: 2, ClientID: 'alice', Channel: 'alice.q',
    Body: Buffer.from('q'), Timeout: 8000 }, tok.alice);
  check(!warm.err, 'forged: alice\'s responder answers', warm.err);
  const aliceQuery = unary(c, 'SendRequest', { RequestID: 'aq', RequestTypeData: 2, ClientID: 'alice',
    Channel: 'alice.q', Body: Buffer.from('q'), Timeout: 8000 }, tok.alice);
  await sleep(200);
  const alphabet = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
  const guesses = new Set(carolReplies);
  for (const r2 of carolReplies) {
    const tokn = r2.slice(prefix.length);
    for (let i = 0; i < 8; i++)
      for (const d of [1, -1]) {
        const j = (alphabet.indexOf(tokn[i]) + d + 62) % 62;
        guesses.add(prefix + tokn.slice(0, i) + alphabet[j] + tokn.slice(i + 1));
      }
  }
  for (let i = 0; i < 200; i++) {
    let t2 = '';
    for (const b of crypto.randomBytes(8)) t2 += alphabet[b % 62];
    guesses.add(prefix + t2);
  }
  let sent = 0;
  const forged = [prefix, prefix + '*', prefix.slice(0, -1), prefix + 'ABCDEFGH.x', ...guesses];
  for (const g2 of forged) {
    const fr = await unary(c, 'SendResponse', { ClientID: 'carol', RequestID: 'aq', ReplyChannel: g2,
      Body: Buffer.from('FORGED by carol'), Executed: true }, tok.carol);
    if (!fr.err) sent++;
  }
  const aq = await aliceQuery;
  check(!aq.err && Buffer.from(aq.res.Body).toString() === 'REAL',
    `forged: alice gets the real answer after ${forged.length} forged ones (${sent} accepted for delivery)`, aq);
  // carol cannot take alice's requests to learn her subjects either.
  const steal = await subscribe(c, 'SubscribeToRequests', { SubscribeTypeData: 4, ClientID: 'carol',
    Channel: 'alice.q' }, tok.carol, null, 10000);
  check(!steal.open, 'forged: carol cannot answer queries on alice.q', steal);
  carolSub.call.cancel();
  aliceSub.call.cancel();

  // A token a client puts into a REST query string stays out of the log.
  const inQuery = await new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port: r, path: `/queue/info?access_token=${tok.alice}`,
      headers: { Authorization: `Bearer ${tok.alice}` } }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); })
      .on('error', (e) => resolve(String(e)));
  });
  check(inQuery === 200, 'rest: a call with a token in its query string answered', inQuery);

  // Nothing secret in the logs (level 0), the store, the monitoring pages or
  // the metrics.
  const texts = [];
  for (const p of ['/streaming/serverz', '/streaming/storez', '/streaming/clientsz?subs=1',
    '/streaming/channelsz?subs=1', '/varz', '/connz?subs=1', '/subsz']) {
    const page = await httpGet(`http://127.0.0.1:${m}${p}`);
    texts.push([`monitoring ${p}`, page.body]);
  }
  texts.push(['metrics', (await httpGet(`http://127.0.0.1:${mp}/metrics`)).body]);
  await t.stop();
  texts.push(['log', t.err]);
  for (const f of walk(path.join(t.dir, 'store'))) texts.push([f, fs.readFileSync(f).toString('latin1')]);
  const secrets = [['hmac key', secret]];
  for (const [who, v] of Object.entries(tok)) {
    secrets.push([`${who} token`, v]);
    secrets.push([`${who} token signature`, v.slice(v.lastIndexOf('.') + 1)]);
  }
  check(t.err.includes('"lvl":"DEBUG"'), 'scan: the log holds debug lines', '');
  check(t.err.includes('is written without anchors'), 'start: unanchored patterns are named', '');
  const leaks = scanFor(secrets, texts);
  check(leaks.length === 0, `scan: no token or key in ${texts.length} logs, files, pages and metrics`, leaks);
}

// ---------------------------------------------------------------- RS256

async function rs256Run() {
  const { publicKey, privateKey } = await jose.generateKeyPair('RS256');
  const dir = path.join(workDir, 'rs');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'key.pem'), await jose.exportSPKI(publicKey));
  const [g, r, m] = [await freePort(), await freePort(), await freePort()];
  // Access rules on, authentication off: the start says client ids are
  // taken as given.
  const t = new Torvan('rs', [
    'Api:', `  Port: ${await freePort()}`, `  MetricsPort: ${await freePort()}`,
    'Broker:', `  MonitoringPort: ${m}`,
    'Connectors:', '  Grpc:', `    Port: "${g}"`, '  Rest:', `    Port: "${r}"`,
    'Authentication:', '  Enable: true', '  JwtConfig:', '    FilePath: key.pem', '    SignatureType: RS256',
    'Authorization:', '  Enable: true', `  PolicyData: '${JSON.stringify(RULES)}'`, '',
  ].join('\n'));
  await t.ready(g);
  const sign = (sub, alg, k) => new jose.SignJWT({ sub }).setProtectedHeader({ alg }).setExpirationTime('10m')
    .sign(k);
  const good = await sign('carol', 'RS256', privateKey);
  let res = await unary(t.client, 'SendEvent', { ClientID: 'carol', Channel: 'carol.a', Body: Buffer.from('x') }, good);
  check(!res.err, 'rs256: carol on carol.a allowed', res.err);
  res = await unary(t.client, 'SendEvent', { ClientID: 'carol', Channel: 'alice.carol', Body: Buffer.from('x') }, good);
  check(refused(res), 'rs256: carol on alice.carol refused', res.err);
  res = await unary(t.client, 'SendEvent', { ClientID: 'alice', Channel: 'alice.a', Body: Buffer.from('x') }, good);
  check(refused(res), 'rs256: a client id other than the token\'s refused', res.err);
  const other = await jose.generateKeyPair('RS256');
  res = await unary(t.client, 'SendEvent', { ClientID: 'carol', Channel: 'carol.a' }, await sign('carol', 'RS256',
    other.privateKey));
  check(res.err && res.err.code === 16, 'rs256: a token of another key refused', res.err);
  await t.stop();

  const [g2, r2, m2] = [await freePort(), await freePort(), await freePort()];
  const open = new Torvan('open', [
    'Api:', `  Port: ${await freePort()}`, `  MetricsPort: ${await freePort()}`,
    'Broker:', `  MonitoringPort: ${m2}`,
    'Connectors:', '  Grpc:', `    Port: "${g2}"`, '  Rest:', `    Port: "${r2}"`,
    'Authorization:', '  Enable: true', `  PolicyData: '${JSON.stringify(RULES)}'`, '',
  ].join('\n'));
  await open.ready(g2);
  await open.stop();
  check(open.err.includes('client ids are taken as given'), 'start: rules without authentication are named', '');
}

// ---------------------------------------------------------------- OIDC

const STUB = `
import http.server, json, sys, os
d = sys.argv[1]
count = {'jwks': 0}
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == '/count':
            body = json.dumps(count).encode()
        elif self.path in ('/.well-known/openid-configuration', '/jwks.json'):
            if self.path == '/jwks.json': count['jwks'] += 1
            body = open(os.path.join(d, self.path.strip('/').replace('/', '_')), 'rb').read()
        else:
            self.send_response(404); self.end_headers(); return
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
`;

async function oidcRun() {
  const dir = path.join(workDir, 'oidc-issuer');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'stub.py'), STUB);
  const stub = spawn('python3', [path.join(dir, 'stub.py'), dir]);
  children.push(stub);
  const port = await new Promise((resolve) => stub.stdout.once('data', (d) => resolve(parseInt(String(d), 10))));
  const issuer = `http://127.0.0.1:${port}`;
  const { publicKey, privateKey } = await jose.generateKeyPair('RS256');
  const jwk = { ...(await jose.exportJWK(publicKey)), kid: 'k1', alg: 'RS256', use: 'sig' };
  fs.writeFileSync(path.join(dir, 'jwks.json'), JSON.stringify({ keys: [jwk] }));
  fs.writeFileSync(path.join(dir, '.well-known_openid-configuration'), JSON.stringify({
    issuer, jwks_uri: `${issuer}/jwks.json`, id_token_signing_alg_values_supported: ['RS256'] }));
  const [g, r, m] = [await freePort(), await freePort(), await freePort()];
  const oidcConfig = JSON.stringify({ issuer, clientID: 'torvan-e2e', keySetRefreshSeconds: 30 });
  const t = new Torvan('oidc', [
    'Api:', `  Port: ${await freePort()}`, `  MetricsPort: ${await freePort()}`,
    'Broker:', `  MonitoringPort: ${m}`,
    'Connectors:', '  Grpc:', `    Port: "${g}"`, '  Rest:', `    Port: "${r}"`,
    'Authentication:', '  Enable: true', '  Type: oidc', `  Config: '${oidcConfig}'`, '',
  ].join('\n'));
  await t.ready(g);
  const now = Math.floor(Date.now() / 1000);
  const sign = (claims, kid) => new jose.SignJWT({ aud: 'torvan-e2e', iss: issuer, sub: 'app', exp: now + 600,
    ...claims }).setProtectedHeader({ alg: 'RS256', kid: kid || 'k1' }).sign(privateKey);
  const send = async (token) => unary(t.client, 'SendEvent', { ClientID: 'app', Channel: 'oidc.a',
    Body: Buffer.from('x') }, token);
  let res = await send(await sign({}));
  check(!res.err, 'oidc: a token of the issuer accepted', res.err);
  const before = JSON.parse((await httpGet(`${issuer}/count`)).body).jwks;
  const started = Date.now();
  const calls = [];
  for (let i = 0; i < 300; i++) calls.push(sign({ jti: `j${i}` }, `unknown-${i}`).then(send));
  const results = await Promise.all(calls);
  check(results.every((x) => x.err && x.err.code === 16), 'oidc: 300 tokens with unknown key ids refused', '');
  const after = JSON.parse((await httpGet(`${issuer}/count`)).body).jwks;
  const allowed = 1 + Math.floor((Date.now() - started) / 30000);
  check(after - before <= allowed, `oidc: ${after - before} key-set fetches for 300 unknown key ids (at most ${allowed})`,
    { before, after });
  for (const claim of ['nbf', 'iat']) {
    res = await send(await sign({ [claim]: now + 3600 }));
    check(res.err && res.err.code === 16, `oidc: "${claim}" an hour ahead refused`, res.err);
  }
  res = await send(await sign({ nbf: now - 10, iat: now - 10 }));
  check(!res.err, 'oidc: "nbf" and "iat" in the past accepted', res.err);
  await t.stop();
  stub.kill('SIGTERM');
}

async function main() {
  await hs256Run();
  await rs256Run();
  await oidcRun();
}

main().then(() => process.exit(0), (e) => fail('auth e2e', e));
