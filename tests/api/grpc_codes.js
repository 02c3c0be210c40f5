// Node's gRPC client against the API server over an engine of the test:
// the status codes of the methods (13, 3, 2), plain events answered by
// nothing, and, once the broker is not ready (the driver flips it when it
// runs the "notready" phase), code 14 for Ping and code 16 before 14 for a call without
// a token.
//
//   node grpc_codes.js <host:port> <proto> <secret> ready|notready [ca.pem client.pem client.key]
'use strict';

const path = require('path');
const fs = require('fs');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));
const jose = require(path.join(modules, 'jose'));

const [address, protoPath, secret, phase, caFile, certFile, keyFile] = process.argv.slice(2);
const deadline = () => new Date(Date.now() + 10000);
const creds = caFile
  ? grpc.credentials.createSsl(fs.readFileSync(caFile), fs.readFileSync(keyFile), fs.readFileSync(certFile))
  : grpc.credentials.createInsecure();
const options = caFile ? { 'grpc.ssl_target_name_override': 'localhost' } : {};

function fail(what, err) {
  console.log(`fail ${what}: ${err && err.stack ? err.stack : JSON.stringify(err)}`);
  process.exit(1);
}
function check(cond, what, detail) {
  if (!cond) fail(what, detail);
  console.log(`ok ${what}`);
}

async function main() {
  const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
  const pkg = grpc.loadPackageDefinition(def);
  const client = new pkg.torvan.torvan(address, creds, options);
  const token = await new jose.SignJWT({ sub: 'node-app' }).setProtectedHeader({ alg: 'HS256' })
    .sign(new TextEncoder().encode(secret));
  const md = () => {
    const m = new grpc.Metadata();
    m.set('authorization', token);
    return m;
  };
  const unary = (method, req, meta) => new Promise((resolve) =>
    client[method](req, meta || md(), { deadline: deadline() }, (err, res) => resolve({ err, res })));
  const streamEnd = (call) => new Promise((resolve) => {
    const got = [];
    call.on('data', (d) => got.push(d));
    call.on('error', (e) => resolve({ code: e.code, details: e.details, got }));
    call.on('end', () => resolve({ code: 0, got }));
  });

  if (phase === 'notready') {
    const ping = await unary('Ping', {}, new grpc.Metadata());
    check(ping.err && ping.err.code === 14 && ping.err.details === 'grpc server is not ready to accept requests',
      'not ready code 14', ping.err);
    const none = await unary('SendEvent', { Channel: 'c' }, new grpc.Metadata());
    check(none.err && none.err.code === 16, 'token checked before readiness', none.err);
    return client.close();
  }
  const ping = await unary('Ping', {}, new grpc.Metadata());
  check(!ping.err, 'ping', ping.err);
  const badType = await unary('SendRequest', { RequestTypeData: 0, Channel: 'c' });
  check(badType.err && badType.err.code === 13 && badType.err.details === 'Error 206: invalid request type',
    'request type code 13', badType.err);
  const sub207 = await streamEnd(client.SubscribeToEvents({ SubscribeTypeData: 3, Channel: 'c' }, md(),
    { deadline: deadline() }));
  check(sub207.code === 13 && sub207.details === 'Error 207: invalid subscribe type', 'subscribe type code 13', sub207);
  const sub3 = await streamEnd(client.SubscribeToEvents({ SubscribeTypeData: 2, Channel: 'c', ClientID: 'a.b' }, md(),
    { deadline: deadline() }));
  check(sub3.code === 3 && sub3.details === "invalid clientID, must be alphanumeric and can contain '_' or '-'",
    'store client id code 3', sub3);
  const batch = await unary('SendQueueMessagesBatch', { Messages: [] });
  check(batch.err && batch.err.code === 2 && batch.err.details === 'empty messages batch', 'empty batch code 2',
    batch.err);

  const events = client.SendEventsStream(md(), { deadline: deadline() });
  const ended = streamEnd(events);
  for (let i = 0; i < 3; i++) events.write({ EventID: `p${i}`, Channel: 'c', ClientID: 'n' });
  events.end();
  const plain = await ended;
  check(plain.code === 0 && plain.got.length === 0, 'plain events get no result', plain);

  client.close();
}

main().then(() => process.exit(0), (e) => fail('codes', e));
