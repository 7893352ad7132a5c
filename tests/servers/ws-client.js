// The WebSocket tests' client on node's ws (Debian's node-ws), doing what
// ws-client.py does, with ws's own framing: opens URL offering chat and
// superchat and permessage-deflate, sends a text, a binary, a 200 KB
// binary and a text of three fragments, a ping and a close, writes what
// came back into OUTDIR, and prints the same lines.
//
//   node ws-client.js URL OUTDIR
'use strict';
const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');

const [url, out] = process.argv.slice(2);
const big = Buffer.alloc(200000);
for (let i = 0; i < 199936; i++) big[i] = i % 256;
const messages = [
  'h\u00e9, en',
  Buffer.from('\x00\xff\x01binary', 'latin1'),
  big,
  ['frag', 'ment', 'ed'],
];

const ws = new WebSocket(url, ['chat', 'superchat'], { maxPayload: 0 });
const got = [];
let waiting = null;
const timer = setTimeout(() => { console.log('timed out'); process.exit(1); }, 30000);
ws.on('message', (data, binary) => {
  got.push([data, binary]);
  if (waiting) waiting();
});
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });

function next() {
  return new Promise((resolve) => {
    if (got.length) return resolve(got.shift());
    waiting = () => { waiting = null; resolve(got.shift()); };
  });
}
const kind = (m) => (m[1] ? 'binary' : 'text');

ws.on('open', async () => {
  console.log(ws.protocol);
  const first = await next();
  fs.writeFileSync(path.join(out, 'first'), first[0]);
  console.log('first', kind(first));
  for (let n = 1; n <= messages.length; n++) {
    const m = messages[n - 1];
    if (Array.isArray(m)) {
      m.forEach((part, i) => ws.send(part, { fin: i === m.length - 1 }));
    } else {
      ws.send(m);
    }
    const lines = await next();
    const echo = await next();
    fs.writeFileSync(path.join(out, n + '.lines'), lines[0]);
    fs.writeFileSync(path.join(out, n + '.echo'), echo[0]);
    const sent = Buffer.from(Array.isArray(m) ? m.join('') : m);
    console.log(n, kind(lines), kind(echo), Buffer.compare(sent, echo[0]) ? 'other' : 'same');
  }
  ws.once('pong', () => {
    console.log('pong');
    ws.close(4000, 'bye');
  });
  ws.ping('are you there');
});
ws.on('close', (code, reason) => {
  console.log('close', code, reason.toString());
  clearTimeout(timer);
});
