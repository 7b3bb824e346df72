// The Node.js side of the broadcast fan-out comparison (bench/fanout.cpp drives it): a small
// WebSocket server on the `ws` package that broadcasts a mixer-state message at a fixed rate to
// every connected client, as a Node.js control server would.
//
//   node server.js TEMPLATE.json
//
// TEMPLATE.json holds the MixerState message the C++ server sends. The server listens on an
// ephemeral loopback port and prints "listening PORT". Each line "go RATE MILLIS" on standard
// input broadcasts RATE messages per second for MILLIS milliseconds, then prints "done SENT".
// Before each message the first channel's name is set to "@" and the CLOCK_MONOTONIC time in
// nanoseconds (20 digits), then the message is serialised once and sent to every client, as the
// C++ server does; the driver reads the time back to measure the delivery latency.
//
// A client more than 256 messages behind (by bytes buffered) skips messages, as a receiver of
// the C++ server's broadcast channel of 256 does; without it a slow client would buffer without
// bound.
'use strict';

const fs = require('fs');
const readline = require('readline');
const { WebSocketServer, WebSocket } = require('ws');

const templateText = fs.readFileSync(process.argv[2], 'utf8');
const template = JSON.parse(templateText);
const kickName = template.channels[0].name;
// JSON.stringify writes whole numbers without the ".0" the C++ server writes: the name is padded
// by the difference so both servers send messages of the same size.
const padding = ' '.repeat(Math.max(0, Buffer.byteLength(templateText) - Buffer.byteLength(JSON.stringify(template))));
const kBacklog = 256;

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('listening', () => process.stdout.write(`listening ${wss.address().port}\n`));

function stamp() {
  return '@' + process.hrtime.bigint().toString().padStart(20, '0');
}

function broadcastOne() {
  template.channels[0].name = stamp() + ' ' + kickName + padding;
  const payload = Buffer.from(JSON.stringify(template));
  const limit = kBacklog * payload.length;
  for (const client of wss.clients) {
    if (client.readyState !== WebSocket.OPEN || client.bufferedAmount > limit) continue;
    client.send(payload, { binary: false });
  }
}

function run(rate, millis) {
  const periodNs = 1e9 / rate;
  const start = process.hrtime.bigint();
  const total = Math.floor((rate * millis) / 1000);
  let sent = 0;
  const tick = () => {
    let elapsed = Number(process.hrtime.bigint() - start);
    while (sent < total && elapsed >= sent * periodNs) {
      broadcastOne();
      ++sent;
      elapsed = Number(process.hrtime.bigint() - start);
    }
    if (sent >= total) {
      process.stdout.write(`done ${sent}\n`);
      return;
    }
    setTimeout(tick, Math.max(0, (sent * periodNs - elapsed) / 1e6));
  };
  tick();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, rate, millis] = line.trim().split(/\s+/);
  if (cmd === 'go') run(Number(rate), Number(millis));
});
process.stdin.on('end', () => process.exit(0));
