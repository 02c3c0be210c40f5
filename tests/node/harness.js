// What the Node scripts that drive real torvan processes share: checks that
// print "ok <what>" or end the script with "fail <what>: <detail>" and exit
// status 1 (after the registered clean-ups, such as killing the children
// started), a sleep, and a free TCP port.
'use strict';

const net = require('net');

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

// A port free on every interface at the time of the call.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

module.exports = { onFail, fail, check, sleep, freePort };
