// WebSocket relay stand-in for the tunnel tests.
//
//   node relay_server.js [--tls CERT KEY]
//
// Prints "LISTENING <port>" once it listens on 127.0.0.1, then one JSON line
// per event. The request path picks the behaviour:
//   /echo           every message is sent back as it came (binary)
//   /close?code=&reason=   the relay closes the tunnel at once
//   /big?n=N        the relay sends one binary frame of N bytes
//   /fragments      a message in three fragments with a ping between them
//   /silent         nothing is sent, pings are not answered
//   /hang           the upgrade is never answered
//   /raw?...        no WebSocket library: the upgrade is answered by hand
//                   (see rawUpgrade) and every frame the client sends is
//                   reported with its header fields
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const args = process.argv.slice(2);
const tls = args[0] === '--tls';
const server = tls
  ? https.createServer({ cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]) })
  : http.createServer();

const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024, autoPong: true });
const silent = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024, autoPong: false });

function rawRequestHead(req) {
  let head = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
  for (let i = 0; i < req.rawHeaders.length; i += 2) head += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
  return head + '\r\n';
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://relay');
  emit({ event: 'request', head: rawRequestHead(req) });
  if (url.pathname === '/raw') return rawUpgrade(req, url, socket, head);
  if (url.pathname === '/hang') return;  // never answered
  const target = url.pathname === '/silent' ? silent : wss;
  // ?answerAfterMs=N holds the 101 answer back for N ms.
  const answer = () => target.handleUpgrade(req, socket, head, (ws) => session(ws, url));
  const hold = Number(url.searchParams.get('answerAfterMs') || 0);
  if (hold > 0) setTimeout(answer, hold); else answer();
});

function session(ws, url) {
  ws.on('message', (data, isBinary) => {
    emit({ event: 'message', length: data.length, binary: isBinary });
    if (url.pathname === '/echo') ws.send(data, { binary: true });
  });
  ws.on('ping', (data) => emit({ event: 'ping', payload: data.toString('hex') }));
  ws.on('pong', (data) => emit({ event: 'pong', payload: data.toString('hex') }));
  ws.on('close', (code, reason) => emit({ event: 'close', code, reason: reason.toString() }));
  ws.on('error', (err) => emit({ event: 'error', message: err.message }));
  if (url.pathname === '/close') {
    ws.close(Number(url.searchParams.get('code')), url.searchParams.get('reason') || '');
  } else if (url.pathname === '/big') {
    ws.send(Buffer.alloc(Number(url.searchParams.get('n')), 0x5a), { binary: true });
  } else if (url.pathname === '/fragments') {
    ws.send(Buffer.from('abc'), { binary: true, fin: false });
    ws.ping(Buffer.from('p1'));
    ws.send(Buffer.from('def'), { binary: true, fin: false });
    ws.send(Buffer.from('ghi'), { binary: true, fin: true });
  }
  emit({ event: 'open', path: url.pathname });
}

// /raw?status=429&line=Too+Many+Requests&h=Name:Value&h=...&accept=good|bad|none
//      &upgrade=websocket&first=bare-lf&frame=HEX&closeframe=HEX
// Answers the upgrade itself, then reports every client frame.
function rawUpgrade(req, url, socket, head) {
  const q = url.searchParams;
  const status = q.has('status') ? q.get('status') : '101';
  const line = q.has('line') ? q.get('line') : 'Switching Protocols';
  let answer = q.get('first') === 'bare-lf' ? '\n' : '';
  answer += status === '' ? 'HTTP/1.1\r\n' : `HTTP/1.1 ${status}${line ? ' ' + line : ''}\r\n`;
  if (q.has('upgrade')) answer += `Upgrade: ${q.get('upgrade')}\r\n`;
  const key = req.headers['sec-websocket-key'] || '';
  const accept = q.get('accept');
  if (accept === 'good') answer += `Sec-WebSocket-Accept: ${crypto.createHash('sha1').update(key + GUID).digest('base64')}\r\n`;
  if (accept === 'bad') answer += 'Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n';
  for (const h of q.getAll('h')) answer += h + '\r\n';
  answer += '\r\n';
  let out = Buffer.from(answer, 'latin1');
  if (q.has('frame')) out = Buffer.concat([out, Buffer.from(q.get('frame'), 'hex')]);
  socket.write(out);
  if (status !== '101') { socket.end(); return; }
  if (q.has('closeframe')) socket.write(Buffer.from(q.get('closeframe'), 'hex'));
  // Chunks are joined only once enough bytes for the next step are there.
  let chunks = head && head.length ? [Buffer.from(head)] : [];
  let total = chunks.length ? chunks[0].length : 0;
  let need = 2;
  const parse = () => {
    while (total >= need) {
      const pending = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks);
      chunks = [pending];
      const fin = (pending[0] & 0x80) !== 0, opcode = pending[0] & 0x0f;
      const masked = (pending[1] & 0x80) !== 0, code = pending[1] & 0x7f;
      const headerSize = 2 + (code === 126 ? 2 : code === 127 ? 8 : 0) + (masked ? 4 : 0);
      if (pending.length < headerSize) { need = headerSize; continue; }
      let pos = 2, length = code;
      if (code === 126) { length = pending.readUInt16BE(2); pos = 4; }
      if (code === 127) { length = Number(pending.readBigUInt64BE(2)); pos = 10; }
      const key = masked ? pending.subarray(pos, pos + 4) : null;
      if (masked) pos += 4;
      if (pending.length < pos + length) { need = pos + length; continue; }
      const payload = Buffer.from(pending.subarray(pos, pos + Math.min(length, 16)));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= key[i % 4];
      emit({ event: 'frame', fin, opcode, masked, lengthCode: code, length, headerSize: pos,
             key: key ? key.toString('hex') : '', head: payload.toString('hex') });
      const rest = pending.subarray(pos + length);
      chunks = rest.length ? [rest] : [];
      total = rest.length;
      need = 2;
    }
  };
  socket.on('data', (chunk) => { chunks.push(chunk); total += chunk.length; parse(); });
  socket.on('end', () => { emit({ event: 'end' }); socket.end(); });
  socket.on('error', () => {});
  parse();
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
