// Events-store clients of a real torvan over Node's gRPC client, for the
// store fault tests in store_faults_test.cpp.
//
//   node es_clients.js <host:port> <proto> send <channel> <n> <tag>
//     sends n events-store events "<tag>-<i>", one at a time, printing
//     "ACK <body>" for each answered Sent and "FAIL <error>" for the others
//   node es_clients.js <host:port> <proto> read <channel> <client> <ms>
//     subscribes from the first stored event (a subscription of its own per
//     client ID) and prints "EVT <sequence> <body>" for each event received
//     for ms milliseconds, then "DONE" and exits
'use strict';

const path = require('path');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));

const [address, protoPath, mode, channel, ...args] = process.argv.slice(2);
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);
const client = new pkg.torvan.torvan(address, grpc.credentials.createInsecure());
const say = (line) => process.stdout.write(line + '\n');

async function send(n, tag) {
  for (let i = 0; i < n; i++) {
    const body = `${tag}-${i}`;
    const r = await new Promise((resolve) =>
      client.SendEvent({ ClientID: 'fault-sender', Channel: channel, Body: Buffer.from(body), Store: true },
        { deadline: new Date(Date.now() + 10000) }, (err, res) => resolve({ err, res })));
    if (!r.err && r.res.Sent) say(`ACK ${body}`);
    else say(`FAIL ${r.err ? r.err.message : r.res.Error}`);
  }
}

function read(clientID, ms) {
  const s = client.SubscribeToEvents({ SubscribeTypeData: 2, ClientID: clientID, Channel: channel,
    EventsStoreTypeData: 2 });
  s.on('error', () => {});
  s.on('data', (e) => say(`EVT ${e.Sequence} ${Buffer.from(e.Body).toString()}`));
  return new Promise((resolve) => setTimeout(() => {
    s.cancel();
    resolve();
  }, ms));
}

(async () => {
  if (mode === 'send') await send(Number(args[0]), args[1]);
  else if (mode === 'read') await read(args[0], Number(args[1]));
  say('DONE');
  process.exit(0);
})();
