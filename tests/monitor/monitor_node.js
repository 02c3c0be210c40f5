// An operator's WebSocket client (npm ws) against a live monitor connection:
// prints what it saw, one line per step.
const WebSocket = require('ws');
const [url, origin] = process.argv.slice(2);
const ws = new WebSocket(url, origin ? { origin } : {});
const queue = [];
let waiter = null;
setTimeout(() => { console.log('timeout'); process.exit(1); }, 20000);
ws.on('message', (data, isBinary) => {
  const text = isBinary ? '<binary>' : data.toString();
  if (waiter) { const w = waiter; waiter = null; w(text); } else queue.push(text);
});
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
const next = () => new Promise((resolve) => { if (queue.length) resolve(queue.shift()); else waiter = resolve; });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
ws.on('open', async () => {
  await sleep(600);
  console.log('frames before start: ' + queue.length);
  queue.length = 0;
  ws.send('START');
  console.log('reply: ' + await next());
  ws.send('start');
  console.log('reply: ' + await next());
  console.log('frame: ' + JSON.stringify(await next()));
  ws.send('stop');
  let t;
  while ((t = await next()) !== 'Broker disconnected.') {}
  console.log('reply: ' + t);
  ws.close();
  ws.on('close', () => process.exit(0));
});
