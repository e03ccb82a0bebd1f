// The host binary against what an attacker or a flaky peer sends: request
// smuggling and malformed framing, HEAD, the exact header limit, an exit
// whose client vanishes, a peer that never reads, and races between
// actions, exits and Escape. REVAZOV_EXE (and REVAZOV_LAUNCH=wine for the
// Windows executable); natively also REVAZOV_KEYLOG.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchMode, startHost } from '../lib/host.mjs';
import { pressEscape, startKeyWatcher } from '../lib/keys.mjs';
import { sanitizerReports } from '../lib/proc.mjs';
import { controlRequest, exchange, request } from '../lib/raw.mjs';
import { lateControls } from './late-control.mjs';
import { awaitReplies, open, splitReplies, statusLines, withHost, within } from '../lib/raw-connections.mjs';

const badRequest = 'HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n'
  + '400 Bad Request';
const tooLarge = 'HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n'
  + 'Connection: close\r\n\r\n431 Request Header Fields Too Large';
const notImplemented = 'HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n'
  + 'Connection: close\r\n\r\n501 Not Implemented';
const slow = { timeout: 120_000 };

async function converse(h, bytes) {
  return exchange(h.port, bytes, { untilClose: true, idle: 1500 });
}

describe('framing', () => {
  // Each case ends with a well-formed request on the same connection: if the
  // host took the case's bytes for a body-less request, that one would be
  // answered too.
  const smuggled = (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\n\r\n`;
  const refused = [
    ['Content-Length with Transfer-Encoding chunked',
      (H) => `POST /control HTTP/1.1\r\nHost: ${H}\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`],
    ['Transfer-Encoding chunked with Content-Length',
      (H) => `POST /control HTTP/1.1\r\nHost: ${H}\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n`],
    ['two Content-Lengths', (H) => `POST /control HTTP/1.1\r\nHost: ${H}\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n`],
    ['a Content-Length list', (H) => `POST /control HTTP/1.1\r\nHost: ${H}\r\nContent-Length: 0, 5\r\n\r\n`],
    ['a signed Content-Length', (H) => `POST /control HTTP/1.1\r\nHost: ${H}\r\nContent-Length: +0\r\n\r\n`],
    ['bare LF line ends', (H) => `GET /alive HTTP/1.1\nHost: ${H}\n\n`],
    ['a bare LF inside the header block', (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\nX-A: a\nX-B: b\r\n\r\n`],
    ['a CR in a header value', (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\nX-A: a\rb\r\n\r\n`],
    ['a NUL in a header value', (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\nX-A: a\0b\r\n\r\n`],
    ['white space before the colon', (H) => `GET /alive HTTP/1.1\r\nHost : ${H}\r\n\r\n`],
    ['Transfer-Encoding identity', (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\nTransfer-Encoding: identity\r\n\r\n`],
    ['Transfer-Encoding gzip', (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\nTransfer-Encoding: gzip\r\n\r\n`],
    ['Transfer-Encoding chunked, gzip', (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\nTransfer-Encoding: chunked, gzip\r\n\r\n`],
    ['Transfer-Encoding identity on a control request', (H) => `POST /control HTTP/1.1\r\nHost: ${H}\r\n`
      + `Transfer-Encoding: identity\r\n\r\n`],
  ];

  test('malformed framing gets the fixed 400, the connection closes, and what follows is never answered', async () => {
    await withHost(async (h) => {
      const failures = [];
      for (const [name, bytes] of refused) {
        const got = await converse(h, bytes(h.host) + smuggled(h.host));
        if (got.text !== badRequest || !got.closed) failures.push(`${name}: ${JSON.stringify(got.text)} closed=${got.closed}`);
      }
      assert.deepEqual(failures, []);
      assert.equal(h.proc.exitCode, null);
    });
  });

  // [name, bytes, statuses of the replies in order, connection closed after]
  const served = [
    ['absolute-form naming the listener wins over a foreign Host',
      (H) => `GET http://${H}/alive HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n`, [204], false],
    ['absolute-form naming another site', (H) => `GET http://elsewhere.example/alive HTTP/1.1\r\nHost: ${H}\r\n\r\n`, [404], false],
    ['absolute-form with the listener as user information',
      (H) => `GET http://${H}@elsewhere.example/alive HTTP/1.1\r\nHost: ${H}\r\n\r\n`, [404], false],
    ['HTTP/1.0 without Host', () => 'GET /alive HTTP/1.0\r\n\r\n', [404], true],
    ['HTTP/1.0 keep-alive', (H) => `GET /alive HTTP/1.0\r\nHost: ${H}\r\nConnection: keep-alive\r\n\r\n`
      + `GET /alive HTTP/1.0\r\nHost: ${H}\r\n\r\n`, [204, 204], true],
    // Every Connection field counts, and "close" outweighs "keep-alive".
    ['HTTP/1.0 keep-alive in a second Connection field', (H) => `GET /alive HTTP/1.0\r\nHost: ${H}\r\nConnection: \r\n`
      + `Connection: keep-alive\r\n\r\nGET /alive HTTP/1.0\r\nHost: ${H}\r\n\r\n`, [204, 204], true],
    ...['HTTP/1.0', 'HTTP/1.1'].map((version) => [`${version} with both close and keep-alive`,
      (H) => `GET /alive ${version}\r\nHost: ${H}\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n`
        + `GET /alive HTTP/1.1\r\nHost: ${H}\r\n\r\n`, [204], true]),
    ['three pipelined requests, answered in order',
      (H) => `GET /alive HTTP/1.1\r\nHost: ${H}\r\n\r\nGET /none HTTP/1.1\r\nHost: ${H}\r\n\r\n`
        + `GET /alive HTTP/1.1\r\nHost: ${H}\r\nConnection: close\r\n\r\n`, [204, 404, 204], true],
    ['a refused control request whose body is a request is not read further',
      (H) => `POST /control HTTP/1.1\r\nHost: ${H}\r\nContent-Length: ${smuggled(H).length}\r\n\r\n${smuggled(H)}`,
      [403], true],
    // A trailer is never merged into the head: its Connection ends nothing.
    ['a chunked control body whose trailer says Connection: close, then a request',
      (H, h) => controlRequest(H, '', { token: h.token, headers: { 'Transfer-Encoding': 'chunked' } })
        + `2\r\nzz\r\n0\r\nConnection: close\r\n\r\nGET /alive HTTP/1.1\r\nHost: ${H}\r\n\r\n`, [400, 204], false],
    // A body that cannot be read is refused as the control procedure says.
    ['an authorised control body with a chunk size that is not hexadecimal',
      (H, h) => controlRequest(H, '', { token: h.token, headers: { 'Transfer-Encoding': 'chunked' } })
        + `zz\r\nab\r\n0\r\n\r\n${smuggled(H)}`, [413], true],
  ];

  test('absolute-form targets, HTTP/1.0 and pipelining', async () => {
    await withHost(async (h) => {
      const failures = [];
      for (const [name, bytes, statuses, closes] of served) {
        const got = await converse(h, bytes(h.host, h));
        const replies = splitReplies(got.text);
        const seen = replies.map((r) => r.status);
        if (JSON.stringify(seen) !== JSON.stringify(statuses) || replies.some((r) => r.partial)
          || statusLines(got.text) !== statuses.length || got.closed !== closes) {
          failures.push(`${name}: ${JSON.stringify(got.text)} closed=${got.closed}`);
        }
      }
      assert.deepEqual(failures, []);
    });
  });

  // An authorised "play" in a chunked body, then a request. Only chunked
  // alone is understood: with another coding the body was never decoded.
  // [Transfer-Encoding as sent, the layer's refusal, or null when it is read]
  const codings = [
    ['gzip, chunked', notImplemented],
    ['x-unknown, chunked', notImplemented],
    ['identity, chunked', notImplemented],
    ['gzip\r\nTransfer-Encoding: chunked', notImplemented],
    // Chunked twice is no framing at all.
    ['chunked, chunked', badRequest],
    // A coding that is not a plain token is not read, in whichever field.
    ['gzip;level=1, chunked', badRequest],
    ['gzip;level=1\r\nTransfer-Encoding: chunked', badRequest],
    ['g\u00fazip\r\nTransfer-Encoding: chunked', badRequest],
    ['chunked', null],
    ['Chunked', null],
    [' CHUNKED\t', null],
  ];
  test('a transfer coding beside chunked gets 501 and the close, and no key; chunked alone is read', slow, async () => {
    const keys = await startKeyWatcher();
    try {
      await withHost(async (h) => {
        const failures = [];
        for (const [coding, refusal] of codings) {
          // Past the cooldown of the key before.
          if (!refusal) await sleep(1000);
          const bytes = `POST /control HTTP/1.1\r\nHost: ${h.host}\r\nOrigin: ${h.origin}\r\n`
            + `X-Revazov-Session: ${h.token}\r\nTransfer-Encoding: ${coding}\r\n\r\n4\r\nplay\r\n0\r\n\r\n`
            + smuggled(h.host);
          const got = await converse(h, bytes);
          await sleep(300);
          const pressed = refusal ? keys.take() : await keys.next(2);
          const seen = splitReplies(got.text).map((r) => r.status);
          const ok = refusal ? got.text === refusal && got.closed && pressed.length === 0
            : JSON.stringify(seen) === '[204,204]' && JSON.stringify(pressed) === JSON.stringify(keys.play);
          if (!ok) failures.push(`${JSON.stringify(coding)}: ${JSON.stringify(got.text)} closed=${got.closed} keys=${pressed}`);
        }
        assert.deepEqual(failures, []);
      });
    } finally {
      await keys.stop();
    }
  });

  test('an authorised control body followed by a request: the body is the body, the request is the next one', async () => {
    await withHost(async (h) => {
      const got = await converse(h, controlRequest(h.host, 'zzz', { token: h.token }) + smuggled(h.host));
      assert.deepEqual(splitReplies(got.text).map((r) => [r.status, r.body]), [[400, 'action\n'], [204, '']]);
    });
  });

  test('a reply to HEAD is the head alone, Content-Length included; the next reply follows it at once', async () => {
    await withHost(async (h) => {
      for (const path of ['/', '/alive', '/index.html', '/none']) {
        const conn = await open(h.port);
        conn.send(`HEAD ${path} HTTP/1.1\r\nHost: ${h.host}\r\n\r\n${smuggled(h.host)}`);
        await sleep(300);
        const text = conn.text();
        conn.socket.destroy();
        const end = text.indexOf('\r\n\r\n');
        assert.match(text, /^HTTP\/1\.1 403 /, path);
        assert.match(text.slice(0, end + 2), /\r\nContent-Length: 7\r\n/i, `${path}: ${JSON.stringify(text)}`);
        assert.ok(text.slice(end + 4).startsWith('HTTP/1.1 204 '), `${path}: ${JSON.stringify(text)}`);
      }
    });
  });
});

describe('the header limit', () => {
  // The header block: the request line and every header field with their
  // CRLFs, up to and including the empty line that ends them. Its limit is
  // 8192 bytes plus a margin of 4096.
  const limit = 8192 + 4096;
  function ofLength(H, total) {
    const head = `GET /alive HTTP/1.1\r\nHost: ${H}\r\nX-Pad: `;
    const text = `${head}${'a'.repeat(total - head.length - 4)}\r\n\r\n`;
    assert.equal(Buffer.byteLength(text), total);
    return text;
  }

  test(`a header block of exactly ${limit} bytes is served; one byte more gets 431 and the close`, async () => {
    await withHost(async (h) => {
      const at = await converse(h, ofLength(h.host, limit));
      assert.match(at.text, /^HTTP\/1\.1 204 /, JSON.stringify(at.text.slice(0, 60)));
      const over = await converse(h, ofLength(h.host, limit + 1));
      assert.equal(over.text, tooLarge);
      assert.ok(over.closed);
      // The same with the bytes spread over many fields.
      const fields = (n) => {
        const base = `GET /alive HTTP/1.1\r\nHost: ${h.host}\r\n`;
        const field = (i) => `X-${String(i).padStart(4, '0')}: ${'b'.repeat(200)}\r\n`;
        let text = base;
        let i = 0;
        while (text.length + field(i).length + 2 <= n - 12) text += field(i++);
        const fill = n - text.length - 2 - 'X-Last: \r\n'.length;
        return `${text}X-Last: ${'c'.repeat(fill)}\r\n\r\n`;
      };
      assert.equal(fields(limit).length, limit);
      assert.match((await converse(h, fields(limit))).text, /^HTTP\/1\.1 204 /);
      assert.equal((await converse(h, fields(limit + 1))).text, tooLarge);
    });
  });

  // Each field is held apart while its request is read: their number is
  // bounded as well as their bytes.
  test('a head of 100 fields is served; 101, or 3,000 well within the bytes, get 431 and the close', async () => {
    await withHost(async (h) => {
      const withFields = (n) => `GET /alive HTTP/1.1\r\nHost: ${h.host}\r\n${'a:\r\n'.repeat(n - 1)}\r\n`;
      const then = `GET /alive HTTP/1.1\r\nHost: ${h.host}\r\nConnection: close\r\n\r\n`;
      const failures = [];
      for (const [n, served] of [[100, true], [101, false], [3000, false]]) {
        assert.ok(withFields(n).length <= limit);
        const got = await converse(h, withFields(n) + then);
        const ok = served ? JSON.stringify(splitReplies(got.text).map((r) => r.status)) === '[204,204]'
          : got.text === tooLarge && got.closed;
        if (!ok) failures.push(`${n} fields: ${JSON.stringify(got.text)} closed=${got.closed}`);
      }
      assert.deepEqual(failures, []);
    });
  });
});

describe('exits that their client does not wait for', () => {
  // Under Wine a read still pending when the reset comes fails with it and
  // the bytes before the reset are lost, so that host never reads the exit.
  const pendingRead = launchMode === 'wine' ? { skip: 'Wine drops the bytes before a reset from a pending read' } : {};
  const resets = [
    // Behind a heartbeat in the same write, whose reply proves that the
    // host has read the exit too before the reset: reset on its first byte.
    ['in one write behind a heartbeat, reset as its reply comes', {}, async (h) => {
      const conn = await open(h.port);
      const first = new Promise((resolve) => conn.socket.once('data', resolve));
      conn.send(request(h.host, { path: '/alive' }) + controlRequest(h.host, 'exit', { token: h.token }));
      const reply = await within(first, 10_000, 'the heartbeat answered');
      conn.socket.resetAndDestroy();
      assert.match(reply.toString('latin1'), /^HTTP\/1\.1 204 /);
    }],
    ['the body after a pause, then reset', pendingRead, async (h) => {
      const conn = await open(h.port);
      const whole = controlRequest(h.host, 'exit', { token: h.token });
      conn.send(whole.slice(0, -4));
      await sleep(200);
      conn.send('exit');
      conn.socket.resetAndDestroy();
    }],
  ];
  for (const [name, options, send] of resets) {
    test(`an accepted exit ends the host even when its 204 cannot be written: ${name}`, options, async () => {
      const h = await startHost();
      try {
        await send(h);
        assert.deepEqual(await within(h.exited, 10_000, 'host ends'), { code: 0, signal: null });
        assert.deepEqual(sanitizerReports(h.errors()), []);
      } finally {
        await h.stop();
      }
    });
  }

  // A peer that asked for the model and reads nothing holds a full send
  // buffer; neither exit nor Escape may wait for it.
  const stops = [
    ['exit', async (h) => {
      const r = await exchange(h.port, controlRequest(h.host, 'exit', { token: h.token }));
      assert.match(r.text, /^HTTP\/1\.1 204 /);
    }],
    ['Escape', async () => pressEscape({ holdMs: 500 })],
  ];
  for (const [name, stop] of stops) {
    test(`${name} ends the host promptly while a peer that never reads is connected`, slow, async () => {
      const h = await startHost();
      let escape;
      try {
        const stalled = await open(h.port);
        stalled.socket.pause();
        stalled.send(`GET /hand.task HTTP/1.1\r\nHost: ${h.host}\r\n\r\n`.repeat(3));
        await sleep(1500);
        assert.equal(h.proc.exitCode, null);
        escape = await stop(h);
        assert.deepEqual(await within(h.exited, 10_000, `host ends after ${name}`), { code: 0, signal: null });
        stalled.socket.destroy();
        assert.deepEqual(sanitizerReports(h.errors()), []);
      } finally {
        await escape?.release();
        await h.stop();
      }
    });
  }
});

describe('an accepted exit', () => {
  test('ends its own connection: what was pipelined after it is never acted on', slow, async () => {
    const keys = await startKeyWatcher();
    try {
      await withHost(async (h) => {
        const c = await open(h.port);
        c.send(controlRequest(h.host, 'exit', { token: h.token }) + controlRequest(h.host, 'play', { token: h.token }));
        await within(c.closed, 5000, 'the exit closes its connection');
        const replies = splitReplies(c.text());
        assert.equal(replies.length, 1, c.text());
        assert.equal(replies[0].status, 204);
        assert.match(replies[0].head, /\r\nConnection: close(\r\n|$)/);
        assert.deepEqual(await within(h.exited, 10_000, 'host ends'), { code: 0, signal: null });
        await sleep(500);
        assert.deepEqual(keys.take(), []);
      });
    } finally {
      await keys.stop();
    }
  });

  // A control request whose head the host read before the exit, and whose
  // body comes only once the exit's 204 has arrived. The host may still
  // answer it, 503 "exiting" and the connection closed, or its close may
  // drop the connection first; either way no key. Natively the race is
  // narrow (a few runs in a hundred), so it is run many times.
  test('presses no key for a control request whose body comes after the exit\'s 204', slow, async () => {
    const keys = await startKeyWatcher();
    try {
      const failures = [];
      const seen = new Map();
      for (let run = 0; run < 40; run++) {
        await withHost(async (h) => {
          const [replies] = await lateControls(h);
          const refused = replies.length === 1 && replies[0].status === 503 && replies[0].body === 'exiting\n'
            && /\r\nConnection: close(\r\n|$)/.test(replies[0].head);
          const shown = replies.length === 0 ? 'closed' : replies.map((r) => r.status).join(',');
          seen.set(shown, (seen.get(shown) ?? 0) + 1);
          if (replies.length > 0 && !refused) failures.push(`run ${run}: ${replies.map((r) => r.raw).join(' | ')}`);
        });
        // A key the host pressed before it ended reaches the window soon after.
        await sleep(150);
        const pressed = keys.take();
        if (pressed.length > 0) failures.push(`run ${run}: keys ${pressed.join(' ')}`);
      }
      await sleep(500);
      assert.deepEqual(keys.take(), []);
      assert.deepEqual(failures, [], `replies: ${JSON.stringify([...seen])}`);
    } finally {
      await keys.stop();
    }
  });
});

describe('races at the fixture window', () => {
  test('20 simultaneous play requests: one 204, nineteen 429 "cooldown", one key pair', slow, async () => {
    const keys = await startKeyWatcher();
    try {
      await withHost(async (h) => {
        for (let round = 0; round < 2; round++) {
          const conns = await Promise.all(Array.from({ length: 20 }, () => open(h.port)));
          const bytes = controlRequest(h.host, 'play', { token: h.token });
          for (const c of conns) c.send(bytes);
          const replies = await Promise.all(conns.map(async (c) => (await awaitReplies(c, 1))[0]));
          for (const c of conns) c.socket.destroy();
          const done = replies.filter((r) => r?.status === 204);
          const cooling = replies.filter((r) => r?.status === 429 && r.body === 'cooldown\n');
          assert.equal(done.length, 1, replies.map((r) => r?.raw).join('|'));
          assert.equal(cooling.length, 19);
          assert.deepEqual(await keys.next(2), keys.play, `round ${round}`);
          await sleep(1200);
          assert.deepEqual(keys.take(), [], 'no second key pair arrives later');
        }
      });
    } finally {
      await keys.stop();
    }
  });

  test('exit racing Escape, in-flight requests and more exits: status 0, no crash, no key left down', slow, async () => {
    const keys = await startKeyWatcher();
    const h = await startHost();
    let escape;
    try {
      // Requests under way when the stop comes: heartbeats, the model, an action.
      const traffic = [];
      for (let i = 0; i < 10; i++) {
        traffic.push((async () => {
          const seen = [];
          for (let n = 0; n < 20; n++) {
            const r = await exchange(h.port, request(h.host, { path: '/alive' }), { idle: 2000 }).catch((e) => ({ text: '', error: e }));
            seen.push(r.text);
            if (r.text === '') break;
            await sleep(20);
          }
          return seen;
        })());
      }
      const model = exchange(h.port, request(h.host, { path: '/hand.task' }), { idle: 3000 });
      const play = exchange(h.port, controlRequest(h.host, 'play', { token: h.token }), { idle: 3000 });
      const exit = controlRequest(h.host, 'exit', { token: h.token });
      const [, ...exits] = await Promise.all([
        (async () => { escape = await pressEscape({ holdMs: 1000 }); })(),
        ...[0, 0, 30, 60, 100, 200].map(async (delay) => {
          await sleep(delay);
          return exchange(h.port, exit, { idle: 2000 }).catch(() => ({ text: '' }));
        }),
      ]);
      assert.deepEqual(await within(h.exited, 10_000, 'host ends'), { code: 0, signal: null });
      // Every reply that got out is whole and is one the host may give.
      for (const r of exits) assert.ok(r.text === '' || /^HTTP\/1\.1 204 /.test(r.text), r.text);
      for (const seen of await Promise.all(traffic)) {
        for (const text of seen) assert.ok(text === '' || /^HTTP\/1\.1 204 /.test(text), text);
      }
      const m = await model;
      assert.ok(m.text === '' || /^HTTP\/1\.1 200 /.test(m.text), m.text.slice(0, 80));
      const p = await play;
      // 503: the stop came first, and the host refused to press anything.
      assert.ok(p.text === '' || /^HTTP\/1\.1 (204|429|503) /.test(p.text), p.text);
      // An injection under way finishes with its key-up.
      await sleep(1000);
      const pressed = keys.take().filter((k) => !/ (Escape|0x1B)$/.test(k));
      if (/^HTTP\/1\.1 204 /.test(p.text)) assert.deepEqual(pressed, keys.play);
      else if (/^HTTP\/1\.1 503 /.test(p.text)) assert.deepEqual(pressed, []);
      else assert.ok(pressed.length === 0 || JSON.stringify(pressed) === JSON.stringify(keys.play), pressed.join(' '));
      assert.deepEqual(sanitizerReports(h.errors()), [], h.errors());
    } finally {
      await escape?.release();
      await h.stop();
      await keys.stop();
    }
  });
});

describe('peers that close in the middle of a reply', () => {
  // Closes once `after` bytes of the reply have come: the host is then
  // sending into a connection that is gone, at whatever point of a piece.
  function fetchAndClose(port, bytes, after) {
    return new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      let got = 0;
      const done = () => { socket.destroy(); resolve(got); };
      socket.on('connect', () => socket.write(bytes));
      socket.on('data', (d) => {
        got += d.length;
        if (got >= after) done();
      });
      socket.on('error', done);
      socket.on('close', done);
      setTimeout(done, 5000);
    });
  }

  // Large files go from the executable's file natively; the many small
  // ranges of a multipart reply always go from memory. As many ranges as
  // the host serves in one reply: one more and it answers 416 at once.
  const ranges = Array.from({ length: 100 }, (_, i) => `${i * 40_000}-${i * 40_000 + 7999}`).join(',');
  const replies = [
    ['the model', (H) => request(H, { path: '/hand.task' })],
    ['the library', (H) => request(H, { path: '/vision_bundle.mjs' })],
    ['the runtime', (H) => request(H, { path: '/wasm/vision_wasm_internal.wasm' })],
    ['a multipart reply from memory', (H) => request(H, { path: '/wasm/vision_wasm_internal.wasm', headers: { Range: `bytes=${ranges}` } })],
  ];

  test('many at once, many times: the host lives on and goes on serving', slow, async () => {
    await withHost(async (h) => {
      for (const [name, bytes] of replies) {
        for (let round = 0; round < 20; round++) {
          // Now early in the reply, now later, so the close meets the
          // sender inside a piece and between pieces.
          const afters = Array.from({ length: 8 }, (_, i) => 20_000 + i * 15_000);
          const got = await Promise.all(afters.map((after) => fetchAndClose(h.port, bytes(h.host), after)));
          // Each close came inside the reply, not after a short one ended.
          assert.deepEqual(got.filter((n, i) => n < afters[i]), [], `${name}: bytes before the close`);
          assert.equal(h.proc.exitCode, null, `${name}: host ended (signal ${h.proc.signalCode})`);
        }
        const alive = await exchange(h.port, request(h.host, { path: '/alive' }));
        assert.match(alive.text, /^HTTP\/1\.1 204 /, name);
      }
      // A whole file still comes whole.
      const whole = await exchange(h.port, request(h.host, { path: '/vision_bundle.mjs', headers: { Connection: 'close' } }), { untilClose: true, idle: 5000 });
      assert.match(whole.text, /^HTTP\/1\.1 200 /);
      const length = Number(/\r\nContent-Length: (\d+)\r\n/i.exec(whole.text)[1]);
      assert.equal(Buffer.byteLength(whole.text.slice(whole.text.indexOf('\r\n\r\n') + 4)), length);
    });
  });
});

describe('an authorised chunked body that never ends', () => {
  const highWaterKiB = (pid) => Number(/^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

  // Sends the head, then `unit` over and over at `rate` bytes/s (0: as fast
  // as the socket takes it) until the host answers or closes, or `ms` pass.
  function flood(h, lead, unit, rate, ms) {
    return new Promise((resolve) => {
      const socket = net.connect(h.port, '127.0.0.1');
      const head = controlRequest(h.host, '', { token: h.token, headers: { 'Transfer-Encoding': 'chunked' } })
        .replace(/Content-Length: 0\r\n/, '');
      const block = Buffer.from(unit.repeat(Math.ceil(65536 / unit.length)));
      const started = Date.now();
      let sent = 0;
      let reply = '';
      let ended = false;
      let timer;
      const finish = (how) => {
        if (ended) return;
        ended = true;
        clearInterval(timer);
        socket.destroy();
        resolve({ how, reply, sent, ms: Date.now() - started });
      };
      const pump = () => {
        while (!ended && socket.write(block)) {
          sent += block.length;
          if (Date.now() - started > ms) return finish('timeout');
        }
      };
      socket.on('connect', () => {
        socket.write(head + lead);
        if (rate === 0) {
          socket.on('drain', pump);
          pump();
        } else {
          // Paced in 10 ms steps; a step the socket cannot take is dropped.
          timer = setInterval(() => {
            if (Date.now() - started > ms) return finish('timeout');
            const due = Math.floor(((Date.now() - started) / 1000) * rate) - sent;
            for (let n = 0; n < due && socket.writableLength < 1 << 20; n += block.length) {
              socket.write(block);
              sent += block.length;
            }
          }, 10);
        }
      });
      socket.on('data', (d) => { reply += d.toString('latin1'); });
      socket.on('end', () => finish('closed'));
      socket.on('error', () => finish('closed'));
      socket.on('close', () => finish('closed'));
    });
  }

  const MiB = 1 << 20;
  const kinds = [
    ['a chunk extension', '1;', 'a'],
    ['a trailer field', '0\r\nX-Trailer: ', 'a'],
    ['chunks of one byte', '', '1\r\na\r\n'],
  ];
  for (const [kind, lead, unit] of kinds) {
    test(`${kind} at 1, 10 and 50 MiB/s and at full speed: answered 413 or closed at once, memory bounded`, slow, async () => {
      await withHost(async (h) => {
        const before = highWaterKiB(h.proc.pid);
        const seen = [];
        for (const rate of [MiB, 10 * MiB, 50 * MiB, 0]) {
          const r = await flood(h, lead, unit, rate, 7000);
          const grown = highWaterKiB(h.proc.pid) - before;
          seen.push(`${rate / MiB || 'full'} MiB/s: ${r.reply ? 'answered 413' : 'no reply'}, ${r.how} after ${r.ms} ms, ${r.sent} bytes sent, peak memory +${grown} KiB`);
          assert.notEqual(r.how, 'timeout', seen.join('\n'));
          assert.ok(r.reply === '' || /^HTTP\/1\.1 413 [^\r]*\r\n/.test(r.reply), r.reply.slice(0, 200));
          if (r.reply) assert.ok(r.reply.includes('\r\nConnection: close\r\n') && r.reply.endsWith('\r\n\r\nsize\n'), r.reply);
          // The whole request is bounded in bytes, so the host's memory is too.
          assert.ok(grown < 32 * 1024, seen.join('\n'));
          assert.equal(h.proc.exitCode, null);
        }
        console.log(seen.join('\n'));
        const alive = await exchange(h.port, request(h.host, { path: '/alive' }));
        assert.match(alive.text, /^HTTP\/1\.1 204 /);
      });
    });
  }
});
