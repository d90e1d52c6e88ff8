#!/usr/bin/env node
// Loopback stand-in for the Cloudflare relays (the user's Worker with its
// /apiws?dst=&dc=&media=&sid= path, and proxy domains as kws{dc}.{domain}
// with /apiws) that also plays the Telegram data centre behind them: it
// accepts the secret-less obfuscated2 init in the first message and echoes
// the decrypted stream back, re-encrypted. It never connects anywhere.
//
//   node relay.js --port 8080 [--tls-port 8443 --cert c.pem --key k.pem]
//                 [--tcp-port 9000 --tcp-secret dd<32 hex>]
//
// With --tcp-port the same data centre also listens for plain TCP clients
// that speak obfuscated2 with the given proxy secret: the far end of a
// plain TCP forwarder that benchmarks compare the engine with.
//
// Control (plain HTTP on the same ports, never an upgrade):
//   GET  /_log            every upgrade seen so far, as JSON
//   POST /_control        {"reject": {"match": "kws2", "status": 429, "retryAfter": 30, "delayMs": 0},
//                          "hold": {"match": "kws2.slow", "delayMs": 300},
//                          "mode": "echo" | "silent" | "close", "clear": true,
//                          "closeReasonHex": "6279" (the reason bytes of mode close),
//                          "toOpen": "close" | "data"}   (every open tunnel is closed
//                          with 1001, or gets one unasked binary message)
//                          "acceptHeld": true | false}   (true: upgrades wait unanswered;
//                                                         false answers every waiting one)
//   A held upgrade (host or path containing "match") is answered with 101
//   only after its delayMs.
'use strict';
const http = require('http');
const net = require('net');
const https = require('https');
const fs = require('fs');
const { WebSocketServer } = require('ws');
const o2 = require('./o2');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const state = { log: [], reject: null, hold: null, mode: 'echo', nextId: 1, acceptHeld: false, closeReason: 'bye' };
const heldAccepts = [];

function handleControl(req, res) {
  if (req.method === 'GET' && req.url === '/_log') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(state.log));
    return;
  }
  if (req.method === 'POST' && req.url === '/_control') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const cmd = JSON.parse(body || '{}');
      if ('reject' in cmd) state.reject = cmd.reject;
      if ('hold' in cmd) state.hold = cmd.hold;
      if (cmd.mode) state.mode = cmd.mode;
      if ('closeReasonHex' in cmd) state.closeReason = Buffer.from(cmd.closeReasonHex, 'hex');
      if ('acceptHeld' in cmd) {
        state.acceptHeld = Boolean(cmd.acceptHeld);
        if (!state.acceptHeld) for (const accept of heldAccepts.splice(0)) accept();
      }
      if (cmd.clear) state.log = [];
      if (cmd.toOpen === 'close') for (const ws of openTunnels) ws.close(1001, 'going away');
      if (cmd.toOpen === 'data') for (const ws of openTunnels) ws.send(Buffer.from('unasked'), { binary: true });
      res.writeHead(200);
      res.end('ok');
    });
    return;
  }
  res.writeHead(404);
  res.end();
}

const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
const openTunnels = new Set();

function handleUpgrade(tls) {
  return (req, socket, head) => {
    const url = new URL(req.url, 'http://relay');
    const entry = {
      id: state.nextId++,
      tls,
      host: req.headers.host || '',
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      protocol: req.headers['sec-websocket-protocol'] || null,
      at: Date.now(),
      messages: 0,
      bytes: 0,
      init: null,
      firstMessageHex: null,
      closed: false,
    };
    state.log.push(entry);
    const r = state.reject;
    if (r && (entry.host.includes(r.match) || req.url.includes(r.match))) {
      const headers = [`HTTP/1.1 ${r.status} Rejected`, 'Content-Length: 0', 'Connection: close'];
      if (r.retryAfter !== undefined) headers.push(`Retry-After: ${r.retryAfter}`);
      const answer = () => socket.end(headers.join('\r\n') + '\r\n\r\n');
      if (r.delayMs) setTimeout(answer, r.delayMs); else answer();
      entry.rejected = r.status;
      return;
    }
    const accept = () => {
      if (socket.destroyed) { entry.closed = true; return; }
      wss.handleUpgrade(req, socket, head, (ws) => playDataCentre(ws, entry));
    };
    socket.on('close', () => { entry.closed = true; });
    const h = state.hold;
    if (h && (entry.host.includes(h.match) || req.url.includes(h.match))) {
      entry.held = h.delayMs;
      setTimeout(accept, h.delayMs);
    } else if (state.acceptHeld) {
      heldAccepts.push(accept);
    } else {
      accept();
    }
  };
}

function playDataCentre(ws, entry) {
  const mode = state.mode;
  let session = null;
  openTunnels.add(ws);
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    entry.messages += 1;
    entry.bytes += bytes.length;
    if (mode === 'close') { ws.close(1000, state.closeReason); return; }
    let payload = bytes;
    if (!session) {
      entry.firstMessageHex = bytes.subarray(0, 64).toString('hex');
      if (bytes.length < 64) { ws.close(1002, 'short init'); return; }
      session = o2.acceptInit(bytes.subarray(0, 64), null);
      entry.init = { tag: session.tag >>> 0, dc: Math.abs(session.dcField), media: session.dcField < 0 };
      payload = bytes.subarray(64);
    }
    if (payload.length === 0 || mode === 'silent') return;
    const plain = session.decrypt.update(payload);
    ws.send(session.encrypt.update(plain), { binary: true });
  });
  ws.on('close', () => { entry.closed = true; openTunnels.delete(ws); });
  ws.on('error', () => {});
}

const servers = [];
if (args.port) {
  const s = http.createServer(handleControl);
  s.on('upgrade', handleUpgrade(false));
  s.listen(Number(args.port), args.bind || '127.0.0.1');
  servers.push(s);
}
if (args['tls-port']) {
  const s = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
    handleControl);
  s.on('upgrade', handleUpgrade(true));
  s.listen(Number(args['tls-port']), args.bind || '127.0.0.1');
  servers.push(s);
}
// A plain TCP client with its obfuscated2 init keyed by the proxy secret:
// the decrypted stream is echoed back, re-encrypted.
function playDataCentreOverTcp(socket, secretKey) {
  socket.setNoDelay(true);
  let session = null;
  let head = Buffer.alloc(0);
  socket.on('data', (d) => {
    let payload = d;
    if (!session) {
      head = Buffer.concat([head, d]);
      if (head.length < 64) return;
      session = o2.acceptInit(head.subarray(0, 64), secretKey);
      payload = head.subarray(64);
      head = null;
    }
    if (payload.length) socket.write(session.encrypt.update(session.decrypt.update(payload)));
  });
  socket.on('error', () => {});
}

if (args['tcp-port']) {
  const secretKey = o2.parseSecret(args['tcp-secret'] || '').key;
  const s = net.createServer((socket) => playDataCentreOverTcp(socket, secretKey.length ? secretKey : null));
  s.listen(Number(args['tcp-port']), args.bind || '127.0.0.1');
  servers.push(s);
}
let listening = 0;
for (const s of servers) {
  s.on('listening', () => {
    listening += 1;
    if (listening === servers.length) console.log('relay ready');
  });
}
process.on('SIGTERM', () => process.exit(0));
