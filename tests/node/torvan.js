// Real torvan processes for the Node test scripts: one process per
// directory with its own free ports (its config.yaml written there), its
// readiness wait and stop, grpc-js calls, a poll helper and WebSocket
// clients that also report a refused upgrade.
//
//   const t = require('../node/torvan.js')(binary, protoPath, workDir);
//   const a = await t.Torvan.make('a');  await a.ready();
'use strict';

const path = require('path');
const fs = require('fs');
const { spawn } = require('child_process');
const modules = path.join(__dirname, 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));
const WebSocket = require(path.join(modules, 'ws'));
const { onFail, fail, sleep, freePort, httpGet } = require(path.join(__dirname, 'harness.js'));

module.exports = (binary, protoPath, workDir) => {
  const pkg = grpc.loadPackageDefinition(protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true }));
  const children = [];
  onFail(() => { for (const c of children) c.kill('SIGKILL'); });

  // One torvan in its own directory; `wrap` runs it through another program
  // (unshare).
  class Torvan {
    constructor(name, lines, wrap) {
      this.dir = path.join(workDir, name);
      fs.mkdirSync(this.dir, { recursive: true });
      fs.writeFileSync(path.join(this.dir, 'config.yaml'), lines.join('\n') + '\n');
      this.err = '';
      const [cmd, args] = wrap ? [wrap[0], [...wrap.slice(1), binary]] : [binary, []];
      this.proc = spawn(cmd, args, { cwd: this.dir, env: { PATH: process.env.PATH } });
      children.push(this.proc);
      this.proc.stderr.on('data', (d) => { this.err += d; });
      this.proc.stdout.on('data', (d) => { this.err += d; });
      this.exited = new Promise((r) => this.proc.on('exit', (code) => r(code)));
    }
    // `metricsPort`: the metrics listener's port (default: a free one).
    static async make(name, extra = [], wrap = null, metricsPort = 0) {
      const [api, g, r, m] = [await freePort(), await freePort(), await freePort(), await freePort()];
      const mp = metricsPort || await freePort();
      const t = new Torvan(name, ['Api:', `  Port: ${api}`, `  MetricsPort: ${mp}`, 'Broker:', `  MonitoringPort: ${m}`,
        'Connectors:', '  Grpc:', `    Port: "${g}"`, '  Rest:', `    Port: "${r}"`, ...extra], wrap);
      Object.assign(t, { api, grpcPort: g, metricsPort: mp, base: `http://127.0.0.1:${api}` });
      return t;
    }
    async ready() {
      for (let i = 0; i < 300; i++) {
        const r = await httpGet(`${this.base}/ready`);
        // The client API servers start after readiness.
        if (r.status === 200) {
          this.client = this.client || new pkg.torvan.torvan(`127.0.0.1:${this.grpcPort}`, grpc.credentials.createInsecure());
          if (!(await unary(this.client, 'Ping', {})).err) return;
        }
        await sleep(100);
      }
      fail(`torvan ${path.basename(this.dir)} start`, this.err.slice(-3000));
    }
    async stop(within = 20000) {
      if (this.client) this.client.close();
      const t0 = Date.now();
      this.proc.kill('SIGTERM');
      let timer;
      const code = await Promise.race([this.exited, new Promise((r) => { timer = setTimeout(() => r('timeout'), within); })]);
      clearTimeout(timer);  // a pending timer would hold the script's exit back
      return { code, ms: Date.now() - t0 };
    }
  }

  function unary(client, method, req, token) {
    const m = new grpc.Metadata();
    if (token) m.set('authorization', token);
    return new Promise((resolve) => client[method](req, m, { deadline: new Date(Date.now() + 10000) },
      (err, res) => resolve({ err, res })));
  }
  const sendEvent = (t, channel, token, who = 'sender') =>
    unary(t.client, 'SendEvent', { ClientID: who, Channel: channel, Body: Buffer.from('hello'), Store: false }, token);

  // Polls `cond` every 100 ms (running `poke` first): 100 times, or for
  // `ms` milliseconds when given.
  async function eventually(cond, poke, ms = 0) {
    const end = Date.now() + ms;
    for (let i = 0; ms ? Date.now() < end : i < 100; i++) {
      if (poke) await poke();
      if (await cond()) return true;
      await sleep(100);
    }
    return cond();
  }

  async function channels(t) {
    const r = await httpGet(`${t.base}/v1/stats/channels`);
    try {
      return JSON.parse(r.body).data.Channels.map((c) => c.name);
    } catch (e) {
      return [];
    }
  }

  // A WebSocket of the monitor: resolves {ws, protocol} once open, or
  // {refused: status, body} when the server answered without upgrading.
  function openWs(url, opts = {}, protocols) {
    return new Promise((resolve) => {
      const ws = protocols ? new WebSocket(url, protocols, opts) : new WebSocket(url, opts);
      const frames = [];
      let waiter = null;
      ws.on('message', (d) => {
        const text = d.toString();
        if (waiter) { const w = waiter; waiter = null; w(text); } else frames.push(text);
      });
      ws.next = (ms = 10000) => new Promise((res) => {
        if (frames.length) return res(frames.shift());
        const t = setTimeout(() => { waiter = null; res(null); }, ms);
        waiter = (x) => { clearTimeout(t); res(x); };
      });
      ws.on('open', () => resolve({ ws, protocol: ws.protocol }));
      ws.on('unexpected-response', (req, res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ refused: res.statusCode, body }));
      });
      ws.on('error', (e) => resolve({ error: String(e) }));
    });
  }

  return { Torvan, unary, sendEvent, eventually, channels, openWs, pkg, grpc, WebSocket, children };
};
