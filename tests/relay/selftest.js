#!/usr/bin/env node
// Checks the stand-ins against each other: a WebSocket client speaking the
// secret-less init to the relay gets its packets echoed; a 429 rule rejects.
'use strict';
const { spawn } = require('child_process');
const http = require('http');
const WebSocket = require('ws');
const o2 = require('./o2');

const port = 18000 + Math.floor(Math.random() * 1000);
const relay = spawn(process.execPath, [`${__dirname}/relay.js`, '--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });

function control(body) {
  return new Promise((resolve) => {
    const req = http.request({ port, method: 'POST', path: '/_control' }, (res) => { res.resume(); res.on('end', resolve); });
    req.end(JSON.stringify(body));
  });
}

async function main() {
  await new Promise((resolve) => relay.stdout.once('data', resolve));
  const ws = new WebSocket(`ws://127.0.0.1:${port}/apiws?dst=149.154.167.51&dc=2&media=0&sid=0011223344556677`);
  await new Promise((resolve) => ws.once('open', resolve));
  const init = o2.clientInit(o2.TAGS.intermediate, -4, null);
  const packet = o2.frame('intermediate', Buffer.alloc(64, 7));
  ws.send(Buffer.concat([init.wire, init.encrypt.update(packet)]));
  const echoed = await new Promise((resolve) => ws.once('message', resolve));
  if (!init.decrypt.update(echoed).equals(packet)) throw new Error('echo differs');
  ws.close();
  await control({ reject: { match: 'kws2', status: 429, retryAfter: 30 } });
  const rejected = new WebSocket(`ws://127.0.0.1:${port}/apiws`, { headers: { host: 'kws2.example.org' } });
  const status = await new Promise((resolve) => rejected.once('unexpected-response', (req, res) => resolve(res.statusCode)));
  if (status !== 429) throw new Error(`expected 429, got ${status}`);
  const log = await new Promise((resolve) => http.get({ port, path: '/_log' }, (res) => {
    let b = ''; res.on('data', (c) => { b += c; }); res.on('end', () => resolve(JSON.parse(b)));
  }));
  if (log[0].init.dc !== 4 || !log[0].init.media || log[0].query.dc !== '2') throw new Error('log ' + JSON.stringify(log[0]));
  console.log('selftest ok');
}

main().then(() => { relay.kill(); }, (e) => { console.error(e); relay.kill(); process.exit(1); });
