// How the native Linux host runs the desktop's browser opener (xdg-open):
// one argument, nothing of the host's inherited, its own session, and an
// opener that stays to run the browser itself does not hold up serving.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchMode } from '../lib/host.mjs';
import { sharedXvfb } from '../lib/xvfb.mjs';
import { request, spawnWithOpener, within } from '../lib/x11-desktop.mjs';

const banner = 'DUVA Revazov 内测版。按 Esc 可停止控制并退出。\n';
const native = launchMode === 'native' ? {} : { skip: 'xdg-open belongs to the native Linux host' };

async function fileText(path, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      const text = readFileSync(path, 'utf8');
      if (text.endsWith('\n')) return text;
    } catch { /* not there yet */ }
    if (Date.now() > deadline) throw new Error(`${path} not written within ${ms} ms`);
    await sleep(20);
  }
}

describe('the browser opener', native, () => {
  test('an opener still running after a few seconds counts as opened; it gets one argument and none of the host', async () => {
    const { display } = await sharedXvfb();
    // Records what it was given, then stays, as an opener does that runs
    // the browser in the foreground; `exec` keeps its PID for the fd check.
    const host = spawnWithOpener([
      `printf '%s\\n' "$#" "$1" > "$DIR/args"`,
      'echo $$ > "$DIR/pid"',
      'exec sleep 60',
    ].join('\n'), { DISPLAY: display });
    let opener;
    try {
      opener = Number(await fileText(join(host.dir, 'pid'), 10_000));
      const [count, url] = (await fileText(join(host.dir, 'args'), 1_000)).split('\n');
      assert.equal(count, '1');
      const m = /^http:\/\/(127\.0\.0\.1:(\d+))\/#[0-9a-f]{64}$/.exec(url);
      assert.ok(m, url);

      await within((async () => { while (!host.stdout().includes(banner)) await sleep(20); })(), 15_000, 'banner');
      assert.equal(host.stdout(), banner);
      const port = Number(m[2]);
      assert.equal((await request({ host: m[1], port }, { path: '/alive' })).status, 204);

      // Its own session, so Ctrl+C in the host's console does not reach it.
      const stat = readFileSync(`/proc/${opener}/stat`, 'utf8');
      const session = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[3]);
      assert.equal(session, opener);

      // No listener, no display connection: the only socket it may hold is
      // the host's own stderr, which it shares.
      const fds = Object.fromEntries(readdirSync(`/proc/${opener}/fd`).map((fd) => [fd, readlinkSync(`/proc/${opener}/fd/${fd}`)]));
      assert.equal(fds[0], '/dev/null');
      assert.equal(fds[1], '/dev/null');
      for (const [fd, target] of Object.entries(fds)) {
        if (fd !== '2') assert.doesNotMatch(target, /^socket:/, `fd ${fd}`);
      }
      assert.equal(host.proc.exitCode, null);
    } finally {
      // First: it holds the host's stderr open.
      if (opener) {
        try { process.kill(opener, 'SIGKILL'); } catch { /* already gone */ }
      }
      await host.cleanup();
    }
  });

  test('an opener that fails at once means no browser: the message, status 0, nothing served', async () => {
    const { display } = await sharedXvfb();
    const host = spawnWithOpener('echo "$1" > "$DIR/args"\nexit 3', { DISPLAY: display });
    try {
      assert.deepEqual(await within(host.ended, 10_000, 'host ends'), { code: 0, signal: null });
      assert.equal(host.stdout(), '无法打开默认浏览器。\n');
    } finally {
      await host.cleanup();
    }
  });
});
