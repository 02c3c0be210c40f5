// Node's gRPC client against the API server: Ping needs no token, other
// calls need the whole token in "authorization" (a jose-signed HS256 JWT),
// the reflection client lists "torvan.torvan", and with TLS the client
// trusts the test CA.
//
//   node grpc_api.js <host:port> <proto> <secret> [ca.pem]
//
// Prints one "ok <check>" line per passed check; exits 1 on the first failure.
'use strict';

const path = require('path');
const fs = require('fs');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));
const { GrpcReflection } = require(path.join(modules, 'grpc-js-reflection-client'));
const jose = require(path.join(modules, 'jose'));

const [address, protoPath, secret, caFile] = process.argv.slice(2);
const deadline = () => new Date(Date.now() + 10000);
const creds = caFile ? grpc.credentials.createSsl(fs.readFileSync(caFile)) : grpc.credentials.createInsecure();
const options = caFile ? { 'grpc.ssl_target_name_override': 'localhost' } : {};

function fail(what, err) {
  console.log(`fail ${what}: ${err && err.stack ? err.stack : JSON.stringify(err)}`);
  process.exit(1);
}
function check(cond, what, detail) {
  if (!cond) fail(what, detail);
  console.log(`ok ${what}`);
}
function unary(client, method, req, md) {
  return new Promise((resolve) =>
    client[method](req, md || new grpc.Metadata(), { deadline: deadline() }, (err, res) => resolve({ err, res })));
}

async function main() {
  const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
  const pkg = grpc.loadPackageDefinition(def);
  const client = new pkg.torvan.torvan(address, creds, options);

  const ping = await unary(client, 'Ping', {});
  check(!ping.err && ping.res.Version === 'v-api', 'ping without token', ping.err || ping.res);

  const none = await unary(client, 'SendEvent', { Channel: 'c' });
  check(none.err && none.err.code === 16 && none.err.details === 'Authorization token is not supplied',
    'token missing', none.err);

  const token = await new jose.SignJWT({ sub: 'node-app' }).setProtectedHeader({ alg: 'HS256' })
    .sign(new TextEncoder().encode(secret));
  const bearer = new grpc.Metadata();
  bearer.set('authorization', 'Bearer ' + token);
  const withScheme = await unary(client, 'SendEvent', { Channel: 'c' }, bearer);
  check(withScheme.err && withScheme.err.code === 16, 'scheme word refused', withScheme.err);

  const md = new grpc.Metadata();
  md.set('authorization', token);
  const passed = await unary(client, 'SendEvent', { Channel: 'c' }, md);
  check(passed.err && passed.err.code === 12, 'token accepted', passed.err);  // no pattern service here

  const streamCode = await new Promise((resolve) => {
    const call = client.SubscribeToEvents({ SubscribeTypeData: 1, Channel: 'c' }, new grpc.Metadata(),
      { deadline: deadline() });
    call.on('data', () => {});
    call.on('error', (e) => resolve(e.code));
    call.on('end', () => resolve(0));
  });
  check(streamCode === 16, 'stream token missing', streamCode);
  client.close();

  const r = new GrpcReflection(address, creds, options);
  const services = await r.listServices();
  check(services.includes('torvan.torvan'), 'reflection lists torvan.torvan', services);
}

main().then(() => process.exit(0), (e) => fail('api', e));
