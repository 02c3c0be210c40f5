// Three torvan nodes as an operator runs them, through leader losses: each
// node in a network namespace of its own (joined to the others by a bridge)
// and a UTS namespace named x-0, x-1, x-2 (x-0 forms the group by its name),
// with route credentials; gRPC queue senders and events-store publishers on
// every node, each call with a 3 s deadline. In one run: kill -9 of the
// leader (TORVAN_FAILOVER_KILLS rounds, 3 by default), SIGTERM of the leader,
// a partition of the leader and one of a follower (nftables drops inside the
// node's namespace), each healed. Fails on a confirmed queue or events-store
// message missing after the final drain, on a duplicate of a confirmed queue
// message, on an events-store read-back whose stream stops delivering before
// the last confirmed message, on a call with no answer before its deadline,
// on a node that does not exit 0 within 10 s of SIGTERM, and on a healed
// node deposing the leader.
//
//   node failover.js <torvan binary> <proto file> <work dir>
//
// TORVAN_FAILOVER_STOPS sets the rounds of leader SIGTERM (1), and
// TORVAN_FAILOVER_CUTS=0 leaves the partitions out (the benchmark's runs).
// Needs root, ip, nft and unshare. Prints "ok <check>" per passed check and
// "metric <name> <ms>" per measured failover; exits 1 on the first failure.
// With TORVAN_FAILOVER_ANSWERS=0 (the benchmark, which also runs a baseline
// binary that predates them) the checks that need every in-flight call
// answered (no call past its deadline, no confirmed events-store message
// lost) and the read-back in one stream only print what they found; the
// test always checks them.
'use strict';

const path = require('path');
const fs = require('fs');
const { spawn, execFileSync } = require('child_process');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));
const { onFail, fail, check, sleep, httpGet } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [binary, protoPath, dir] = process.argv.slice(2);
const kills = parseInt(process.env.TORVAN_FAILOVER_KILLS || '3', 10);
const stops = parseInt(process.env.TORVAN_FAILOVER_STOPS || '1', 10);
const cuts = process.env.TORVAN_FAILOVER_CUTS !== '0';
const strictAnswers = process.env.TORVAN_FAILOVER_ANSWERS !== '0';
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);

// Ports inside each node's own namespace: nothing else binds there.
const PORTS = { grpc: 21001, rest: 21002, api: 21003, metrics: 21004, mon: 21005, route: 21006 };
const tag = String(process.pid % 100000);
const net24 = `10.${200 + (process.pid % 50)}.${process.pid % 250}`;
const bridge = `tfb${tag}`;
const N = 3;
const nodes = [];
for (let i = 0; i < N; i++) {
  nodes.push({ i, name: `x-${i}`, ns: `tf${tag}n${i}`, veth: `tf${tag}h${i}`, ip: `${net24}.${10 + i}`,
    dir: path.join(dir, `x-${i}`), p: null, client: null, cut: false });
}

function sh(cmd, args) {
  return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}
function cleanupNet() {
  for (const n of nodes) {
    try { sh('ip', ['link', 'del', n.veth]); } catch (e) { /* gone */ }
    try { sh('ip', ['netns', 'del', n.ns]); } catch (e) { /* gone */ }
  }
  try { sh('ip', ['link', 'del', bridge]); } catch (e) { /* gone */ }
}
function killAll() {
  for (const n of nodes) if (n.p && n.p.exitCode === null && !n.p.signalCode) n.p.kill('SIGKILL');
}
onFail(() => { killAll(); cleanupNet(); });

function setupNet() {
  sh('ip', ['link', 'add', bridge, 'type', 'bridge']);
  sh('ip', ['addr', 'add', `${net24}.1/24`, 'dev', bridge]);
  sh('ip', ['link', 'set', bridge, 'up']);
  for (const n of nodes) {
    sh('ip', ['netns', 'add', n.ns]);
    sh('ip', ['link', 'add', n.veth, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', n.ns]);
    sh('ip', ['link', 'set', n.veth, 'master', bridge, 'up']);
    sh('ip', ['-n', n.ns, 'addr', 'add', `${n.ip}/24`, 'dev', 'eth0']);
    sh('ip', ['-n', n.ns, 'link', 'set', 'eth0', 'up']);
    sh('ip', ['-n', n.ns, 'link', 'set', 'lo', 'up']);
  }
}

function writeConfig(n) {
  fs.mkdirSync(n.dir, { recursive: true });
  const routes = nodes.filter((m) => m !== n).map((m) => `${m.ip}:${PORTS.route}`).join(',');
  fs.writeFileSync(path.join(n.dir, 'config.yaml'),
    `Api:\n  Port: ${PORTS.api}\n  MetricsPort: ${PORTS.metrics}\nBroker:\n  MonitoringPort: ${PORTS.mon}\n` +
    `Connectors:\n  Grpc:\n    Port: "${PORTS.grpc}"\n  Rest:\n    Port: "${PORTS.rest}"\n` +
    `Cluster:\n  Enable: true\n  Port: ${PORTS.route}\n  Routes: "${routes}"\n`);
}

function start(n) {
  const cmd = `hostname ${n.name} && exec ${binary}`;
  const p = spawn('ip', ['netns', 'exec', n.ns, 'unshare', '--uts', '/bin/sh', '-c', cmd],
    { cwd: n.dir, env: { PATH: process.env.PATH, CLUSTER_USERNAME: 'ruser', CLUSTER_PASSWORD: 'route-pass-7' } });
  p.err = '';
  // Every run's standard error, kept in the node's directory.
  const log = fs.createWriteStream(path.join(n.dir, 'stderr.log'), { flags: 'a' });
  p.stderr.on('data', (d) => {
    log.write(d);
    p.err += d;
    if (p.err.length > 4e6) p.err = p.err.slice(-2e6);
  });
  p.on('exit', () => log.end());
  p.stdout.on('data', () => {});
  p.exited = new Promise((r) => p.on('exit', (code, sig) => r(sig ? sig : code)));
  n.p = p;
  if (!n.client) n.client = new pkg.torvan.torvan(`${n.ip}:${PORTS.grpc}`, grpc.credentials.createInsecure());
}
const alive = (n) => n.p && n.p.exitCode === null && !n.p.signalCode;
const tail = (n) => (n.p ? n.p.err.slice(-3000) : '');

async function role(n) {
  if (!alive(n)) return '';
  const r = await httpGet(`http://${n.ip}:${PORTS.mon}/streaming/serverz`);
  if (r.status !== 200) return '';
  try { return JSON.parse(r.body).role || ''; } catch (e) { return ''; }
}
async function roles() {
  return Promise.all(nodes.map(role));
}
async function until(cond, ms, every = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(every);
  }
}
async function leaderIndex() {
  const rs = await roles();
  const ls = rs.map((r, i) => (r === 'Leader' ? i : -1)).filter((i) => i >= 0);
  return ls.length === 1 ? ls[0] : -1;
}
function unary(client, method, req, seconds = 3) {
  return new Promise((resolve) => client[method](req, new grpc.Metadata(),
    { deadline: new Date(Date.now() + seconds * 1000) }, (err, res) => resolve({ err, res })));
}
async function ready(n, ms = 60000) {
  const ok = await until(async () => {
    const r = await unary(n.client, 'Ping', {}, 2);
    return !r.err;
  }, ms, 200);
  if (!ok) fail(`${n.name} answers`, tail(n));
}

// Load: one queue sender and one events-store publisher per node, one call
// in flight each. A confirmed message is one answered without error.
const stats = { queue: { confirmed: new Set(), errors: 0, noAnswer: 0 }, events: { confirmed: new Set(), errors: 0, noAnswer: 0 } };
// The last queue confirmation through each node: when its call started and
// when it was answered.
const confirmedAt = nodes.map(() => ({ start: 0, end: 0 }));
const latencies = [];                     // ms of every call answered during a failover window
let inFailover = false;
const failoverErrors = new Map();  // text: count, during the failover windows
const confirmTimes = nodes.map(() => []);  // queue confirmations during the window
let loadOn = true;
const noAnswers = [];
async function sender(n, kind) {
  let k = 0;
  while (loadOn) {
    if (!alive(n)) { await sleep(50); continue; }
    const id = `${kind}-${n.name}-${k++}`;
    const t = Date.now();
    let r;
    if (kind === 'q') {
      r = await unary(n.client, 'SendQueueMessage', { MessageID: id, Channel: 'fo-q', ClientID: `qs-${n.name}`, Body: Buffer.from(id) });
    } else {
      r = await unary(n.client, 'SendEvent', { EventID: id, Channel: 'fo-es', ClientID: `es-${n.name}`, Body: Buffer.from(id), Store: true });
    }
    const s = kind === 'q' ? stats.queue : stats.events;
    if (inFailover && !r.err) latencies.push(Date.now() - t);
    if (r.err && r.err.code === grpc.status.DEADLINE_EXCEEDED) {
      s.noAnswer++;
      noAnswers.push(`${id} via ${n.name}`);
    } else if (r.err || (kind === 'q' ? r.res.IsError : !r.res.Sent)) {
      s.errors++;
      if (inFailover) {
        const text = `${kind} via ${n.name}: ${r.err ? r.err.details || r.err.message : r.res.Error}`;
        failoverErrors.set(text, (failoverErrors.get(text) || 0) + 1);
      }
      await sleep(20);
    } else {
      s.confirmed.add(id);
      if (kind === 'q') {
        confirmedAt[n.i] = { start: t, end: Date.now() };
        if (inFailover) confirmTimes[n.i].push(Date.now());
      }
    }
  }
}

// A failed expectation is printed and the run goes on, so that one run
// shows every phase; the script fails at the end.
const failures = [];
function expect(cond, what, detail) {
  if (cond) {
    console.log(`ok ${what}`);
    return true;
  }
  console.log(`fail ${what}: ${JSON.stringify(detail)}`);
  failures.push(what);
  return false;
}

const metrics = {};
function metric(name, ms) {
  (metrics[name] = metrics[name] || []).push(ms);
  console.log(`metric ${name} ${ms}`);
}

// Waits until the node that is not the leader any more and the survivors
// agree on one leader other than `old`; returns its index.
async function newLeader(old, ms) {
  return until(async () => {
    const l = await leaderIndex();
    return l >= 0 && l !== old ? l + 1 : 0;
  }, ms, 20).then((v) => (v ? v - 1 : -1));
}
// Time from t0 until every survivor has confirmed a queue send made after t0.
async function servedAgain(survivors, t0, ms) {
  const ok = await until(() => survivors.every((s) => confirmedAt[s.i].start > t0), ms, 20);
  return ok ? Math.max(...survivors.map((s) => confirmedAt[s.i].end)) - t0 : -1;
}
// The survivors' outage: watches their queue confirmations for `ms` after
// t0 and returns when the last of them ended its last pause of more than
// half a second (measured from t0), so that a node that answers once and
// then stops to settle its role counts with its whole pause.
async function outage(survivors, t0, ms) {
  await sleep(Math.max(0, t0 + ms - Date.now()));
  let back = 0;
  for (const s of survivors) {
    const times = [t0, ...confirmTimes[s.i].filter((x) => x >= t0 && x <= t0 + ms)];
    if (times.length === 1) return -1;  // never served in the window
    let end = times[1];
    for (let k = 2; k < times.length; k++)
      if (times[k] - times[k - 1] > 500) end = times[k];
    if (t0 + ms - times[times.length - 1] > 500) return -1;  // out again at the end
    back = Math.max(back, end - t0);
  }
  for (const s of survivors) confirmTimes[s.i].length = 0;
  return back;
}
async function settled() {
  // All three answer, one leads, and every node confirms sends.
  const ok = await until(async () => (await leaderIndex()) >= 0 && (await roles()).every((r) => r === 'Leader' || r === 'Follower'), 60000, 200);
  if (!ok) fail('one leader and two followers', nodes.map(tail));
  const t = Date.now();
  if ((await servedAgain(nodes, t, 30000)) < 0) fail('every node confirms sends', nodes.map(tail));
}

async function stopNode(n, what) {
  const t0 = Date.now();
  n.p.kill('SIGTERM');
  const code = await Promise.race([n.p.exited, sleep(10000).then(() => 'still running after 10 s')]);
  expect(code === 0, `${what}: ${n.name} exits 0 within 10 s of SIGTERM`, { code, took: Date.now() - t0, err: tail(n) });
  if (alive(n)) {
    n.p.kill('SIGKILL');
    await n.p.exited;
  }
}

function cut(n, on) {
  const others = nodes.filter((m) => m !== n).map((m) => m.ip).join(', ');
  const rules = on
    ? `table inet failover_cut {\n chain in { type filter hook input priority 0; ip saddr { ${others} } drop; }\n` +
      ` chain out { type filter hook output priority 0; ip daddr { ${others} } drop; }\n}\n`
    : 'delete table inet failover_cut\n';
  execFileSync('ip', ['netns', 'exec', n.ns, 'nft', '-f', '-'], { input: rules });
  n.cut = on;
}

async function main() {
  cleanupNet();
  setupNet();
  for (const n of nodes) writeConfig(n);

  start(nodes[0]);
  if (!(await until(async () => (await role(nodes[0])) === 'Leader', 60000, 200))) fail('x-0 leads', tail(nodes[0]));
  start(nodes[1]);
  start(nodes[2]);
  for (const n of nodes) await ready(n);
  const senders = [];
  for (const n of nodes) senders.push(sender(n, 'q'), sender(n, 'e'));
  await settled();
  check(true, 'three nodes serve sends');

  // kill -9 of the leader, then its restart.
  for (let round = 0; round < kills; round++) {
    const l = await leaderIndex();
    const survivors = nodes.filter((m) => m.i !== l);
    await sleep(1000);
    inFailover = true;
    const t0 = Date.now();
    nodes[l].p.kill('SIGKILL');
    await nodes[l].p.exited;
    const nl = await newLeader(l, 30000);
    if (nl < 0) fail(`kill round ${round}: a new leader`, survivors.map(tail));
    metric('kill_new_leader_ms', Date.now() - t0);
    const served = await servedAgain(survivors, t0, 30000);
    if (served < 0) fail(`kill round ${round}: survivors confirm sends again`, survivors.map(tail));
    const back = await outage(survivors, t0, 20000);
    expect(back >= 0, `kill round ${round}: survivors serve again within 20 s`, back);
    metric('kill_served_again_ms', back >= 0 ? back : 20000);
    inFailover = false;
    start(nodes[l]);
    await ready(nodes[l]);
    await settled();
    check(true, `kill round ${round}: new leader ${nodes[nl].name}, ${nodes[l].name} back`);
  }

  // SIGTERM of the leader: leadership handed over, a clean exit.
  for (let round = 0; round < stops; round++) {
    const l = await leaderIndex();
    const survivors = nodes.filter((m) => m.i !== l);
    await sleep(1000);
    inFailover = true;
    const t0 = Date.now();
    const old = nodes[l].p;
    const stopped = stopNode(nodes[l], 'leader stop');
    const nl = await newLeader(l, 30000);
    if (nl < 0) fail('leader stop: a new leader', survivors.map(tail));
    metric('stop_new_leader_ms', Date.now() - t0);
    await stopped;
    const served = await servedAgain(survivors, t0, 30000);
    if (served < 0) fail('leader stop: survivors confirm sends again', survivors.map(tail));
    const back = await outage(survivors, t0, 20000);
    expect(back >= 0, 'leader stop: survivors serve again within 20 s', back);
    metric('stop_served_again_ms', back >= 0 ? back : 20000);
    inFailover = false;
    start(nodes[l]);
    await ready(nodes[l]);
    await settled();
    expect(old.err.includes('Leadership handed over in'), 'leader stop: leadership handed over', old.err.slice(-3000));
  }

  // A partition of the leader: the majority elects another; after the heal
  // that one stays the leader.
  if (cuts) {
    const l = await leaderIndex();
    const t0 = Date.now();
    cut(nodes[l], true);
    const nl = await until(async () => {
      const rs = await roles();
      const ls = rs.map((r, i) => (r === 'Leader' && i !== l ? i : -1)).filter((i) => i >= 0);
      return ls.length === 1 ? ls[0] + 1 : 0;
    }, 30000, 20);
    if (!nl) fail('leader cut off: the majority elects a leader', nodes.map(tail));
    metric('cut_leader_new_leader_ms', Date.now() - t0);
    const stepped = await until(async () => (await role(nodes[l])) !== 'Leader', 30000, 50);
    expect(stepped, 'leader cut off: it steps down', tail(nodes[l]));
    await sleep(5000);
    cut(nodes[l], false);
    const kept = await stillLeads(nl - 1, 8000);
    expect(kept, `leader cut off: after the heal ${nodes[nl - 1].name} still leads`, nodes.map(tail));
    await settled();
  }

  // A partition of a follower: the leader never changes.
  if (cuts) {
    const l = await leaderIndex();
    const f = nodes.find((m) => m.i !== l);
    cut(f, true);
    const kept1 = await stillLeads(l, 8000);
    expect(kept1, `follower cut off: ${nodes[l].name} keeps leading`, nodes.map(tail));
    cut(f, false);
    const kept2 = await stillLeads(l, 8000);
    expect(kept2, `follower cut off: after the heal ${nodes[l].name} still leads`, nodes.map(tail));
    await settled();
  }

  // The load ends; every confirmed message is read back once.
  loadOn = false;
  await Promise.all(senders);
  const drainFrom = nodes[await leaderIndex()];
  const got = new Map();
  let empty = 0;
  while (empty < 2) {
    const r = await unary(drainFrom.client, 'ReceiveQueueMessages',
      { RequestID: `drain-${got.size}`, ClientID: 'drain', Channel: 'fo-q', MaxNumberOfMessages: 1000, WaitTimeSeconds: 1 }, 10);
    if (r.err || r.res.IsError) fail('drain the queue', r.err || r.res);
    if (r.res.Messages.length === 0) empty++;
    for (const m of r.res.Messages) {
      const id = Buffer.from(m.Body).toString();
      got.set(id, (got.get(id) || 0) + 1);
    }
  }
  const lostQ = [...stats.queue.confirmed].filter((id) => !got.has(id));
  const dupQ = [...stats.queue.confirmed].filter((id) => got.get(id) > 1);
  console.log(`queue: ${stats.queue.confirmed.size} confirmed, ${stats.queue.errors} errors, ${stats.queue.noAnswer} unanswered`);
  expect(lostQ.length === 0, 'no confirmed queue message lost', lostQ.slice(0, 20));
  expect(dupQ.length === 0, 'no confirmed queue message twice', dupQ.slice(0, 20));

  // A read ends once nothing has come for a while: long enough that a pause
  // of the store's delivery (a redelivery wait, a snapshot, a loaded
  // machine) does not end it early. A read that stops before it has every
  // confirmed message is followed by another from the sequence after its
  // last, so that a stream that stops delivering is told apart from
  // messages that are not stored; each stop is printed, and the test fails
  // on one: a reader that takes every message as it comes is never left
  // waiting by its stream.
  const events = new Set();
  let readStops = 0;
  let lastSeq = 0;
  const readFrom = (seq) => new Promise((resolve) => {
    const call = drainFrom.client.SubscribeToEvents(seq === 0
      ? { SubscribeTypeData: 2, Channel: 'fo-es', ClientID: 'es-drain', EventsStoreTypeData: 2 }
      : { SubscribeTypeData: 2, Channel: 'fo-es', ClientID: 'es-drain', EventsStoreTypeData: 4, EventsStoreTypeValue: String(seq) });
    let got = 0;
    let quiet = setTimeout(() => call.cancel(), 15000);
    call.on('data', (e) => {
      events.add(Buffer.from(e.Body).toString());
      lastSeq = Math.max(lastSeq, Number(e.Sequence));
      got++;
      clearTimeout(quiet);
      quiet = setTimeout(() => call.cancel(), 10000);
    });
    call.on('error', () => {});
    call.on('status', (st) => resolve({ got, status: st.code === grpc.status.CANCELLED ? 'quiet' : `${st.code} ${st.details}` }));
  });
  const missing = () => [...stats.events.confirmed].filter((id) => !events.has(id)).length;
  for (let read = 0, seq = 0; read < 5; read++) {
    const r = await readFrom(seq);
    if (missing() === 0 || r.got === 0) break;
    console.log(`events store: a read from sequence ${seq} ended (${r.status}) after ${r.got} messages with ` +
      `${missing()} confirmed still to come; reading on from sequence ${lastSeq + 1}`);
    readStops++;
    seq = lastSeq + 1;
  }
  const lostE = [...stats.events.confirmed].filter((id) => !events.has(id));
  console.log(`events store: ${events.size} read back, ${stats.events.confirmed.size} confirmed, ${stats.events.errors} errors, ` +
    `${stats.events.noAnswer} unanswered, ${lostE.length} confirmed missing`);
  const answered = stats.queue.noAnswer + stats.events.noAnswer === 0;
  if (strictAnswers) {
    expect(answered, 'every call answered before its deadline', noAnswers.slice(0, 20));
    expect(lostE.length === 0, 'no confirmed events-store message lost', lostE.slice(0, 20));
    expect(readStops === 0, 'events store read back in one stream', `${readStops} reads stopped early`);
  } else {
    console.log(`not checked: ${noAnswers.length} calls unanswered, ${lostE.length} confirmed events-store messages lost, ` +
      `${readStops} events-store reads stopped early`);
  }
  for (const [name, v] of Object.entries(metrics)) {
    const s = [...v].sort((a, b) => a - b);
    console.log(`median ${name} ${s[Math.floor(s.length / 2)]} (${v.join(', ')})`);
  }
  for (const [text, count] of failoverErrors) console.log(`failover error x${count}: ${text}`);
  if (latencies.length) {
    const s = [...latencies].sort((a, b) => a - b);
    console.log(`failover calls answered ${s.length}, latency median ${s[Math.floor(s.length / 2)]} ms, ` +
      `p99 ${s[Math.floor(s.length * 0.99)]} ms`);
  }

  for (const n of nodes) n.client.close();
  await Promise.all(nodes.map((n) => stopNode(n, 'final stop')));
  cleanupNet();
  if (failures.length) {
    console.log(`fail ${failures.length} checks: ${failures.join('; ')}`);
    process.exit(1);
  }
}

// Whether node l is the only leader on every look for `ms`.
async function stillLeads(l, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const rs = await roles();
    if (rs[l] !== 'Leader' || rs.filter((r) => r === 'Leader').length !== 1) {
      console.log(`roles: ${JSON.stringify(rs)}`);
      return false;
    }
    await sleep(100);
  }
  return true;
}

main().then(() => process.exit(0), (e) => fail('failover', e));
