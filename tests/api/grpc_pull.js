// Node's gRPC client making queue pulls that its caller abandons.
//
//   node grpc_pull.js <host:port> <proto> cancel <queue> <pulls> <max> <wait> <cancelMs>
//       starts <pulls> pulls at once, cancels them all after <cancelMs> ms, and
//       prints "cancelled <n>" with the number that ended cancelled
//   node grpc_pull.js <host:port> <proto> hang <queue> <max> <wait>
//       starts one pull, prints "started" and waits until it is killed
//   node grpc_pull.js <host:port> <proto> pull <queue> <max> <wait>
//       one pull; prints "got <n>" or "error <code> <details>"
'use strict';

const path = require('path');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));

const [address, protoPath, mode, queue, ...rest] = process.argv.slice(2);
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);
const client = new pkg.torvan.torvan(address, grpc.credentials.createInsecure());

function pull(max, wait, cb) {
  return client.ReceiveQueueMessages(
    { ClientID: 'node-pull', Channel: queue, MaxNumberOfMessages: max, WaitTimeSeconds: wait },
    new grpc.Metadata(), { deadline: new Date(Date.now() + 60000) }, cb);
}

if (mode === 'cancel') {
  const [pulls, max, wait, cancelMs] = rest.map(Number);
  let cancelled = 0, ended = 0;
  const calls = [];
  for (let i = 0; i < pulls; i++) {
    calls.push(pull(max, wait, (err) => {
      if (err && err.code === grpc.status.CANCELLED) cancelled++;
      if (++ended === pulls) {
        console.log(`cancelled ${cancelled}`);
        process.exit(0);
      }
    }));
  }
  setTimeout(() => calls.forEach((c) => c.cancel()), cancelMs);
} else if (mode === 'hang') {
  const [max, wait] = rest.map(Number);
  pull(max, wait, () => {});
  setTimeout(() => console.log('started'), 200);
  setInterval(() => {}, 1000);
} else if (mode === 'pull') {
  const [max, wait] = rest.map(Number);
  pull(max, wait, (err, res) => {
    if (err) console.log(`error ${err.code} ${err.details}`);
    else console.log(`got ${res.Messages.length}`);
    process.exit(0);
  });
} else {
  console.log(`unknown mode ${mode}`);
  process.exit(2);
}
