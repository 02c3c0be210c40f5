// What the Node scripts that drive real torvan processes share: checks that
// print "ok <what>" or end the script with "fail <what>: <detail>" and exit
// status 1 (after the registered clean-ups, such as killing the children
// started), a sleep, a free TCP port, a plain HTTP GET and a JSON POST.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');

const cleanups = [];

// Runs `f` before the script exits on a failed check.
function onFail(f) {
  cleanups.push(f);
}
function fail(what, detail) {
  console.log(`fail ${what}: ${detail && detail.stack ? detail.stack : JSON.stringify(detail)}`);
  for (const f of cleanups) f();
  process.exit(1);
}
function check(cond, what, detail) {
  if (!cond) fail(what, detail);
  console.log(`ok ${what}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port free on every interface at the time of the call, each one handed
// out once per script. It comes from below the kernel's range for outgoing
// connections (32768 and up): a port from that range can be taken by another
// program's client socket between this pick and the bind of the process under
// test, which then fails to start. Test programs running at the same time
// claim their ports with one file per port in a directory they share, holding
// the owner's process ID, so that no two of them are handed the same port;
// a script's files go when it exits, and those of one that was killed are
// taken over once its process is gone.
const given = new Set();
const claimDir = path.join(process.env.TMPDIR || '/tmp', 'torvan-test-ports');
const claimed = [];
function staleClaim(f) {
  let pid = 0;
  try {
    pid = parseInt(fs.readFileSync(f, 'utf8'), 10);
  } catch (e) {
    return false;
  }
  if (!(pid > 0)) {
    try {
      return Date.now() - fs.statSync(f).mtimeMs > 10000;
    } catch (e) {
      return false;
    }
  }
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
}
let claimDirMade = false;
function claim(port) {
  if (!claimDirMade) {
    try {
      fs.mkdirSync(claimDir, { recursive: true, mode: 0o1777 });
    } catch (e) { /* there already */ }
    claimDirMade = true;
  }
  const f = path.join(claimDir, String(port));
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.writeFileSync(f, String(process.pid), { flag: 'wx' });
      if (claimed.length === 0) {
        process.on('exit', () => {
          for (const c of claimed) {
            try { fs.unlinkSync(c); } catch (e) { /* gone */ }
          }
        });
      }
      claimed.push(f);
      return true;
    } catch (e) {
      if (e.code !== 'EEXIST' || !staleClaim(f)) return false;
      try { fs.unlinkSync(f); } catch (e2) { /* taken over meanwhile */ }
    }
  }
  return false;
}
function tryListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.on('error', () => resolve(0));
    s.listen(port, () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}
async function freePort() {
  for (let tries = 0; tries < 4000; tries++) {
    const p = 20000 + Math.floor(Math.random() * 12000);
    if (given.has(p)) continue;
    given.add(p);
    if (!claim(p)) continue;
    if (await tryListen(p)) return p;
  }
  const p = await tryListen(0);
  if (!p) throw new Error('no free port');
  given.add(p);
  return p;
}

// Resolves {status, body}; a failed request gives status 0 and the error's
// text as the body.
function httpGet(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', (e) => resolve({ status: 0, body: String(e) }));
  });
}

// POSTs `body` as JSON to 127.0.0.1:`port` `route` with any extra
// `headers`; resolves {status, body}, rejects when the request fails.
function httpPostJSON(port, route, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request({
      host: '127.0.0.1', port, path: route, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data), ...headers },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

module.exports = { onFail, fail, check, sleep, freePort, httpGet, httpPostJSON };
