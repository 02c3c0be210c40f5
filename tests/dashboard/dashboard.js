// The dashboard of a real torvan process: its four WebSocket feeds under npm
// ws with grpc-js traffic, a restart that keeps counters and charts, and our
// pages in a headless chromium driven by playwright-core.
//
//   node dashboard.js <torvan binary> <proto file> <work dir> <part>
//
// The part is "feeds", "restart", "pages", "pages-auth", "cluster" or
// "cluster-restart"; each runs on processes of its own.
// Prints one "ok <check>" line per passed check and exits 1 on the first
// failure. Every port is picked free.
'use strict';

const path = require('path');
const fs = require('fs');
const { execFileSync } = require('child_process');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const { onFail, check, sleep, freePort, httpGet, httpPostJSON } = require(path.join(__dirname, '..', 'node', 'harness.js'));

const [binary, protoPath, workDir, part] = process.argv.slice(2);
const { Torvan, unary, sendEvent, eventually, openWs, grpc, children } =
  require(path.join(__dirname, '..', 'node', 'torvan.js'))(binary, protoPath, workDir);
onFail(() => { for (const c of children) c.kill('SIGKILL'); });

const errorText = (r) => { try { return JSON.parse(r.body).error_string; } catch (e) { return r.body; } };
const act = async (t, type, data) => JSON.parse((await httpPostJSON(t.api, '/api/request', { type, data })).body);
const view = async (t) => JSON.parse((await httpGet(`${t.base}/api/cluster-snapshot`)).body).data;
const channelOf = (v, family, name) => v && v[family] && (v[family].channelsList || []).find((c) => c.name === name);
const lines = (t, text) => t.err.split('\n').filter((l) => l.includes(text)).length;
const metric = async (t, prefix) => (await httpGet(`${t.base}/metrics`)).body.split('\n').find((l) => l.startsWith(prefix));

async function feeds(a) {
  const ws = (route) => `ws://127.0.0.1:${a.api}${route}`;
  // Refusals come before the upgrade, in the envelope.
  let r = await openWs(ws('/api/subscribe/pubsub?subscribe_type=queries&channel=x'));
  check(r.refused === 200 && errorText(r) === 'unknown subscribe type: queries', 'pubsub feed: "queries" is refused', r);
  r = await openWs(ws('/api/subscribe/cqrs?subscribe_type=events&channel=x'));
  check(r.refused === 200 && errorText(r) === 'unknown subscribe type: events', 'cqrs feed: "events" is refused', r);
  r = await openWs(ws('/api/subscribe/pubsub?subscribe_type=events'));
  check(r.refused === 200 && errorText(r) === 'channel is empty', 'pubsub feed without a channel is refused', r);

  // Events sent by grpc-js reach the feed; its end removes the subscription.
  const closedBefore = lines(a, 'connection closed, reason');
  r = await openWs(ws('/api/subscribe/pubsub?subscribe_type=events&channel=feed-ev'));
  check(r.ws, 'pubsub feed: upgraded', r);
  let sent = await unary(a.client, 'SendEvent', { ClientID: 'grpc-peer', Channel: 'feed-ev', Body: Buffer.from('{"n":1}') });
  check(!sent.err, 'pubsub feed: grpc-js event sent', sent);
  let msg = JSON.parse(await r.ws.next());
  check(msg.body && msg.body.n === 1 && msg.messageId, 'pubsub feed: the grpc-js event arrives as JSON', msg);
  const clients = 'torvan_clients_count{channel="feed-ev"';
  // The exporter counts the subscription from its queue of reports, some
  // milliseconds after the feed opened.
  check(await eventually(async () => / 1$/.test(await metric(a, clients))), 'pubsub feed: one subscriber while open',
    await metric(a, clients));
  r.ws.close();
  check(await eventually(async () => / 0$/.test(await metric(a, clients))), 'pubsub feed: closing it drops the subscription',
    await metric(a, clients));
  check(await eventually(async () => lines(a, 'connection closed, reason') === closedBefore + 1) &&
    (await sleep(300), lines(a, 'connection closed, reason') === closedBefore + 1),
  'pubsub feed: its end is logged once', a.err.slice(-2000));

  // A query sent by grpc-js reaches the cqrs feed and is answered from the
  // dashboard.
  r = await openWs(ws('/api/subscribe/cqrs?subscribe_type=queries&channel=feed-q'));
  check(r.ws, 'cqrs feed: upgraded', r);
  const asked = unary(a.client, 'SendRequest', { ClientID: 'grpc-peer', Channel: 'feed-q', RequestTypeData: 2,
    Timeout: 8000, Body: Buffer.from('question') });
  msg = JSON.parse(await r.ws.next());
  check(msg.body === 'question' && msg.replyChannel && msg.isCommand === false, 'cqrs feed: the grpc-js query arrives', msg);
  const answered = await act(a, 'send_cqrs_message_response', { requestId: msg.requestId, replyChannel: msg.replyChannel,
    body: 'answer', executed: true });
  check(!answered.error, 'cqrs feed: answered from the dashboard', answered);
  const got = await asked;
  check(!got.err && got.res.Executed && got.res.Body.toString() === 'answer', 'cqrs feed: grpc-js gets the answer', got);
  r.ws.close();

  // The cluster view every 2 s, each ending with a newline. The feed sends
  // nothing until the first snapshot (5 s after the start, then the next
  // feed tick), which may come up to 7 s after the feed opened.
  r = await openWs(ws('/api/connection'));
  check(r.ws, 'cluster-view feed: upgraded', r);
  const first = await r.ws.next(15000);
  const t1 = Date.now();
  const second = await r.ws.next(6000);
  const gap = Date.now() - t1;
  check(first && second && second.endsWith('\n') && JSON.parse(second).hostsInfo.length === 1 && gap > 1200 &&
    gap < 3500, `cluster-view feed: a view every 2 s (${gap} ms apart)`, { first: first && first.slice(0, 200), gap });
  r.ws.close();

  // The queue stream: poll, ack, poll, reject; the rejected message goes back.
  for (const body of ['first', 'second'])
    check(!(await act(a, 'send_queue_message', { channel: 'feed-stream', body })).error, `queue stream: "${body}" queued`);
  r = await openWs(ws('/api/stream_queue_messages'));
  check(r.ws, 'queue stream: upgraded', r);
  const poll = { requestType: 'stream_queue_messages', channel: 'feed-stream', visibilitySeconds: 30, waitSeconds: 5 };
  r.ws.send(JSON.stringify(poll));
  let res = JSON.parse(await r.ws.next());
  check(res.requestType === 'stream_queue_messages' && res.message && res.message.body === 'first' && !res.isError,
    'queue stream: poll gives the first message', res);
  r.ws.send(JSON.stringify({ requestType: 'ack_queue_messages', refSequence: res.message.sequence }));
  res = JSON.parse(await r.ws.next());
  check(res.requestType === 'ack_queue_messages' && !res.isError, 'queue stream: ack answered', res);
  r.ws.send(JSON.stringify(poll));
  res = JSON.parse(await r.ws.next());
  check(res.message && res.message.body === 'second', 'queue stream: poll gives the second message', res);
  r.ws.send(JSON.stringify({ requestType: 'reject_queue_messages', refSequence: res.message.sequence }));
  const rejected = await r.ws.next();
  res = JSON.parse(rejected);
  check(res.requestType === 'reject_queue_messages' && !res.isError && rejected.endsWith('\n'),
    'queue stream: reject answered, with a newline', res);
  r.ws.close();
  const waiting = async () => {
    const q = JSON.parse((await httpGet(`${a.base}/v1/stats/queues`)).body).data.queues.find((x) => x.name === 'feed-stream');
    return q && q.waiting;
  };
  check(await eventually(async () => (await waiting()) === 1), 'queue stream: the rejected message is back', await waiting());

  // A message that is no JSON gets no answer; the feed still ends with its peer.
  const parsedBefore = lines(a, 'error parsing request');
  const closed = lines(a, 'connection closed, reason');
  r = await openWs(ws('/api/stream_queue_messages'));
  r.ws.send('not json');
  r.ws.send(JSON.stringify(poll));
  check(await r.ws.next(1500) === null && lines(a, 'error parsing request') === parsedBefore + 1,
    'queue stream: a non-JSON message is logged and nothing after it is read', a.err.slice(-1500));
  r.ws.close();
  check(await eventually(async () => lines(a, 'connection closed, reason') === closed + 1),
    'queue stream: the feed ends when its peer leaves', a.err.slice(-1500));
  check(await eventually(async () => (await waiting()) === 1), 'queue stream: nothing was taken after the bad message',
    await waiting());
}

async function restart(a) {
  for (let i = 0; i < 3; i++) check(!(await sendEvent(a, 'kept')).err, `restart: event ${i + 1} sent`);
  check(await eventually(async () => channelOf(await view(a), 'pubsub', 'kept'), null, 12000),
    'restart: the channel is in the cluster view');
  // Traffic between two views goes into the charts.
  for (let i = 0; i < 2; i++) await sendEvent(a, 'kept');
  const lastDiff = async (t) => JSON.parse((await httpGet(`${t.base}/api/last-diff`)).body).data;
  check(await eventually(async () => 'events/kept' in (await lastDiff(a))), 'restart: chart buckets filled');
  await sleep(1000);  // the tick that filled them saves them next
  const before = channelOf(await view(a), 'pubsub', 'kept');
  const stopped = await a.stop();
  check(stopped.code === 0, 'restart: stopped', stopped);
  const b = new Torvan(path.basename(a.dir), fs.readFileSync(path.join(a.dir, 'config.yaml')).toString().trim().split('\n'));
  Object.assign(b, { api: a.api, grpcPort: a.grpcPort, base: a.base });
  await b.ready();
  check(await eventually(async () => (await view(b)) !== null, null, 12000), 'restart: a cluster view after the first tick');
  const after = channelOf(await view(b), 'pubsub', 'kept');
  check(after && after.total.messages >= before.total.messages && before.total.messages >= 5,
    'restart: the channel keeps its counters', { before: before && before.total, after: after && after.total });
  const charts = (await act(b, 'get_charts_array', { channel: 'events/kept', time_range: '1h', time_zone: 0 })).data;
  const points = charts.incomingMessages.data.map(Number).reduce((x, y) => x + y, 0);
  check('events/kept' in (await lastDiff(b)) && points >= 2, `restart: the charts are kept (${points} messages)`, charts);
  return b;
}

// Headless chromium with one page whose console errors and uncaught
// failures are collected; null (the part is skipped) without chromium or
// playwright-core. waitFor resolves whether fn(arg) came true in time.
async function openBrowser(what) {
  const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((f) => fs.existsSync(f));
  if (!chromium || !fs.existsSync(path.join(modules, 'playwright-core'))) {
    console.log(`skip ${what}: chromium or playwright-core is not installed`);
    return null;
  }
  const { chromium: browserType } = require(path.join(modules, 'playwright-core'));
  const browser = await browserType.launch({ executablePath: chromium, args: ['--no-sandbox'], headless: true });
  onFail(() => browser.close());
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  const waitFor = async (fn, arg, timeout = 12000) => {
    try {
      await page.waitForFunction(fn, arg, { timeout });
      return true;
    } catch (e) {
      return false;
    }
  };
  return { browser, page, problems, waitFor };
}

// Our pages in headless chromium; skipped without chromium or playwright-core.
async function pages(a) {
  const b = await openBrowser('pages');
  if (!b) return;
  const { browser, page, problems } = b;
  const waitFor = (what, fn, arg, timeout) => b.waitFor(fn, arg, timeout);

  await page.goto(`${a.base}/dashboard/`);
  check(await waitFor('status', () => document.getElementById('dashboard').textContent === 'ready'),
    'pages: the dashboard page loads', problems);
  check(!(await sendEvent(a, 'page-ev')).err, 'pages: grpc-js event sent');
  const row = 'tr[data-key="events/page-ev"] .in-messages';
  check(await waitFor('row', (sel) => document.querySelector(sel), row), 'pages: the channel shows within two ticks');
  const count = Number(await page.textContent(row));
  await page.evaluate(() => { window.notReloaded = true; });
  for (let i = 0; i < 3; i++) await sendEvent(a, 'page-ev');
  check(await waitFor('count', ([sel, n]) => window.notReloaded && Number(document.querySelector(sel).textContent) >= n + 3,
    [row, count]), 'pages: more events raise its count without a reload', await page.textContent(row));
  check(await waitFor('cards', () => document.querySelectorAll('#cards .card').length === 4 &&
    document.querySelectorAll('#hosts tr').length === 1), 'pages: the cards and the host');
  await page.click('tr[data-key="events/page-ev"]');
  check(await waitFor('chart', () => document.querySelector('#chart svg polyline.incomingMessages')),
    'pages: a channel\'s chart as SVG');

  await page.goto(`${a.base}/pubsub/`);
  await page.fill('#pubsub-channel', 'page-live');
  await page.selectOption('#pubsub-type', 'events');
  await page.click('#pubsub-subscribe');
  check(await waitFor('subscribed', () => document.getElementById('pubsub-state').textContent === 'subscribed'),
    'pages: the pub/sub page subscribes');
  await unary(a.client, 'SendEvent', { ClientID: 'grpc-peer', Channel: 'page-live', Body: Buffer.from('live-body') });
  check(await waitFor('live', () => document.getElementById('pubsub-feed').textContent.includes('live-body')),
    'pages: the pub/sub page shows a body live');

  await page.goto(`${a.base}/queues/`);
  await page.fill('#queue-channel', 'page-q');
  await page.fill('#queue-body', 'queued-body');
  await page.click('#queue-send');
  check(await waitFor('sent', () => document.getElementById('queue-status').textContent.startsWith('sent ')),
    'pages: the queue page sends');
  await page.click('#queue-receive');
  check(await waitFor('received', () => document.getElementById('queue-messages').textContent.includes('queued-body')),
    'pages: the queue page receives');
  await browser.close();
  check(problems.length === 0, 'pages: no console error', problems);
}

// Every page with authentication on, the token given in the page: a wrong
// one is refused, the right one is kept for the tab's later pages; the
// queue's send, peek, receive and purge (cancelled, then confirmed); an event
// and an events-store channel watched, the latter from its first message and
// from a sequence; a command and a query answered on the page; the node's
// clients as the statistics count them; no console error.
async function pagesAuth(a, secret) {
  const b = await openBrowser('pages');
  if (!b) return;
  const { browser, page, problems, waitFor } = b;
  const jose = require(path.join(modules, 'jose'));
  const token = await new jose.SignJWT({ sub: 'operator' }).setProtectedHeader({ alg: 'HS256' })
    .setExpirationTime('10m').sign(new TextEncoder().encode(secret));
  const get = async (route) => (await (await fetch(a.base + route, { headers: { Authorization: 'Bearer ' + token } }))
    .json()).data;
  const waiting = async (q) => ((await get('/v1/stats/queues')).queues.find((x) => x.name === q) || {}).waiting;
  const textOf = (sel) => page.evaluate((s) => (document.querySelector(s) || {}).textContent, sel);
  const useToken = async (t) => {
    await page.fill('#token', t);
    await Promise.all([page.waitForNavigation(), page.click('#token-set')]);
  };

  await page.goto(`${a.base}/dashboard/`);
  check(await waitFor(() => document.getElementById('token-state').textContent ===
    'a token is needed: invalid authentication header'), 'pages auth: without a token the page asks for one',
  await textOf('#token-state'));
  await page.fill('#token', 'two words');
  await page.click('#token-set');
  check(await waitFor(() => document.getElementById('token-state').textContent.startsWith('not a token: ')),
    'pages auth: a token that no header can carry is not taken', await textOf('#token-state'));
  await useToken('not-a-token');
  check(await waitFor(() => document.getElementById('token-state').textContent.startsWith('token refused: ')),
    'pages auth: a wrong token is refused', await textOf('#token-state'));
  await useToken(token);
  check(await waitFor(() => document.getElementById('token-state').textContent === 'token accepted' &&
    document.getElementById('dashboard').textContent === 'ready'), 'pages auth: the token is accepted',
  [await textOf('#token-state'), await textOf('#dashboard')]);

  // Dashboard: the live view through the feed, a channel's chart at once,
  // with its axes.
  check(!(await sendEvent(a, 'auth-ev', token)).err, 'pages auth: grpc-js event sent with the token');
  check(await waitFor(() => document.querySelector('tr[data-key="events/auth-ev"]') &&
    document.querySelectorAll('#hosts tr').length === 1), 'pages auth: the dashboard shows the channel and the host');
  check(await waitFor(() => document.querySelector('#chart svg .x-title') &&
    document.querySelector('#chart svg .y-title').textContent === 'messages / 2 min' &&
    document.querySelectorAll('#chart svg .y-tick').length === 3 && document.querySelectorAll('#chart svg .x-tick').length > 1),
  'pages auth: a chart without a click, with time and count axes and units',
  await page.evaluate(() => document.getElementById('chart').innerHTML.slice(0, 600)));

  // Queues: send two, peek (both stay), receive (both taken), then purge.
  await page.goto(`${a.base}/queues/`);
  await page.fill('#queue-channel', 'auth-q');
  for (const body of ['one', 'two']) {
    await page.fill('#queue-body', body);
    await page.click('#queue-send');
    check(await waitFor(() => document.getElementById('queue-status').textContent.startsWith('sent ')),
      `pages auth: queue message "${body}" sent`, await textOf('#queue-status'));
    await page.evaluate(() => { document.getElementById('queue-status').textContent = ''; });
  }
  check(await waitFor(() => {
    const r = document.querySelector('tr[data-queue="auth-q"] .waiting');
    return r && r.textContent === '2';
  }), 'pages auth: the queue list shows the queue with 2 waiting', await textOf('#queue-list'));
  await page.click('#queue-peek');
  check(await waitFor(() => document.getElementById('queue-status').textContent === 'peeked 2' &&
    document.querySelectorAll('#queue-messages li.peeked').length === 2), 'pages auth: peek shows both messages',
  await textOf('#queue-status'));
  check((await waiting('auth-q')) === 2, 'pages auth: a peek leaves them in the queue', await waiting('auth-q'));
  // The row's counts: the peek delivered nothing and nobody reads the queue
  // now; the receive delivered both.
  const rowCounts = () => {
    const r = document.querySelector('tr[data-queue="auth-q"]');
    return r ? r.querySelector('.delivered').textContent + '/' + r.querySelector('.subscribers').textContent : '';
  };
  check(await waitFor(() => {
    const r = document.querySelector('tr[data-queue="auth-q"]');
    return r && r.querySelector('.delivered').textContent === '0' && r.querySelector('.subscribers').textContent === '0';
  }), 'pages auth: after the peek the row shows 0 delivered and 0 subscribers', await page.evaluate(rowCounts));
  await page.click('#queue-receive');
  check(await waitFor(() => document.getElementById('queue-status').textContent === 'received 2' &&
    document.getElementById('queue-messages').textContent.includes('one')), 'pages auth: receive takes them',
  await textOf('#queue-status'));
  check(await eventually(async () => (await waiting('auth-q')) === 0), 'pages auth: the queue is empty after the receive');
  check(await waitFor(() => {
    const r = document.querySelector('tr[data-queue="auth-q"]');
    return r && r.querySelector('.delivered').textContent === '2' && r.querySelector('.subscribers').textContent === '0';
  }), 'pages auth: after the receive the row shows 2 delivered', await page.evaluate(rowCounts));
  for (const body of ['three', 'four']) {
    await page.fill('#queue-body', body);
    await page.click('#queue-send');
  }
  check(await eventually(async () => (await waiting('auth-q')) === 2), 'pages auth: two more queued');
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await page.click('#queue-purge');
  check(await waitFor(() => document.getElementById('queue-status').textContent === 'purge cancelled') &&
    asked.includes('auth-q'), 'pages auth: purge asks first; cancelled, nothing goes', asked);
  check((await waiting('auth-q')) === 2, 'pages auth: both messages are still there', await waiting('auth-q'));
  page.once('dialog', (d) => d.accept());
  await page.click('#queue-purge');
  check(await waitFor(() => document.getElementById('queue-status').textContent === 'purged 2'),
    'pages auth: purge confirmed removes both', await textOf('#queue-status'));
  check(await eventually(async () => (await waiting('auth-q')) === 0), 'pages auth: the statistics agree');
  check(await waitFor(() => document.querySelector('#queue-chart svg .y-title')), 'pages auth: the queue\'s chart');

  // Pub/Sub: an event watched live; an events-store channel from its first
  // message, then from sequence 2.
  await page.goto(`${a.base}/pubsub/`);
  const subscribe = async (kind, channel, start, value) => {
    await page.fill('#pubsub-channel', channel);
    await page.selectOption('#pubsub-type', kind);
    if (start) await page.selectOption('#pubsub-start', start);
    if (value !== undefined) await page.fill('#pubsub-start-value', value);
    await page.click('#pubsub-subscribe');
  };
  const sendFromPage = async (kind, channel, body) => {
    await page.fill('#pubsub-send-channel', channel);
    await page.selectOption('#pubsub-send-type', kind);
    await page.fill('#pubsub-body', body);
    await page.evaluate(() => { document.getElementById('pubsub-status').textContent = ''; });
    await page.click('#pubsub-send');
    return waitFor(() => document.getElementById('pubsub-status').textContent === 'sent');
  };
  await subscribe('events', 'auth-live');
  check(await waitFor(() => document.getElementById('pubsub-state').textContent === 'subscribed'),
    'pages auth: the events feed opens with the token', await textOf('#pubsub-state'));
  check(await sendFromPage('events', 'auth-live', 'live-body'), 'pages auth: an event sent from the page');
  check(await waitFor(() => document.getElementById('pubsub-feed').textContent.includes('live-body')),
    'pages auth: the event shows on the feed');
  for (const body of ['es-1', 'es-2', 'es-3'])
    check(await sendFromPage('events_store', 'auth-es', body), `pages auth: events-store message ${body} sent`);
  await subscribe('events_store', 'auth-es', '2');
  const feedItems = () => page.evaluate(() => [...document.querySelectorAll('#pubsub-feed li')].map((l) => l.textContent)
    .reverse().join(','));
  check(await waitFor(() => document.querySelectorAll('#pubsub-feed li').length === 3) &&
    (await feedItems()) === '#1 es-1,#2 es-2,#3 es-3', 'pages auth: the events store from its first message',
  await feedItems());
  await subscribe('events_store', 'auth-es', '4', '2');
  check(await waitFor(() => document.querySelectorAll('#pubsub-feed li').length === 2) &&
    (await sleep(500), await feedItems()) === '#2 es-2,#3 es-3', 'pages auth: the events store from sequence 2',
  await feedItems());

  // Commands and queries: each sent from the page, watched and answered on it.
  await page.goto(`${a.base}/cqrs/`);
  for (const [kind, answer] of [['commands', 'done'], ['queries', 'the-answer']]) {
    await page.fill('#cqrs-channel', 'auth-' + kind);
    await page.selectOption('#cqrs-type', kind);
    await page.click('#cqrs-subscribe');
    check(await waitFor(() => document.getElementById('cqrs-state').textContent === 'subscribed'),
      `pages auth: the ${kind} feed opens`, await textOf('#cqrs-state'));
    await page.fill('#cqrs-send-channel', 'auth-' + kind);
    await page.selectOption('#cqrs-send-type', kind);
    await page.fill('#cqrs-body', 'ask-' + kind);
    await page.fill('#cqrs-answer', answer);
    await page.click('#cqrs-send');
    check(await waitFor((b) => document.getElementById('cqrs-feed').textContent.includes(b), 'ask-' + kind),
      `pages auth: the ${kind} request shows on the feed`);
    await page.click('#cqrs-feed li button.respond');
    check(await waitFor(() => document.querySelector('#cqrs-feed li.ok')), `pages auth: the ${kind} answer is taken`);
    const result = await (await page.waitForFunction(() => {
      const t = document.getElementById('cqrs-result').textContent;
      return t.startsWith('{') && t;
    }, null, { timeout: 12000 })).jsonValue();
    const r = JSON.parse(result);
    check(r.executed === true && (kind === 'commands' || r.body === answer),
      `pages auth: the page gets the ${kind} answer`, result);
  }

  // Nodes: the host's clients as /v1/stats/clients counts them; none
  // connected once the feeds are closed, one with a grpc-js subscriber.
  await page.goto(`${a.base}/nodes/`);
  const shown = () => textOf('#hosts tr .clients');
  const online = async () => (await get('/v1/stats/clients')).TotalOnline;
  check(await eventually(async () => (await shown()) === '0' && (await online()) === 0, null, 15000),
    'pages auth: no client connected, none shown', [await shown(), await online()]);
  const md = new grpc.Metadata();
  md.set('authorization', token);
  const sub = a.client.SubscribeToEvents({ ClientID: 'watcher', Channel: 'auth-watch', SubscribeTypeData: 1 }, md);
  sub.on('error', () => {});
  check(await eventually(async () => (await shown()) === '1' && (await online()) === 1, null, 15000),
    'pages auth: a grpc-js subscriber shows as one client, as the statistics count it', [await shown(), await online()]);
  sub.cancel();
  check(problems.length === 0, 'pages auth: no console error', problems);

  // A refused events-store start shows the server's own text; the failed
  // handshake is the one console error it makes.
  await page.goto(`${a.base}/pubsub/`);
  await subscribe('events_store', 'auth-es', '4', 'abc');
  check(await waitFor(() => document.getElementById('pubsub-state').textContent.startsWith(
    'refused: error parsing sequence value, error: ')), 'pages auth: a refused start shows the server\'s reason',
  await textOf('#pubsub-state'));
  check(problems.every((p) => p.includes('WebSocket connection to')), 'pages auth: no other console error', problems);
  await browser.close();
}

// Three nodes in cluster mode on loopback, each in its own UTS namespace
// (host names x-0 to x-2) with its own ports. Null without the rights for
// unshare.
async function threeNodes() {
  try {
    execFileSync('unshare', ['--uts', 'true'], { stdio: 'ignore' });
  } catch (e) {
    console.log('skip cluster: no rights for unshare --uts');
    return null;
  }
  const ports = [];
  for (let i = 0; i < 3; i++) ports.push(await Promise.all([0, 1, 2, 3, 4, 5, 6].map(() => freePort())));
  const routes = ports.map((p) => `127.0.0.1:${p[4]}`).join(',');
  const start = (i) => {
    const [api, g, r, m, route, b, mp] = ports[i];
    const t = new Torvan(`x-${i}`, [`Host: x-${i}`, 'Api:', `  Port: ${api}`, `  MetricsPort: ${mp}`, 'Broker:', `  Port: ${b}`,
      `  MonitoringPort: ${m}`, 'Connectors:', '  Grpc:', `    Port: "${g}"`, '  Rest:', `    Port: "${r}"`, 'Cluster:',
      '  Enable: true', `  Port: ${route}`, `  Routes: "${routes}"`, '  Username: ruser', '  Password: route-secret'],
    ['unshare', '--uts', 'sh', '-c', `hostname x-${i} && exec "$0"`]);
    return Object.assign(t, { api, grpcPort: g, base: `http://127.0.0.1:${api}` });
  };
  const nodes = [0, 1, 2].map(start);
  await Promise.all(nodes.map((n) => n.ready()));
  nodes.start = start;
  return nodes;
}
const stopAll = async (nodes) => {
  const stops = await Promise.all(nodes.map((n) => n.stop()));
  check(stops.every((s) => s.code === 0), 'cluster: every node stops cleanly', stops);
};
const hostsOf = async (n) => ((await view(n)) || { hostsInfo: [] }).hostsInfo.map((h) => `${h.host}:${h.status}`).join(',');
const hasQueue = async (n, q) => !!channelOf(await view(n), 'queues', q);

// Every view lists the three hosts; a queue used only on x-1 shows on the
// others; a delete from x-2 clears it everywhere, the stored queue deleted
// by the leader alone.
async function cluster() {
  const nodes = await threeNodes();
  if (!nodes) return;
  const all = 'x-0:Running,x-1:Running,x-2:Running';
  for (const n of nodes)
    check(await eventually(async () => (await hostsOf(n)) === all, null, 20000), `cluster: ${path.basename(n.dir)} lists three hosts`,
      await hostsOf(n));
  check(!(await act(nodes[1], 'send_queue_message', { channel: 'only-x1', body: 'm' })).error, 'cluster: a queue used on x-1');
  for (const i of [0, 2])
    check(await eventually(async () => hasQueue(nodes[i], 'only-x1'), null, 15000), `cluster: x-${i} shows the queue used on x-1`);
  const deleted = await act(nodes[2], 'delete_channel', { type: 'queues', channel: 'only-x1' });
  check(!deleted.error, 'cluster: a delete from x-2 is answered', deleted);
  for (const i of [0, 1, 2])
    check(await eventually(async () => !(await hasQueue(nodes[i], 'only-x1'))), `cluster: the delete clears x-${i}'s view`);
  check(lines(nodes[0], 'broker deleting channel _QUEUES_.only-x1') === 1 &&
    lines(nodes[1], 'since he is not the leader') === 1 && lines(nodes[2], 'since he is not the leader') === 1,
  'cluster: only the leader deletes the stored queue');
  await stopAll(nodes);
}

// A node killed with SIGKILL reads "Disconnected" on the others and,
// restarted with an empty database, takes its base from them.
async function clusterRestart() {
  const nodes = await threeNodes();
  if (!nodes) return;
  // The cluster settles (a leader, every node's first snapshot) before traffic.
  check(await eventually(async () => (await hostsOf(nodes[1])) === 'x-0:Running,x-1:Running,x-2:Running', null, 20000),
    'cluster: x-1 lists three hosts', await hostsOf(nodes[1]));
  let sent;
  check(await eventually(async () => !(sent = await act(nodes[1], 'send_queue_message', { channel: 'kept-x1', body: 'm' }))
    .error), 'cluster: a queue kept on x-1', sent);
  check(await eventually(async () => hasQueue(nodes[0], 'kept-x1'), null, 20000), 'cluster: x-0 shows it');
  nodes[1].proc.kill('SIGKILL');
  await nodes[1].exited;
  for (const i of [0, 2])
    check(await eventually(async () => (await hostsOf(nodes[i])).includes('x-1:Disconnected'), null, 25000),
      `cluster: x-${i} reads x-1 as disconnected`, { hosts: await hostsOf(nodes[i]), log: nodes[i].err.slice(-4000) });
  fs.rmSync(path.join(nodes[1].dir, 'store'), { recursive: true, force: true });
  nodes[1] = nodes.start(1);
  await nodes[1].ready();
  check(await eventually(async () => lines(nodes[1], 'loading last entities group from cluster snapshot') === 1, null, 15000),
    'cluster: x-1 restarted empty takes its base from the cluster', nodes[1].err.slice(-2000));
  const own = async () => JSON.parse((await httpGet(`${nodes[1].base}/api/snapshot`)).body).data;
  check(await eventually(async () => !!channelOf(await own(), 'queues', 'kept-x1')), 'cluster: x-1 knows its queue again');
  await stopAll(nodes);
}

async function main() {
  if (part === 'cluster') return cluster();
  if (part === 'cluster-restart') return clusterRestart();
  if (part === 'pages-auth') {
    const secret = 'pages-' + Date.now().toString(36) + Math.random().toString(36).slice(2);
    const a = await Torvan.make(part, ['Log:', '  Level: 1', 'Authentication:', '  Enable: true', '  JwtConfig:',
      `    Key: "${secret}"`, '    SignatureType: HS256']);
    await a.ready();
    await pagesAuth(a, secret);
    return a.stop();
  }
  const parts = { feeds, restart, pages };
  let a = await Torvan.make(part, ['Log:', '  Level: 1']);
  await a.ready();
  a = (await parts[part](a)) || a;
  await a.stop();
}

main().then(() => process.exit(0)).catch((e) => { console.log(`fail unexpected: ${e.stack}`); for (const c of children) c.kill('SIGKILL'); process.exit(1); });
