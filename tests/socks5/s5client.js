#!/usr/bin/env node
// A Telegram-like SOCKS5 client written from the protocols: no-auth
// greeting, CONNECT to a data-centre address, then a secret-less
// obfuscated2 init with framed packets; the data centre's echo is checked
// byte for byte. The init and the first packet go out in one write. The
// client half-closes at the end and exits without waiting for the proxy.
//
//   node s5client.js --port P [--dst 149.154.167.51] [--dport 443] [--dc 2]
//        [--media 1] [--transport intermediate] [--sizes 4,1024]
//        [--parallel 1] [--hold-ms 0]
// Prints one JSON line: {"ok":true,"initHex":"...",...} or {"ok":false,...}.
'use strict';
const net = require('net');
const crypto = require('crypto');
const o2 = require('../relay/o2');

const args = { dst: '149.154.167.51', dport: '443', transport: 'intermediate', dc: '2', sizes: '4,1024',
  parallel: '1', 'hold-ms': '0' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function reader(socket) {
  let buffered = Buffer.alloc(0);
  let waiting = null;
  let ended = false;
  socket.on('data', (d) => { buffered = Buffer.concat([buffered, d]); if (waiting) waiting(); });
  socket.on('end', () => { ended = true; if (waiting) waiting(); });
  socket.on('error', () => { ended = true; if (waiting) waiting(); });
  return async function read(n) {
    while (buffered.length < n) {
      if (ended) throw new Error(`connection ended after ${buffered.length}/${n} bytes`);
      await new Promise((resolve) => { waiting = resolve; });
      waiting = null;
    }
    const out = buffered.subarray(0, n);
    buffered = buffered.subarray(n);
    return out;
  };
}

function connectRequest(dst, port) {
  let address;
  if (net.isIPv4(dst)) address = Buffer.concat([Buffer.from([1]), Buffer.from(dst.split('.').map(Number))]);
  else if (net.isIPv6(dst)) {
    const full = dst.includes('::') ? expandV6(dst) : dst.split(':');
    address = Buffer.concat([Buffer.from([4]), Buffer.from(full.flatMap((h) => [parseInt(h, 16) >> 8, parseInt(h, 16) & 255]))]);
  } else address = Buffer.concat([Buffer.from([3, dst.length]), Buffer.from(dst)]);
  const portBytes = Buffer.from([port >> 8, port & 255]);
  return Buffer.concat([Buffer.from([5, 1, 0]), address, portBytes]);
}

function expandV6(text) {
  const [head, tail] = text.split('::');
  const h = head ? head.split(':') : [];
  const t = tail ? tail.split(':') : [];
  return [...h, ...Array(8 - h.length - t.length).fill('0'), ...t];
}

async function session(index) {
  const socket = net.connect(Number(args.port), '127.0.0.1');
  socket.setNoDelay(true);
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const read = reader(socket);
  socket.write(Buffer.from([5, 1, 0]));
  const method = await read(2);
  if (method[0] !== 5 || method[1] !== 0) throw new Error(`method reply ${method.toString('hex')}`);
  socket.write(connectRequest(args.dst, Number(args.dport)));
  const reply = await read(10);
  if (reply[1] !== 0) throw new Error(`CONNECT reply ${reply.toString('hex')}`);

  const dc = Number(args.dc);
  const init = o2.clientInit(o2.TAGS[args.transport], args.media ? -dc : dc, null);
  const sizes = args.sizes.split(',').map(Number);
  let total = 0;
  for (let i = 0; i < sizes.length; i++) {
    const packet = o2.frame(args.transport, crypto.randomBytes(sizes[i]));
    const wire = init.encrypt.update(packet);
    socket.write(i === 0 ? Buffer.concat([init.wire, wire]) : wire);
    const echoed = init.decrypt.update(await read(packet.length));
    if (!echoed.equals(packet)) throw new Error(`session ${index}: echo differs for ${sizes[i]} bytes`);
    total += packet.length;
  }
  if (Number(args['hold-ms']) > 0) await new Promise((r) => setTimeout(r, Number(args['hold-ms'])));
  socket.end();
  return { initHex: init.wire.toString('hex'), bytes: total };
}

(async () => {
  const started = Date.now();
  try {
    const results = await Promise.all(Array.from({ length: Number(args.parallel) }, (_, i) => session(i)));
    console.log(JSON.stringify({ ok: true, sessions: results.length, initHex: results[0].initHex,
      bytes: results.reduce((a, r) => a + r.bytes, 0), ms: Date.now() - started }));
    process.exit(0);
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: String(e.message || e) }));
    process.exit(1);
  }
})();
