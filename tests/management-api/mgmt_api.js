// The management API of real torvan processes: its listener and start
// failure, statistics of gRPC traffic, the metrics text, the live-monitor
// routes under npm ws with origins, tokens (jose) and access rules, a stop
// with a monitor socket open, and two processes on one host.
//
//   node mgmt_api.js <torvan binary> <proto file> <work dir>
//
// Prints one "ok <check>" line per passed check and exits 1 on the first
// failure. Every port is picked free.
'use strict';

const path = require('path');
const fs = require('fs');
const { spawn, execSync, execFileSync } = require('child_process');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const jose = require(path.join(modules, 'jose'));
const { onFail, fail, check, sleep, freePort, httpGet, httpPostJSON } = require(path.join(__dirname, '..', 'node',
  'harness.js'));

const [binary, protoPath, workDir] = process.argv.slice(2);
const { Torvan, unary, sendEvent, eventually, channels, openWs, pkg, children } =
  require(path.join(__dirname, '..', 'node', 'torvan.js'))(binary, protoPath, workDir);

const errorText = (r) => { try { return JSON.parse(r.body).error_string; } catch (e) { return r.body; } };

async function main() {
  const a = await Torvan.make('a', ['Log:', '  Level: 1']);
  await a.ready();
  const ss = execSync('ss -ltn').toString();
  check(ss.includes(`0.0.0.0:${a.api} `), 'the API listens on every interface', ss);

  // Statistics count what grpc-js sends, and the metrics text is sound.
  for (let i = 0; i < 3; i++) {
    const res = await sendEvent(a, 'mgmt-a');
    check(!res.err && res.res.Sent, `grpc-js event ${i + 1} sent`, res);
  }
  check(await eventually(async () => {
    const r = JSON.parse((await httpGet(`${a.base}/v1/stats/channels`)).body);
    const c = r.data.Channels.find((x) => x.name === 'mgmt-a' && x.kind === 'events');
    return c && c.total_messages >= 3 && r.data.Summery.some((s) => s.kind === 'events');
  }), '/v1/stats/channels counts the grpc-js events', '');
  const metrics = (await httpGet(`${a.base}/metrics`)).body;
  // promtool parses the whole text; of its naming advice only what concerns
  // the fixed names of the ten series ("torvan_messages_count" is a counter)
  // is accepted.
  let lint = '';
  try {
    lint = execFileSync('promtool', ['check', 'metrics'], { input: metrics, stdio: 'pipe' }).toString();
  } catch (e) {
    lint = String(e.stdout) + String(e.stderr);
  }
  const advice = lint.split('\n').filter((l) => l && !/^torvan_\w+ (counter metrics should have "_total" suffix|non-histogram and non-summary metrics should not have "_count" suffix)$/.test(l));
  check(advice.length === 0 && metrics.includes('torvan_messages_count{') && metrics.includes('channel="mgmt-a"'),
    'promtool check metrics parses /metrics with the traffic in it, no advice beyond the fixed series names', lint);

  // The monitor routes: a foreign origin is refused without an upgrade; the
  // server's own origin and none are served.
  const mon = `ws://127.0.0.1:${a.api}/api/monitor?channel=mgmt-m&kind=events`;
  let r = await openWs(mon, { origin: 'http://evil.example' });
  check(r.refused === 200 && errorText(r) === 'origin not allowed', 'monitor: a foreign origin is refused', r);
  r = await openWs(mon, { origin: `http://127.0.0.1:${a.api}` });
  check(r.ws, 'monitor: its own origin is served', r);
  r.ws.send('start');
  const hello = await r.ws.next();
  check(hello && hello.endsWith(' Broker connected.'), 'monitor: started', hello);
  let frame = null;
  await eventually(async () => !!frame, async () => {
    await sendEvent(a, 'mgmt-m');
    frame = await r.ws.next(200);
  });
  check(frame && frame.includes('"hello"'), 'monitor: an event on the watched channel is shown', frame);
  const plain = await openWs(`ws://127.0.0.1:${a.api}/v1/stats/attach?channel=mgmt-m&kind=events`);
  check(plain.ws, 'attach: no origin (a tool) is served', plain);
  plain.ws.send('start');
  check((await plain.ws.next() || '').endsWith(' Broker connected.'), 'attach: started', '');
  plain.ws.close();

  // Our pages in a headless browser: readiness and the gated state, no
  // console error.
  const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((f) => fs.existsSync(f));
  if (chromium && fs.existsSync(path.join(modules, 'playwright-core'))) {
    const { chromium: browserType } = require(path.join(modules, 'playwright-core'));
    const browser = await browserType.launch({ executablePath: chromium, args: ['--no-sandbox'], headless: true });
    const page = await browser.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('requestfailed', (q) => problems.push('failed ' + q.url()));
    await page.goto(`${a.base}/dashboard/`);
    await page.waitForFunction(() => ['health', 'ready'].every((id) =>
      document.getElementById(id).textContent !== '…') && document.getElementById('dashboard').textContent === 'ready',
    null, { timeout: 15000 });
    const shown = await page.evaluate(() => ['health', 'ready', 'dashboard'].map((id) =>
      document.getElementById(id).textContent));
    await browser.close();
    check(JSON.stringify(shown) === JSON.stringify(['healthy', 'ready', 'ready']) &&
      problems.length === 0, 'dashboard page: health, readiness and the dashboard service, no console error',
    { shown, problems });
  }

  // Two processes on one host, each with its own host name, given the same
  // metrics port: the second one's statistics are its own while the first
  // holds that port.
  let uts = true;
  try {
    execFileSync('unshare', ['--uts', 'true']);
  } catch (e) {
    uts = false;
  }
  const d = await Torvan.make('d', ['Log:', '  Level: 1'], uts ? ['unshare', '--uts', 'sh', '-c',
    'hostname torvan-second && exec "$0"'] : null, a.metricsPort);
  await d.ready();
  check(d.err.includes(`metrics listener cannot bind port ${a.metricsPort}: `),
    'second process: the metrics port held by the first is told', d.err.slice(-2000));
  check(!(await sendEvent(d, 'only-d')).err, 'second process: event sent', '');
  check(await eventually(async () => (await channels(d)).includes('only-d')),
    'second process: /v1/stats/channels shows its own traffic', await channels(d));
  check(!(await channels(d)).includes('mgmt-a'), "second process: none of the first one's", await channels(d));
  check(!(await channels(a)).includes('only-d'), "first process: none of the second one's", await channels(a));
  if (uts) {
    const dm = (await httpGet(`${d.base}/metrics`)).body;
    check(dm.includes('node="torvan-second"'), 'second process: its series carry its own host name', '');
  }
  const ds = await d.stop();
  check(ds.code === 0, 'second process stops cleanly', ds);

  // SIGTERM with a monitor socket open ends in time, the socket closed.
  const closed = new Promise((res) => r.ws.on('close', (code) => res(code)));
  const st = await a.stop(15000);
  check(st.code === 0 && st.ms < 15000, `SIGTERM with a monitor socket open: exit 0 in ${st.ms} ms`, st);
  check(await Promise.race([closed, sleep(1000).then(() => 'open')]) !== 'open', 'the monitor socket was closed', '');

  // A port held elsewhere ends the start with exit status 1 and the 406 text.
  const held = await freePort();
  const py = spawn('python3', ['-m', 'http.server', String(held), '--bind', '0.0.0.0'], { cwd: workDir });
  children.push(py);
  await eventually(async () => (await httpGet(`http://127.0.0.1:${held}/`)).status === 200);
  const [g2, r2, m2, mp2] = [await freePort(), await freePort(), await freePort(), await freePort()];
  const b = new Torvan('b', ['Api:', `  Port: ${held}`, `  MetricsPort: ${mp2}`, 'Broker:', `  MonitoringPort: ${m2}`,
    'Connectors:', '  Grpc:', `    Port: "${g2}"`, '  Rest:', `    Port: "${r2}"`]);
  const bcode = await Promise.race([b.exited, sleep(20000).then(() => 'timeout')]);
  check(bcode === 1 && b.err.includes('service: api service, error: listen tcp :' + held) &&
    b.err.includes('Error 406: error on loading service'), 'API port held by python http.server: exit 1 with 406',
  { bcode, err: b.err.slice(-1500) });
  py.kill('SIGTERM');

  // Tokens and rights: "reader" may read events of chan-a only.
  const secret = 'mgmt-' + Date.now().toString(36) + Math.random().toString(36).slice(2);
  const rules = [{ Events: true, ClientID: '^reader$', Channel: '^chan-a$', Read: true }];
  const c = await Torvan.make('c', ['Log:', '  Level: 1', 'Authentication:', '  Enable: true', '  JwtConfig:',
    `    Key: "${secret}"`, '    SignatureType: HS256', 'Authorization:', '  Enable: true', '  PolicyData: ' +
    JSON.stringify(JSON.stringify(rules))]);
  await c.ready();
  const token = await new jose.SignJWT({ sub: 'reader' }).setProtectedHeader({ alg: 'HS256' }).setExpirationTime('10m')
    .sign(new TextEncoder().encode(secret));
  let p = await httpPostJSON(c.api, '/api/request', {});
  check(errorText(p) === 'invalid authentication header', 'auth: POST /api/request without a token is refused', p);
  p = await httpPostJSON(c.api, '/api/request', {}, { Authorization: 'Bearer ' + token });
  check(errorText(p) === 'unknown action type: ', 'auth: POST /api/request with a token passes', p);
  p = await httpPostJSON(c.api, '/api/request', {}, { Authorization: 'Bearer ' + token, Origin: 'http://evil.example' });
  check(errorText(p) === 'origin not allowed', 'auth: a foreign origin is refused with a token too', p);
  // The rights hold for the dashboard's actions and feeds as for any client.
  p = await httpPostJSON(c.api, '/api/request', { type: 'send_pubsub_message',
    data: { channel: 'chan-a', body: 'x', isEvents: true } }, { Authorization: 'Bearer ' + token });
  check(errorText(p) === 'Error 412: access denied to resource', 'rights: reader cannot send on chan-a from the dashboard', p);
  const feed = (ch) => `ws://127.0.0.1:${c.api}/api/subscribe/pubsub?subscribe_type=events&channel=${ch}`;
  r = await openWs(feed('chan-b'), { headers: { Authorization: 'Bearer ' + token } });
  check(r.refused === 200 && errorText(r) === 'Error 412: access denied to resource', 'rights: reader gets no feed of chan-b', r);
  r = await openWs(feed('chan-a'), {}, ['bearer', token]);
  check(r.ws, 'rights: reader gets the feed of chan-a, token as subprotocol', r);
  r.ws.close();
  r = await openWs(feed('chan-a'));
  check(r.refused === 200 && errorText(r) === 'invalid authentication header', 'auth: a feed without a token refused', r);
  const cmon = (ch, kind = 'events') => `ws://127.0.0.1:${c.api}/api/monitor?channel=${ch}&kind=${kind}`;
  r = await openWs(cmon('chan-a'));
  check(r.refused === 200 && errorText(r) === 'invalid authentication header', 'auth: monitor without a token refused', r);
  r = await openWs(cmon('chan-a'), { headers: { Authorization: 'Bearer ' + token } });
  check(r.ws, 'auth: monitor with the token in the header served', r);
  r.ws.close();
  r = await openWs(cmon('chan-a'), {}, ['bearer', token]);
  check(r.ws && r.protocol === 'bearer', 'auth: monitor with the token as subprotocol served, answered "bearer"', r);
  r.ws.close();
  for (const [ch, kind] of [['chan-b', 'events'], ['chan-a', 'queue'], ['chan-a', 'events_store'],
    ['torvan_monitor', 'events']]) {
    r = await openWs(cmon(ch, kind), { headers: { Authorization: 'Bearer ' + token } });
    check(r.refused === 200 && errorText(r) === 'Error 412: access denied to resource',
      `rights: reader cannot watch ${kind} of ${ch}`, r);
  }
  r = await openWs(`ws://127.0.0.1:${c.api}/v1/stats/attach?channel=chan-b&kind=events`, {}, ['bearer', token]);
  check(r.refused === 200 && errorText(r) === 'Error 412: access denied to resource', 'rights: nor through attach', r);
  const cs = await c.stop();
  check(cs.code === 0, 'authenticated process stops cleanly', cs);
}

main().then(() => process.exit(0)).catch((e) => fail('unexpected', e));
