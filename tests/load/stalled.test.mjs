// A peer that asks for the model and never reads: the 45 s write limit
// must end that connection while everyone else is served. Slow by nature
// (it waits out the limit), so it is a suite of its own. REVAZOV_EXE (and
// REVAZOV_LAUNCH=wine for the Windows executable).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { tcpState } from '../lib/proc.mjs';
import { exchange, parseReply, request } from '../lib/raw.mjs';
import { open, withHost, within } from '../lib/raw-connections.mjs';

const writeLimit = 45_000;

test('a stalled reader is dropped at the 45 s write limit while others are served', { timeout: 120_000 }, async () => {
  await withHost(async (h) => {
    const stalled = await open(h.port);
    stalled.socket.pause();
    const ownPort = stalled.socket.localPort;
    // More than any socket buffers hold, so the host's write must wait.
    const asked = Date.now();
    stalled.send(`GET /hand.task HTTP/1.1\r\nHost: ${h.host}\r\n\r\n`.repeat(3));

    // The host's end of that connection, as the kernel sees it, and the
    // others served meanwhile.
    let droppedAt;
    const others = [];
    while (Date.now() - asked < writeLimit + 15_000) {
      if (droppedAt === undefined && tcpState(h.port, ownPort) !== 'ESTABLISHED') droppedAt = Date.now() - asked;
      if (droppedAt !== undefined) break;
      // One a second, caught up at once when the state read above was slow
      // (it reads every socket of the machine).
      for (let n = 0; n < 3 && others.length < (Date.now() - asked) / 1000; n++) {
        const started = Date.now();
        const path = others.length % 2 ? '/' : '/alive';
        const r = parseReply((await exchange(h.port, request(h.host, { path }), { idle: 5000 })).text);
        others.push({ path, status: r.status, ms: Date.now() - started });
      }
      await sleep(100);
    }
    console.log(`stalled reader dropped after ${droppedAt} ms; ${others.length} other requests served meanwhile, `
      + `slowest ${Math.max(...others.map((o) => o.ms))} ms`);
    assert.ok(droppedAt !== undefined, 'the stalled reader was never dropped');
    assert.ok(droppedAt >= writeLimit - 1000 && droppedAt < writeLimit + 5000, `dropped after ${droppedAt} ms`);
    assert.ok(others.length >= 40, `${others.length} served`);
    for (const o of others) assert.equal(o.status, o.path === '/' ? 200 : 204, o.path);

    // What it got, once it reads again: part of the first reply, then the end.
    stalled.socket.resume();
    await within(stalled.closed, 10_000, 'the rest and the end arrive');
    const got = stalled.bytes();
    const head = parseReply(got.subarray(0, 2000).toString('latin1'));
    assert.equal(head.status, 200);
    const whole = Number(head.get('Content-Length'));
    assert.ok(got.length < whole, `${got.length} of ${whole} bytes arrived`);
    assert.equal(h.proc.exitCode, null);
  });
});
