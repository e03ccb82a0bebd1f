// The host binary under load on loopback: slow senders beside the page's
// heartbeat, a trickled body, a thousand keep-alive connections, churn of
// connections reset at once, and running out of descriptors. Figures are
// printed as "# name: ..." lines; the asserts are the limits the page and
// the design depend on, not speeds. REVAZOV_EXE (REVAZOV_LAUNCH=wine for
// the Windows executable); REVAZOV_SANITIZE=1 under the sanitizers.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchMode } from '../lib/host.mjs';
import { cpuMs, residentKiB } from '../lib/proc.mjs';
import { controlRequest, exchange, parseReply, request } from '../lib/raw.mjs';
import {
  awaitReplies, descriptorsOf, figures, open, sanitized, socketHolders, socketsOf, splitReplies, withHost,
} from '../lib/raw-connections.mjs';

// The forms of the accept failure lines: one failure, one with the count
// held back since the line before, the count told once accepting works.
const acceptErrorLine = new RegExp('^http: Accept error: (.*; retrying in \\d+ms( \\(\\d+ more since the last line\\))?'
  + '|\\d+ more since the last line; accepting again)$');

// The page gives up on the host when a heartbeat takes this long. Under
// Wine every connection waits its turn at the one wineserver behind all
// those queued before it, with any server (README: many connections under
// Wine), so there a heartbeat may take longer with nothing wrong.
const heartbeatLimit = launchMode === 'wine' ? 5000 : 2000;
const slow = { timeout: 120_000 };

// Polls /alive on fresh connections every `every` ms until stop() and
// returns the time each poll took to its whole reply, and the replies.
function heartbeat(h, every = 200) {
  let running = true;
  const polls = (async () => {
    const seen = [];
    while (running) {
      const started = Date.now();
      const r = await exchange(h.port, request(h.host, { path: '/alive' }), { idle: 5000 });
      seen.push({ ms: Date.now() - started, status: parseReply(r.text).status });
      await sleep(every);
    }
    return seen;
  })();
  return { stop: async () => { running = false; return polls; } };
}

// Waits until the processes hold at most `count` sockets again (or 10 s).
async function socketsBackTo(pids, count) {
  const deadline = Date.now() + 10_000;
  while (socketsOf(pids) > count && Date.now() < deadline) await sleep(100);
  return socketsOf(pids);
}

// The soft limit on open files of each process, and a way to put it back.
function limitDescriptors(pids, extra) {
  const saved = pids.map((pid) => execFileSync('prlimit', ['--pid', String(pid), '--nofile', '--output', 'SOFT', '--noheadings'],
    { encoding: 'utf8' }).trim());
  pids.forEach((pid) => {
    execFileSync('prlimit', ['--pid', String(pid), `--nofile=${descriptorsOf([pid]) + extra}:`]);
  });
  return () => pids.forEach((pid, i) => {
    try {
      execFileSync('prlimit', ['--pid', String(pid), `--nofile=${saved[i]}:`], { stdio: 'ignore' });
    } catch { /* it has ended */ }
  });
}

test('200 slow-header senders: each dropped at 3 s without a reply, the heartbeat answered meanwhile', slow, async () => {
  await withHost(async (h) => {
    const poll = heartbeat(h);
    await sleep(400);
    const head = `GET /alive HTTP/1.1\r\nHost: ${h.host}\r\nX-Slow: `;
    const senders = Array.from({ length: 200 }, () => exchange(h.port,
      [[0, head], ...Array.from({ length: 16 }, () => [400, 'a'])], { idle: 7000 }));
    const dropped = await Promise.all(senders);
    const polls = await poll.stop();
    figures('slow senders dropped after ms', dropped.map((d) => d.elapsed));
    figures('heartbeat beside them, ms', polls.map((p) => p.ms));
    // Dropped by the 3 s header limit, not the 5 s one for the whole
    // request; under load a drop may come late, never early.
    for (const d of dropped) {
      assert.equal(d.text, '');
      assert.ok(d.closed);
      assert.ok(d.elapsed >= 2800 && d.elapsed < 8000, `dropped after ${d.elapsed} ms`);
    }
    const median = dropped.map((d) => d.elapsed).sort((a, b) => a - b)[100];
    assert.ok(median < 4000, `half dropped only after ${median} ms`);
    assert.ok(polls.length >= 10, `${polls.length} polls`);
    for (const p of polls) {
      assert.equal(p.status, 204);
      assert.ok(p.ms < heartbeatLimit, `a heartbeat took ${p.ms} ms`);
    }
  });
});

test('a body trickled a byte every 2 s gets 413 "size" at the 5 s read limit', slow, async () => {
  await withHost(async (h) => {
    const whole = controlRequest(h.host, 'previous', { token: h.token });
    const head = whole.slice(0, -'previous'.length);
    const r = await exchange(h.port, [[0, head], ...[...'previous'].map((c) => [2000, c])], { idle: 9000 });
    console.log(`trickled body refused after ${r.elapsed} ms`);
    const reply = parseReply(r.text);
    assert.equal(reply.status, 413, r.text);
    assert.equal(reply.body, 'size\n');
    assert.ok(r.elapsed >= 4500 && r.elapsed < 6500, `refused after ${r.elapsed} ms`);
  });
});

test('1000 concurrent keep-alive connections, three times: all served, then sockets and memory come back', slow, async () => {
  await withHost(async (h) => {
    const pid = h.proc.pid;
    const holders = await socketHolders(h);
    const one = request(h.host, { path: '/alive' });
    for (let i = 0; i < 20; i++) await exchange(h.port, one);
    await sleep(300);
    const baseline = { sockets: socketsOf(holders), kib: residentKiB(pid) };
    const rounds = [];
    for (let round = 0; round < 3; round++) {
      const conns = await Promise.all(Array.from({ length: 1000 }, () => open(h.port)));
      for (const c of conns) c.send(one);
      const first = await Promise.all(conns.map((c) => awaitReplies(c, 1, 30_000)));
      const peak = { sockets: socketsOf(holders), kib: residentKiB(pid) };
      // The same connections once more: kept alive, not refused.
      for (const c of conns) c.send(one);
      const second = await Promise.all(conns.map((c) => awaitReplies(c, 2, 30_000)));
      for (const c of conns) c.socket.destroy();
      const refused = [...first, ...second].filter((r) => r.length === 0 || r.some((x) => x.status !== 204));
      assert.equal(refused.length, 0, `${refused.length} connections not served`);
      const after = { sockets: await socketsBackTo(holders, baseline.sockets), kib: residentKiB(pid) };
      rounds.push({ peak, after });
      console.log(`1000 connections, round ${round + 1}: sockets ${baseline.sockets} -> ${peak.sockets} -> ${after.sockets}, `
        + `resident KiB ${baseline.kib} -> ${peak.kib} -> ${after.kib}`);
    }
    // Every connection had its socket while it lasted, and gave it back.
    assert.ok(rounds[0].peak.sockets >= baseline.sockets + 1000, `peak ${rounds[0].peak.sockets}`);
    for (const r of rounds) assert.ok(r.after.sockets <= baseline.sockets, `${r.after.sockets} sockets after`);
    assert.ok(rounds[2].after.sockets <= rounds[0].after.sockets, 'sockets grow with every round');
    // What an allocator keeps after the first thousand it reuses for the
    // next (give or take a few MiB); a leak of a connection's buffers grows
    // with every round. Under the sanitizers the leak checker at exit says it.
    if (!sanitized) {
      const grown = rounds[2].after.kib - rounds[0].after.kib;
      assert.ok(grown < 12 * 1024, `resident memory grew by ${grown} KiB over two more rounds`);
    }
    // An orderly end, so that a leak checker has its say.
    const r = await exchange(h.port, controlRequest(h.host, 'exit', { token: h.token }));
    assert.equal(parseReply(r.text).status, 204);
    assert.deepEqual(await h.exited, { code: 0, signal: null });
  });
});

test('5000 connections reset at once or cut mid-request leave the host serving', slow, async () => {
  await withHost(async (h) => {
    const holders = await socketHolders(h);
    await exchange(h.port, request(h.host, { path: '/alive' }));
    await sleep(300);
    const baseline = socketsOf(holders);
    const head = request(h.host, { path: '/hand.task' });
    const control = controlRequest(h.host, 'play', { token: h.token });
    // How each connection ends: reset before a byte, reset inside the head,
    // reset with a whole request unanswered, reset inside an action's body,
    // a plain close.
    const endings = [
      (c) => c.socket.resetAndDestroy(),
      (c) => { c.send(head.slice(0, 20)); c.socket.resetAndDestroy(); },
      (c) => { c.send(head); c.socket.resetAndDestroy(); },
      (c) => { c.send(control.slice(0, -2)); c.socket.resetAndDestroy(); },
      (c) => c.socket.end(),
    ];
    const started = Date.now();
    let next = 0;
    const refused = [];
    await Promise.all(Array.from({ length: 50 }, async () => {
      while (next < 5000 && refused.length === 0) {
        const i = next++;
        try {
          const c = await open(h.port);
          endings[i % endings.length](c);
          await c.closed;
        } catch (e) {
          refused.push(`connection ${i}: ${e.code}`);
        }
      }
    }));
    const took = Date.now() - started;
    console.log(`${next} connect-and-reset cycles in ${took} ms`);
    if (refused.length) await sleep(500);
    assert.deepEqual(refused, [], `the host (exit ${h.proc.exitCode}) printed ${JSON.stringify(h.output())}`);
    assert.equal(h.proc.exitCode, null);
    assert.equal(parseReply((await exchange(h.port, request(h.host, { path: '/alive' }))).text).status, 204);
    const page = parseReply((await exchange(h.port, request(h.host, { path: '/' }))).text);
    assert.equal(page.status, 200);
    assert.ok(await socketsBackTo(holders, baseline) <= baseline);
    assert.doesNotMatch(h.errors(), /panic/);
    // Under Wine a peer that resets before it is taken fails the accept:
    // a line for each would flood the console.
    const lines = h.errors().split(/\r?\n/).filter((l) => /Accept error/.test(l));
    console.log(`${lines.length} accept failure lines`);
    for (const l of lines) assert.match(l, acceptErrorLine);
    assert.ok(lines.length <= 2 + took / 1000, lines.slice(0, 20).join('\n'));
  });
});

test('out of descriptors: no exit, no busy loop, few log lines, serving again afterwards', slow, async () => {
  await withHost(async (h) => {
    const holders = await socketHolders(h);
    await exchange(h.port, request(h.host, { path: '/alive' }));
    await sleep(300);
    const restore = limitDescriptors(holders, 30);
    try {
      const started = Date.now();
      const conns = await Promise.all(Array.from({ length: 150 }, () => open(h.port)));
      for (const c of conns) c.send(request(h.host, { path: '/alive' }));
      await sleep(1500);
      assert.equal(h.proc.exitCode, null, `the host ended: ${h.output()}`);
      const cpuBefore = holders.map(cpuMs);
      await sleep(3000);
      const cpu = holders.map((pid, i) => cpuMs(pid) - cpuBefore[i]);
      const served = conns.filter((c) => splitReplies(c.text()).some((r) => r.status === 204)).length;
      for (const c of conns) c.socket.destroy();
      console.log(`out of descriptors: ${served} of 150 served, ${cpu.join(' + ')} ms CPU in 3 s while starved`);
      assert.equal(h.proc.exitCode, null, `the host ended: ${h.output()}`);
      assert.ok(served > 0 && served < 150, `${served} served`);
      for (const ms of cpu) assert.ok(ms < 1000, `${ms} ms of CPU in 3 s`);
      // Serving again once descriptors are free.
      const deadline = Date.now() + 10_000;
      let status;
      while (Date.now() < deadline) {
        status = parseReply((await exchange(h.port, request(h.host, { path: '/alive' }), { idle: 1000 })).text).status;
        if (status === 204) break;
        await sleep(200);
      }
      assert.equal(status, 204);
      assert.equal(h.proc.exitCode, null);
      const lines = h.errors().split(/\r?\n/).filter(Boolean);
      const seconds = (Date.now() - started) / 1000;
      console.log(`out of descriptors: ${lines.length} stderr lines in ${seconds.toFixed(1)} s`);
      assert.ok(lines.length <= 10 + 2 * seconds, lines.slice(0, 20).join('\n'));
      for (const l of lines) assert.match(l, acceptErrorLine);
    } finally {
      restore();
    }
  });
});
