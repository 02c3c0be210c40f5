// A generic Node gRPC client against a torvan service: calls Ping, a unary
// SendEvent and the SubscribeToEvents server stream with a client built from
// torvan_go.proto, then asks server reflection for the service and the file.
//
//   node interop.js <host:port> <path of torvan_go.proto>
//
// Prints one "ok <check>" line per passed check; exits 1 on the first failure.
'use strict';

const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { GrpcReflection } = require('grpc-js-reflection-client');

const [address, protoPath] = process.argv.slice(2);
const deadline = () => new Date(Date.now() + 10000);

function fail(what, err) {
  console.log(`fail ${what}: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
}
function check(cond, what, detail) {
  if (!cond) fail(what, detail === undefined ? 'check failed' : JSON.stringify(detail));
  console.log(`ok ${what}`);
}
function unary(client, method, req) {
  return new Promise((resolve, reject) =>
    client[method](req, { deadline: deadline() }, (err, res) => (err ? reject(err) : resolve(res))));
}

async function calls() {
  const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
  const pkg = grpc.loadPackageDefinition(def);
  const client = new pkg.torvan.torvan(address, grpc.credentials.createInsecure());

  const ping = await unary(client, 'Ping', {});
  check(ping.Host === 'interop-host' && ping.Version === 'v-test' && ping.ServerStartTime === '1700000000',
    'ping', ping);

  const body = Buffer.from([0, 1, 2, 255]);
  const res = await unary(client, 'SendEvent', {
    EventID: 'ev-1', ClientID: 'node', Channel: 'interop', Body: body, Tags: { k: 'v' },
  });
  check(res.EventID === 'ev-1' && res.Sent === true && res.Error === 'interop|4|v', 'send event', res);

  const failed = await unary(client, 'SendEvent', { Channel: 'fail' }).then(() => null, (e) => e);
  check(failed && failed.code === 13 && failed.details === 'Error 999: refused', 'send event error',
    failed && { code: failed.code, details: failed.details });

  const events = await new Promise((resolve, reject) => {
    const got = [];
    const call = client.SubscribeToEvents(
      { SubscribeTypeData: 1, ClientID: 'node', Channel: 'interop' }, { deadline: deadline() });
    call.on('data', (ev) => got.push(ev));
    call.on('error', reject);
    call.on('end', () => resolve(got));
  });
  check(events.length === 3 && events.every((e, i) => e.Sequence === String(i + 1) && e.Channel === 'interop'),
    'subscribe to events', events);
  client.close();
}

async function reflection() {
  const r = new GrpcReflection(address, grpc.credentials.createInsecure());
  const services = await r.listServices();
  check(services.includes('torvan.torvan'), 'reflection services', services);

  const methods = (await r.listMethods('torvan.torvan')).map((m) => m.name).sort();
  const want = ['AckAllQueueMessages', 'Ping', 'QueuesDownstream', 'QueuesInfo', 'QueuesUpstream',
    'ReceiveQueueMessages', 'SendEvent', 'SendEventsStream', 'SendQueueMessage',
    'SendQueueMessagesBatch', 'SendRequest', 'SendResponse', 'StreamQueueMessage',
    'SubscribeToEvents', 'SubscribeToRequests'];
  check(JSON.stringify(methods) === JSON.stringify(want), 'reflection methods', methods);

  const file = await r.getDescriptorByFileName('torvan_go.proto');
  const root = file.getProtobufJsRoot();
  const svc = root.lookupService('torvan.torvan');
  check(Object.keys(svc.methods).length === 15, 'reflection file service', Object.keys(svc.methods));
  // The topic records are published too, though no method carries them.
  check(root.lookupType('torvan.TopicsDownstreamResponse') !== null &&
    root.lookupEnum('torvan.Subscribe.EventsStoreType').values.StartAtTimeDelta === 6,
  'reflection file types');
}

calls().then(reflection).then(() => process.exit(0), (e) => fail('interop', e));
