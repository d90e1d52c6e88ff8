// Obfuscated2 and FakeTLS, written from the protocol for the test side:
// the 64-byte init, its two AES-256-CTR directions, transport framing.
'use strict';
const crypto = require('crypto');

const TAGS = { abridged: 0xefefefef, intermediate: 0xeeeeeeee, padded: 0xdddddddd };

function ctr(key, iv) {
  // OpenSSL's CTR mode increments the whole 128-bit counter block.
  return crypto.createCipheriv('aes-256-ctr', key, iv);
}

function sha256(...parts) {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
}

function reversed(buf) {
  return Buffer.from(buf).reverse();
}

// Keys of both directions of an init. `secret` null means the secret-less
// form spoken to a data centre (raw key material, no digest).
function deriveStreams(init, secret) {
  const fwdKey = init.subarray(8, 40);
  const fwdIv = init.subarray(40, 56);
  const rev = reversed(init.subarray(8, 56));
  const revKey = rev.subarray(0, 32);
  const revIv = rev.subarray(32, 48);
  if (secret) {
    return {
      forward: ctr(sha256(fwdKey, secret), fwdIv),
      backward: ctr(sha256(revKey, secret), revIv),
    };
  }
  return { forward: ctr(fwdKey, fwdIv), backward: ctr(revKey, revIv) };
}

function forbiddenStart(r) {
  const first = r.readUInt32LE(0);
  return r[0] === 0xef ||
    [0x20544547, 0x44414548, 0x54534f50, 0x4954504f, 0xdddddddd, 0xeeeeeeee].includes(first) ||
    (r[0] === 0x16 && r[1] === 0x03 && r[2] === 0x01 && r[3] === 0x02) ||
    r.readUInt32LE(4) === 0;
}

// Client side of an init: returns the wire bytes, the stream that encrypts
// what the client sends and the one that decrypts what comes back.
function clientInit(tag, dcField, secret) {
  let r;
  do { r = crypto.randomBytes(64); } while (forbiddenStart(r));
  const { forward, backward } = deriveStreams(r, secret);
  const plain = Buffer.from(r);
  plain.writeUInt32LE(tag, 56);
  plain.writeInt16LE(dcField, 60);
  const enc = forward.update(plain);
  const wire = Buffer.concat([r.subarray(0, 56), enc.subarray(56, 64)]);
  return { wire, encrypt: forward, decrypt: backward };
}

// Receiving side of an init (what a data centre or proxy does).
function acceptInit(init, secret) {
  const { forward, backward } = deriveStreams(init, secret);
  const plain = forward.update(init);
  return {
    tag: plain.readUInt32LE(56),
    dcField: plain.readInt16LE(60),
    decrypt: forward,
    encrypt: backward,
  };
}

// One transport packet around a payload whose length is a multiple of 4.
function frame(transport, payload) {
  if (transport === 'abridged') {
    const words = payload.length / 4;
    if (words < 0x7f) return Buffer.concat([Buffer.from([words]), payload]);
    const h = Buffer.alloc(4);
    h[0] = 0x7f;
    h.writeUIntLE(words, 1, 3);
    return Buffer.concat([h, payload]);
  }
  const h = Buffer.alloc(4);
  h.writeUInt32LE(payload.length, 0);
  return Buffer.concat([h, payload]);
}

// The secret text forms: 32 hex digits, "dd" + 32, "ee" + 32 + domain hex.
function parseSecret(text) {
  let t = text.toLowerCase();
  let fakeTls = false;
  let domain = '';
  if (t.startsWith('ee')) {
    fakeTls = true;
    domain = Buffer.from(t.slice(34), 'hex').toString();
    t = t.slice(2, 34);
  } else if (t.startsWith('dd')) {
    t = t.slice(2, 34);
  }
  return { key: Buffer.from(t, 'hex'), fakeTls, domain };
}

// A TLS 1.3-looking ClientHello record with a 32-byte session id and SNI.
function fakeClientHello(domain) {
  const sni = Buffer.from(domain || 'example.org');
  const sniExt = Buffer.alloc(9 + sni.length);
  sniExt.writeUInt16BE(0, 0);
  sniExt.writeUInt16BE(5 + sni.length, 2);
  sniExt.writeUInt16BE(3 + sni.length, 4);
  sniExt[6] = 0;
  sniExt.writeUInt16BE(sni.length, 7);
  sni.copy(sniExt, 9);
  const versions = Buffer.from([0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04]);
  const exts = Buffer.concat([sniExt, versions]);
  const body = Buffer.concat([
    Buffer.from([0x03, 0x03]), crypto.randomBytes(32),
    Buffer.from([32]), crypto.randomBytes(32),
    Buffer.from([0x00, 0x02, 0x13, 0x01]), Buffer.from([0x01, 0x00]),
    Buffer.from([exts.length >> 8, exts.length & 0xff]), exts,
  ]);
  const hs = Buffer.concat([Buffer.from([0x01, 0, body.length >> 8, body.length & 0xff]), body]);
  return Buffer.concat([Buffer.from([0x16, 0x03, 0x01, hs.length >> 8, hs.length & 0xff]), hs]);
}

// The server's proof: HMAC-SHA256 keyed with the secret over the client's
// random followed by the reply with its random zeroed.
function expectedServerRandom(secret, clientHello, reply) {
  const zeroed = Buffer.from(reply);
  zeroed.fill(0, 11, 43);
  return crypto.createHmac('sha256', secret)
    .update(clientHello.subarray(11, 43)).update(zeroed).digest();
}

function appRecord(payload) {
  const h = Buffer.from([0x17, 0x03, 0x03, payload.length >> 8, payload.length & 0xff]);
  return Buffer.concat([h, payload]);
}

module.exports = {
  TAGS, clientInit, acceptInit, frame, parseSecret, fakeClientHello, expectedServerRandom,
  appRecord,
};
