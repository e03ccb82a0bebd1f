// The built host binary over real sockets, launched as a user's desktop
// would (natively, or the Windows executable under Wine: see lib/host.mjs).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startHost } from '../lib/host.mjs';
import { controlRequest, exchange, parseReply, request } from '../lib/raw.mjs';

const protective = [
  ['Cache-Control', 'no-store'],
  ['Referrer-Policy', 'no-referrer'],
  ['X-Frame-Options', 'DENY'],
  ['Permissions-Policy', 'camera=(self), microphone=()'],
  ['Content-Security-Policy',
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' data:; "
    + "connect-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'"],
];

async function send(h, bytes, options) {
  const got = await exchange(h.port, bytes, options);
  return { ...parseReply(got.text), closed: got.closed, elapsed: got.elapsed, raw: got.text };
}

function assertRefusal(reply, status, message) {
  assert.equal(reply.status, status, reply.raw);
  assert.equal(reply.body, `${message}\n`);
  assert.equal(reply.get('Content-Type'), 'text/plain; charset=utf-8');
  assert.equal(reply.get('X-Content-Type-Options'), 'nosniff');
}

describe('one running host', () => {
  let h;
  before(async () => { h = await startHost(); });
  after(async () => { await h?.stop(); });

  test('prints the banner and opens the page with the token only in the fragment', () => {
    assert.equal(h.output(), 'DUVA Revazov 内测版。按 Esc 可停止控制并退出。\n');
    assert.match(h.url, /^http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]{64}$/);
    assert.equal(new URL(h.url).pathname, '/');
    assert.equal(new URL(h.url).search, '');
  });

  test('heartbeat carries the five protective headers in order', async () => {
    const r = await send(h, request(h.host, { path: '/alive' }));
    assert.equal(r.status, 204);
    assert.deepEqual(r.headers.filter(([n]) => protective.some(([p]) => p === n)), protective);
    assert.equal(r.get('Content-Type'), undefined);
  });

  test('Host must be exactly the listener address', async () => {
    for (const host of [`localhost:${h.port}`, `127.0.0.1:${h.port + 1}`, `127.1:${h.port}`, '', '127.0.0.1']) {
      const r = await send(h, request(host, { path: '/alive' }));
      assertRefusal(r, 404, '404 page not found');
      assert.equal(r.get('Cache-Control'), undefined, host);
      assert.equal(r.get('Content-Security-Policy'), undefined, host);
    }
    // HTTP/1.1 must carry a Host; HTTP/1.0 need not, and is then refused by the gate.
    const missing = await send(h, request(null, { path: '/alive' }));
    assert.equal(missing.status, 400);
    const old = await send(h, request(null, { path: '/alive', version: '1.0' }));
    assertRefusal(old, 404, '404 page not found');
  });

  test('methods and paths outside the route table', async () => {
    // A reply to HEAD is the head alone: the next reply follows it at once.
    const head = await send(h, request(h.host, { method: 'HEAD', path: '/' })
      + request(h.host, { path: '/alive', headers: { Connection: 'close' } }), { untilClose: true });
    assert.equal(head.status, 403, head.raw);
    assert.equal(head.get('Content-Length'), '7');
    assert.match(head.raw, /\r\n\r\nHTTP\/1\.1 204 No Content\r\n/);
    assertRefusal(await send(h, request(h.host, { path: '/control' })), 404, '404 page not found');
    assertRefusal(await send(h, request(h.host, { method: 'POST', path: '/alive', body: '' })), 403, 'denied');
    assert.equal((await send(h, request(h.host, { path: '/%61live' }))).status, 204);
    const folder = await send(h, request(h.host, { path: '/wasm/' }));
    assertRefusal(folder, 404, '404 page not found');
    assert.equal(folder.get('Cache-Control'), 'no-store');
    const missing = await send(h, request(h.host, { path: '/no-such-file.js' }));
    assertRefusal(missing, 404, '404 page not found');
    assert.equal(missing.get('Cache-Control'), undefined);
    assert.equal(missing.get('X-Frame-Options'), 'DENY');
  });

  test('the page, its redirects and the server-level replies', async () => {
    const page = await send(h, request(h.host, { path: '/' }));
    assert.equal(page.status, 200);
    assert.equal(page.get('Content-Type'), 'text/html; charset=utf-8');
    assert.equal(page.get('Accept-Ranges'), 'bytes');
    assert.equal(page.get('Last-Modified'), undefined);
    assert.match(page.body, /^<!DOCTYPE html>/i);
    const index = await send(h, request(h.host, { path: '/index.html?x=1' }));
    assert.equal(index.status, 301);
    assert.equal(index.get('Location'), './?x=1');
    const wasm = await send(h, request(h.host, { path: '/wasm' }));
    assert.equal(wasm.status, 301);
    assert.equal(wasm.get('Location'), 'wasm/');
    const options = await send(h, 'OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.equal(options.status, 200);
    assert.equal(options.get('Content-Length'), '0');
    const bad = await send(h, 'NOT HTTP AT ALL\r\n\r\n', { untilClose: true });
    assert.equal(bad.status, 400);
    assert.ok(bad.closed);
    const big = await send(h, `GET / HTTP/1.1\r\nHost: ${h.host}\r\nX-Pad: ${'a'.repeat(13000)}\r\n\r\n`,
      { untilClose: true });
    assert.equal(big.raw, 'HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n'
      + 'Connection: close\r\n\r\n431 Request Header Fields Too Large');
    assert.ok(big.closed);
  });

  test('control needs the exact origin', async () => {
    for (const origin of [null, 'null', `https://${h.host}`, `http://127.0.0.1:${h.port + 1}`, `http://${h.host}/`,
      `http://localhost:${h.port}`]) {
      assertRefusal(await send(h, controlRequest(h.host, 'play', { origin, token: h.token })), 403, 'denied');
    }
  });

  test('control needs the whole token', async () => {
    const last = h.token.at(-1) === '0' ? '1' : '0';
    for (const token of [h.token.slice(0, 63), `${h.token}0`, h.token.slice(0, 63) + last, h.token.toUpperCase(), null]) {
      assertRefusal(await send(h, controlRequest(h.host, 'exit', { token })), 403, 'denied');
    }
    assert.equal(h.proc.exitCode, null, 'a refused exit leaves the host running');
  });

  test('bodies: 12 bytes are read, 13 are too large, chunked alike', async () => {
    const twelve = await send(h, controlRequest(h.host, 'x'.repeat(12), { token: h.token }));
    assertRefusal(twelve, 400, 'action');
    const thirteen = await send(h, controlRequest(h.host, 'x'.repeat(13), { token: h.token }), { untilClose: true });
    assertRefusal(thirteen, 413, 'size');
    assert.equal(thirteen.get('Connection'), 'close');
    assert.ok(thirteen.closed);
    const chunked = (chunks) => request(h.host, {
      method: 'POST', path: '/control',
      headers: { Origin: h.origin, 'X-Revazov-Session': h.token, 'Transfer-Encoding': 'chunked' },
      body: `${chunks.map((c) => `${c.length.toString(16)}\r\n${c}\r\n`).join('')}0\r\n\r\n`,
    });
    assertRefusal(await send(h, chunked(['xxxxxxx', 'xxxxxx'])), 413, 'size');
    assertRefusal(await send(h, chunked(['Ne', 'xt'])), 400, 'action');
    for (const word of ['', 'Next', 'next\n']) {
      assertRefusal(await send(h, controlRequest(h.host, word, { token: h.token })), 400, 'action');
    }
  });

  test('slow headers are dropped without a reply at 3 s', async () => {
    const r = await send(h, `GET /alive HTTP/1.1\r\nHost: ${h.host}\r\n`, { idle: 6000 });
    assert.equal(r.raw, '');
    assert.ok(r.closed);
    assert.ok(r.elapsed >= 2800 && r.elapsed < 5500, `closed after ${r.elapsed} ms`);
  });

  test('a stalled upload holds up no one and ends in 413 at 5 s', async () => {
    const stalled = send(h, [[0, `POST /control HTTP/1.1\r\nHost: ${h.host}\r\nOrigin: ${h.origin}\r\n`
      + `X-Revazov-Session: ${h.token}\r\nContent-Length: 4\r\n\r\npl`]], { idle: 8000 });
    await sleep(200);
    const alive = await send(h, request(h.host, { path: '/alive' }));
    assert.equal(alive.status, 204);
    // Not a speed check: a blocked heartbeat would wait for the upload's 5 s.
    assert.ok(alive.elapsed < 2500, `heartbeat answered after ${alive.elapsed} ms`);
    const r = await stalled;
    assertRefusal(r, 413, 'size');
    assert.ok(r.elapsed >= 4500, `refused after ${r.elapsed} ms`);
    assert.equal(h.proc.exitCode, null);
  });
});

test('exit is answered 204, then the host ends with status 0', async () => {
  const h = await startHost();
  try {
    const r = await send(h, controlRequest(h.host, 'exit', { token: h.token }));
    assert.equal(r.status, 204);
    assert.equal(r.body, '');
    const { code } = await h.exited;
    assert.equal(code, 0);
    assert.equal(h.output(), 'DUVA Revazov 内测版。按 Esc 可停止控制并退出。\n');
  } finally {
    await h.stop();
  }
});

test('a browser that cannot be opened: message, status 0, nothing served', async () => {
  const h = await startHost({ browser: 'fail' });
  try {
    const { code } = await h.exited;
    assert.equal(code, 0);
    assert.equal(h.output(), '无法打开默认浏览器。\n');
  } finally {
    await h.stop();
  }
});

test('two instances get their own ports and tokens and refuse each other', async () => {
  const [a, b] = await Promise.all([startHost(), startHost()]);
  try {
    assert.notEqual(a.port, b.port);
    assert.notEqual(a.token, b.token);
    assertRefusal(await send(a, controlRequest(a.host, 'exit', { token: b.token })), 403, 'denied');
    assertRefusal(await send(b, controlRequest(b.host, 'exit', { token: a.token })), 403, 'denied');
    assert.equal((await send(a, controlRequest(a.host, 'exit', { token: a.token }))).status, 204);
    assert.equal((await a.exited).code, 0);
    assert.equal((await send(b, request(b.host, { path: '/alive' }))).status, 204);
  } finally {
    await a.stop();
    await b.stop();
  }
});
