// Node's gRPC client as the peer of the management API's web client.
//
//   node peer.js <host:port> <proto> <mode> <channel> [arg]
//     receive <queue>            one pull: "got <n> <body> <clientId> <timestampMs>"
//     send <queue> <body>        one send: "sent <id>" or "error ..."
//     send-as-web <queue>        a send under the web client's identifier
//     events <channel> <n>       subscribes, prints "ready", then "event <body>" n times
//     store <channel> <n>        the same for the events store from the first message
//     command <channel>          "response executed=<bool> error=<text>"
//     query <channel>            "response body=<body>"
//     respond <channel>          answers one query with "timeout=<Timeout>" after "ready"
'use strict';

const path = require('path');
const modules = path.join(__dirname, '..', 'node', 'node_modules');
const grpc = require(path.join(modules, '@grpc/grpc-js'));
const protoLoader = require(path.join(modules, '@grpc/proto-loader'));

const [address, protoPath, mode, channel, arg] = process.argv.slice(2);
const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def);
const client = new pkg.torvan.torvan(address, grpc.credentials.createInsecure());
const deadline = () => ({ deadline: new Date(Date.now() + 30000) });
const done = (line) => {
  console.log(line);
  process.exit(0);
};
const failed = (err) => done(`error ${err.code} ${err.details}`);
setTimeout(() => done('timeout'), 40000);

if (mode === 'receive') {
  client.ReceiveQueueMessages({ ClientID: 'node-peer', Channel: channel, MaxNumberOfMessages: 10, WaitTimeSeconds: 2 },
    new grpc.Metadata(), deadline(), (err, r) => {
      if (err) return failed(err);
      if (r.IsError) return done(`error ${r.Error}`);
      const m = r.Messages[0];
      done(`got ${r.Messages.length} ${m ? m.Body.toString() : '-'} ${m ? m.ClientID : '-'} ` +
           `${m && m.Attributes ? Math.floor(Number(m.Attributes.Timestamp) / 1e6) : 0}`);
    });
} else if (mode === 'send' || mode === 'send-as-web') {
  const id = mode === 'send' ? 'node-peer' : 'torvan-web-client';
  client.SendQueueMessage({ ClientID: id, Channel: channel, Body: Buffer.from(arg || 'from-web-id') },
    new grpc.Metadata(), deadline(), (err, r) => {
      if (err) return failed(err);
      if (r.IsError) return done(`error ${r.Error}`);
      done(`sent ${r.MessageID}`);
    });
} else if (mode === 'events' || mode === 'store') {
  let left = Number(arg);
  const sub = { ClientID: 'node-peer', Channel: channel, SubscribeTypeData: mode === 'events' ? 1 : 2 };
  if (mode === 'store') {
    sub.Group = '';
    sub.EventsStoreTypeData = 2;
  }
  const s = client.SubscribeToEvents(sub);
  s.on('data', (e) => {
    console.log(`event ${e.Body.toString()}`);
    if (--left === 0) {
      s.cancel();
      done('end');
    }
  });
  s.on('error', (err) => { if (err.code !== grpc.status.CANCELLED) failed(err); });
  setTimeout(() => console.log('ready'), 500);
} else if (mode === 'command' || mode === 'query') {
  client.SendRequest({ ClientID: 'node-peer', Channel: channel, RequestTypeData: mode === 'command' ? 1 : 2,
                       Body: Buffer.from('asked'), Timeout: 10000 }, new grpc.Metadata(), deadline(), (err, r) => {
    if (err) return failed(err);
    if (mode === 'command') return done(`response executed=${r.Executed} error=${r.Error}`);
    done(`response body=${r.Body.toString()}`);
  });
} else if (mode === 'respond') {
  const s = client.SubscribeToRequests({ ClientID: 'node-responder', Channel: channel, SubscribeTypeData: 4 });
  s.on('data', (r) => {
    client.SendResponse({ ClientID: 'node-responder', RequestID: r.RequestID, ReplyChannel: r.ReplyChannel,
                          Body: Buffer.from(`timeout=${r.Timeout}`), Executed: true },
      new grpc.Metadata(), deadline(), (err) => {
        s.cancel();
        if (err) return failed(err);
        done('answered');
      });
  });
  s.on('error', (err) => { if (err.code !== grpc.status.CANCELLED) failed(err); });
  setTimeout(() => console.log('ready'), 500);
} else {
  done(`unknown mode ${mode}`);
}
