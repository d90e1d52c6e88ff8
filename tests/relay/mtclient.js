#!/usr/bin/env node
// An MTProto proxy client written from the protocol: obfuscated2 init with
// the proxy secret (optionally inside FakeTLS records), framed packets out,
// and the data centre's echo checked byte for byte. With --socks5 1 it is a
// Telegram client of a SOCKS5 proxy instead: no-auth greeting, CONNECT to
// the DC's address (IPv4, --dst, port 443), then a secret-less init.
//
//   node mtclient.js --port P --secret S [--transport intermediate] [--dc 2]
//        [--sizes 4,1024,65536] [--parallel 1] [--host 127.0.0.1]
//        [--hold N [--vanish 1]] [--socks5 1 [--dst 149.154.167.51]] [--init-pieces 3,30]
// Prints one JSON line: {"ok":true,...} or {"ok":false,"error":"..."}. The
// line also gives the round trip of each packet (rtt_p50_us, rtt_p99_us)
// and the time from the start of the first connect to the first byte of
// the first echo (first_byte_ms), and "firstUs": the time from the first
// session's connect to its first checked echo, in microseconds.
//
// With --init-pieces the plain init goes out in pieces of those sizes, then
// its rest, 50 ms apart.
//
// With --hold N it opens N sessions (--parallel at a time), checks one echo
// on each, prints {"ok":true,"held":N} and keeps them open, idle, until
// it is ended by a signal (SIGTERM closes them; with --vanish 1 they are
// reset instead, as by a client that goes away without a word).
// With --sink 1 beside --hold, each session sends its packets (--sizes)
// without waiting for their echo and then reads and drops whatever comes:
// a client of a data centre that may answer with anything.
'use strict';
const net = require('net');
const crypto = require('crypto');
const o2 = require('./o2');

const args = { host: '127.0.0.1', transport: 'intermediate', dc: '2', sizes: '4,1024', parallel: '1',
  dst: '149.154.167.51' };
const rtts = [];  // microseconds, every checked packet
let firstByteMs = null;
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

// Reads exactly n bytes (or throws at the end of the stream).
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

const firstEchoUs = [];

// The SOCKS5 greeting (no authentication) and a CONNECT to dst:443.
async function socks5Connect(socket, read) {
  socket.write(Buffer.from([5, 1, 0]));
  const method = await read(2);
  if (method[0] !== 5 || method[1] !== 0) throw new Error(`SOCKS5 method reply ${method.toString('hex')}`);
  const address = Buffer.from(args.dst.split('.').map(Number));
  socket.write(Buffer.concat([Buffer.from([5, 1, 0, 1]), address, Buffer.from([1, 187])]));
  const reply = await read(10);
  if (reply[1] !== 0) throw new Error(`SOCKS5 CONNECT reply ${reply.toString('hex')}`);
}

async function session(index, keep) {
  const secret = args.socks5 ? { key: null, fakeTls: false } : o2.parseSecret(args.secret);
  const connectAt = process.hrtime.bigint();
  const socket = net.connect(Number(args.port), args.host);
  socket.setNoDelay(true);
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const read = reader(socket);
  if (args.socks5) await socks5Connect(socket, read);
  let send = (b) => socket.write(b);
  let pending = Buffer.alloc(0);
  let readPlain = read;
  if (secret.fakeTls) {
    const hello = o2.fakeClientHello(secret.domain);
    socket.write(hello);
    const reply = await read(191);
    const expected = o2.expectedServerRandom(secret.key, hello, reply);
    if (!expected.equals(reply.subarray(11, 43))) throw new Error('FakeTLS server digest mismatch');
    socket.write(Buffer.from([0x14, 0x03, 0x03, 0x00, 0x01, 0x01]));
    send = (b) => {
      for (let at = 0; at < b.length; at += 16384) socket.write(o2.appRecord(b.subarray(at, at + 16384)));
    };
    readPlain = async (n) => {
      while (pending.length < n) {
        const header = await read(5);
        const body = await read(header.readUInt16BE(3));
        if (header[0] === 0x17) pending = Buffer.concat([pending, body]);
      }
      const out = pending.subarray(0, n);
      pending = pending.subarray(n);
      return out;
    };
  }
  const dc = Number(args.dc);
  const dcField = args.media ? -dc : dc;
  const init = o2.clientInit(o2.TAGS[args.transport], dcField, secret.key);
  if (args['init-pieces'] && !secret.fakeTls) {
    let at = 0;
    for (const size of args['init-pieces'].split(',').map(Number)) {
      socket.write(init.wire.subarray(at, at + size));
      at += size;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    socket.write(init.wire.subarray(at));
  } else {
    send(init.wire);
  }
  socket.once('data', () => {
    if (index === 0 && firstByteMs === null) firstByteMs = Number(process.hrtime.bigint() - connectAt) / 1e6;
  });
  let total = 0;
  if (args.sink === '1') {
    socket.removeAllListeners('data');
    socket.on('data', () => {});
    for (const size of args.sizes.split(',').map(Number)) {
      const packet = o2.frame(args.transport, crypto.randomBytes(size));
      send(init.encrypt.update(packet));
      total += packet.length;
    }
    if (keep) keep.push(socket);
    return total;
  }
  for (const size of args.sizes.split(',').map(Number)) {
    const payload = crypto.randomBytes(size);
    const packet = o2.frame(args.transport, payload);
    const sentAt = process.hrtime.bigint();
    send(init.encrypt.update(packet));
    const echoed = init.decrypt.update(await readPlain(packet.length));
    rtts.push(Number(process.hrtime.bigint() - sentAt) / 1e3);
    if (!echoed.equals(packet)) throw new Error(`session ${index}: echo differs for ${size} bytes`);
    if (firstEchoUs[index] === undefined) firstEchoUs[index] = Number(process.hrtime.bigint() - connectAt) / 1000;
    total += packet.length;
  }
  if (keep) {
    keep.push(socket);
    return total;
  }
  // Done: close at once (a half-closed session would wait for the data centre).
  socket.destroy();
  return total;
}

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

// Opens `count` sessions, `parallel` at a time, and keeps them.
async function hold(count, parallel) {
  const kept = [];
  let next = 0;
  const opener = async () => {
    while (next < count) {
      const index = next++;
      await session(index, kept);
    }
  };
  await Promise.all(Array.from({ length: Math.min(parallel, count) }, opener));
  process.on('SIGTERM', async () => {
    const closed = kept.map((s) => new Promise((done) => s.once('close', done)));
    for (const s of kept) {
      if (args.vanish === '1') s.resetAndDestroy();
      else s.destroy();
    }
    await Promise.all(closed);
    process.exit(0);
  });
  console.log(JSON.stringify({ ok: true, held: kept.length }));
  setInterval(() => {}, 60000);
}

(async () => {
  const started = Date.now();
  try {
    if (args.hold) {
      await hold(Number(args.hold), Number(args.parallel));
      return;
    }
    const results = await Promise.all(
      Array.from({ length: Number(args.parallel) }, (_, i) => session(i)));
    const sorted = rtts.slice().sort((a, b) => a - b);
    console.log(JSON.stringify({ ok: true, sessions: results.length,
      bytes: results.reduce((a, b) => a + b, 0), ms: Date.now() - started, firstUs: firstEchoUs[0],
      rtt_p50_us: percentile(sorted, 0.5), rtt_p99_us: percentile(sorted, 0.99), first_byte_ms: firstByteMs }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: String(e.message || e) }));
    process.exitCode = 1;
  }
})();
