// WebSocket peers for the messaging-client tests, on Node's ws package.
//   node ws_peer.js proxy <tcp port> <deflate 0|1>  relays each WebSocket connection to the TCP port
//   node ws_peer.js script                          sends a fragmented compressed message, a
//                                                   125-byte ping and a close 1001 "bye"
// Prints "PORT <n> <pid>" once listening; the script mode prints "RESULT ..." lines.
'use strict';
const net = require('net');
const { WebSocketServer } = require('ws');

const mode = process.argv[2];
const deflate = mode === 'script' || process.argv[4] === '1';
const wss = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  perMessageDeflate: deflate ? { serverNoContextTakeover: true, clientNoContextTakeover: true, threshold: 0 } : false,
});
wss.on('listening', () => console.log('PORT ' + wss.address().port + ' ' + process.pid));

if (mode === 'proxy') {
  const target = Number(process.argv[3]);
  wss.on('connection', (ws) => {
    const tcp = net.connect(target, '127.0.0.1');
    tcp.on('data', (d) => ws.send(d, { binary: true }));
    tcp.on('close', () => ws.close());
    tcp.on('error', () => ws.close());
    ws.on('message', (d) => tcp.write(d));
    ws.on('close', () => tcp.destroy());
  });
} else {
  wss.on('connection', (ws, req) => {
    console.log('RESULT extensions=' + (req.headers['sec-websocket-extensions'] || ''));
    const ping = Buffer.alloc(125, 0x70);
    ws.on('pong', (d) => console.log('RESULT pong=' + (Buffer.compare(d, ping) === 0 ? 'same' : 'different')));
    ws.on('close', (code, reason) => {
      console.log('RESULT close=' + code + ':' + reason.toString());
      process.exit(0);
    });
    ws.send(Buffer.from('hello, '), { binary: true, compress: true, fin: false });
    ws.send(Buffer.from('fragmented '), { binary: true, compress: true, fin: false });
    ws.send(Buffer.from('world'), { binary: true, compress: true, fin: true }, () => {
      ws.ping(ping);
      setTimeout(() => ws.close(1001, 'bye'), 200);
    });
  });
}
setTimeout(() => process.exit(2), 30000);
