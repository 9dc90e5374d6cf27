// Known-answer vectors of the tunnel handshake and record layer, computed
// with Node's own crypto (X25519, HKDF-SHA256, SHA-256, ChaCha20-Poly1305)
// and none of our C++ code. The output is frozen as
// src/orlo/testdata/vectors.json, which the C++ tests check byte for byte.
//
//   node tools/vectors/gen.mjs > src/orlo/testdata/vectors.json
import crypto from 'node:crypto';

const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Buffer.from(h, 'hex');
const fill = (n, f) => Buffer.from(Array.from({ length: n }, (_, i) => f(i) & 0xff));

// Raw X25519 keys wrapped in their fixed DER prefixes (RFC 8410).
const PKCS8 = fromHex('302e020100300506032b656e04220420');
const SPKI = fromHex('302a300506032b656e032100');
const privKey = (raw) => crypto.createPrivateKey({ key: Buffer.concat([PKCS8, raw]), format: 'der', type: 'pkcs8' });
const pubKey = (raw) => crypto.createPublicKey({ key: Buffer.concat([SPKI, raw]), format: 'der', type: 'spki' });
const publicOf = (priv) => crypto.createPublicKey(privKey(priv)).export({ format: 'der', type: 'spki' }).subarray(SPKI.length);
const dh = (priv, pub) => crypto.diffieHellman({ privateKey: privKey(priv), publicKey: pubKey(pub) });

const hkdf = (ikm, salt, info) => Buffer.from(crypto.hkdfSync('sha256', ikm, salt, Buffer.from(info, 'ascii'), 32));
const sha256 = (...parts) => { const h = crypto.createHash('sha256'); parts.forEach((p) => h.update(p)); return h.digest(); };

function seal(key, nonce, ad, plain) {
  const c = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  if (ad.length) c.setAAD(ad, { plaintextLength: plain.length });
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const frame = (body) => Buffer.concat([u32(body.length), body]);
const counterNonce = (n) => { const b = Buffer.alloc(12); b.writeBigUInt64BE(BigInt(n), 4); return b; };
const record = (key, counter, type, payload) => frame(seal(key, counterNonce(counter), Buffer.alloc(0), Buffer.concat([Buffer.from([type]), payload])));

function clamp(k) { const c = Buffer.from(k); c[0] &= 0xf8; c[31] &= 0x7f; c[31] |= 0x40; return c; }

// Fixed inputs. The client's static private key is deliberately unclamped,
// as a key decoded from credentials may be.
const input = {
  client_static_private: fill(32, (i) => 0xa0 + i * 3),
  server_static_private: fill(32, (i) => 0x11 * (i + 1)),
  client_ephemeral_random: fill(32, (i) => 0x5a ^ (i * 7)),
  client_nonce: fill(12, (i) => 0xc0 + i),
  server_ephemeral_random: fill(32, (i) => 0x33 + i * 5),
  server_nonce: fill(12, (i) => 0x70 + 2 * i),
  clock: 1765874400n,
  name: 'office-laptop',
  assigned_ip: '10.77.0.2/24',
  dns: ['10.77.0.1', '1.1.1.1'],
};

const clientStaticPub = publicOf(input.client_static_private);
const serverStaticPub = publicOf(input.server_static_private);
const clientEphPriv = clamp(input.client_ephemeral_random);
const clientEphPub = publicOf(clientEphPriv);
const serverEphPriv = clamp(input.server_ephemeral_random);
const serverEphPub = publicOf(serverEphPriv);

// Client hello.
const es = dh(clientEphPriv, serverStaticPub);
const hs1 = hkdf(es, Buffer.alloc(0), 'tavro-hs1');
const clock = Buffer.alloc(8); clock.writeBigInt64BE(input.clock);
const nameBytes = Buffer.from(input.name, 'utf8');
const helloPlain = Buffer.concat([clock, Buffer.from([nameBytes.length]), nameBytes]);
const head = Buffer.concat([Buffer.from([1]), clientEphPub, clientStaticPub]);
const clientHello = Buffer.concat([head, input.client_nonce, seal(hs1, input.client_nonce, head, helloPlain)]);

// Server side of the schedule; the client computes the same values.
const ee = dh(serverEphPriv, clientEphPub);
const se = dh(serverEphPriv, clientStaticPub);
if (!ee.equals(dh(clientEphPriv, serverEphPub)) || !se.equals(dh(input.client_static_private, serverEphPub))) throw new Error('dh mismatch');
if (!es.equals(dh(input.server_static_private, clientEphPub))) throw new Error('es mismatch');
const transcript = sha256(clientHello, serverEphPub);
const session = hkdf(Buffer.concat([ee, es, se]), transcript, 'tavro-session');
const c2s = hkdf(session, Buffer.alloc(0), 'c2s');
const s2c = hkdf(session, Buffer.alloc(0), 's2c');
const hs2 = hkdf(session, Buffer.alloc(0), 'tavro-hs2');

// Server hello.
const str = (s) => { const b = Buffer.from(s, 'utf8'); return Buffer.concat([Buffer.from([b.length]), b]); };
const assignment = Buffer.concat([str(input.assigned_ip), Buffer.from([input.dns.length]), ...input.dns.map(str)]);
const serverAD = Buffer.concat([Buffer.from([1]), serverEphPub]);
const serverHello = Buffer.concat([serverAD, input.server_nonce, seal(hs2, input.server_nonce, serverAD, assignment)]);

// Records: counters 0 and 1 in each direction.
const packet = fill(40, (i) => (i === 0 ? 0x45 : i * 11));
const records = [
  { direction: 'c2s', counter: 0, type: 1, payload: packet },
  { direction: 'c2s', counter: 1, type: 2, payload: Buffer.from([1]) },
  { direction: 's2c', counter: 0, type: 1, payload: packet.subarray(0, 20) },
  { direction: 's2c', counter: 1, type: 4, payload: Buffer.alloc(0) },
].map((r) => ({ ...r, payload: hex(r.payload), wire: hex(record(r.direction === 'c2s' ? c2s : s2c, r.counter, r.type, r.payload)) }));

const out = {
  generator: 'tools/vectors/gen.mjs',
  node: process.version,
  input: {
    client_static_private: hex(input.client_static_private),
    server_static_private: hex(input.server_static_private),
    client_ephemeral_random: hex(input.client_ephemeral_random),
    client_nonce: hex(input.client_nonce),
    server_ephemeral_random: hex(input.server_ephemeral_random),
    server_nonce: hex(input.server_nonce),
    clock: Number(input.clock),
    name: input.name,
    assigned_ip: input.assigned_ip,
    dns: input.dns,
  },
  derived: {
    client_static_public: hex(clientStaticPub),
    server_static_public: hex(serverStaticPub),
    client_ephemeral_public: hex(clientEphPub),
    server_ephemeral_public: hex(serverEphPub),
    es: hex(es), ee: hex(ee), se: hex(se),
    hs1: hex(hs1), transcript: hex(transcript), session: hex(session),
    c2s: hex(c2s), s2c: hex(s2c), hs2: hex(hs2),
  },
  client_hello_frame: hex(frame(clientHello)),
  server_hello_frame: hex(frame(serverHello)),
  records,
};
process.stdout.write(JSON.stringify(out, null, 2) + '\n');
