// The native host on a real X server (Xvfb): which window is in front, the
// keys it injects, Escape as the global stop, and start-up without a display.
// REVAZOV_EXE: the host binary; REVAZOV_KEYLOG: the keylog fixture.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchMode, startHost } from '../lib/host.mjs';
import { startWeston } from '../lib/weston.mjs';
import { sharedXvfb, startXvfb } from '../lib/xvfb.mjs';
import { control, keycodesOf, pastCooldown, request, run, spawnWithOpener, startKeylog, within } from '../lib/x11-desktop.mjs';

const banner = 'DUVA Revazov 内测版。按 Esc 可停止控制并退出。\n';
const notInFront = 'PowerPoint slideshow must be foreground\n';
const keysyms = {
  next: 'Right',
  previous: 'Left',
  play: 'XF86AudioPlay',
  up: 'XF86AudioRaiseVolume',
  down: 'XF86AudioLowerVolume',
};

function pressed(word) {
  return [`down ${keysyms[word]}`, `up ${keysyms[word]}`];
}

// Starts the fixture windows in order (the last one ends up in front), then
// a host, and stops them all after body.
async function withDesktop(windows, body, { display } = {}) {
  const x = display ?? (await sharedXvfb()).display;
  const logs = [];
  let host;
  try {
    for (const [windowClass, options] of windows) logs.push(await startKeylog(windowClass, { display: x, ...options }));
    host = await startHost({ display: x });
    await body(host, ...logs);
  } finally {
    await host?.stop();
    for (const log of logs) await log.stop();
  }
}

// The test Xvfb is unref'd, so waiting for it alone would let the event
// loop run dry; keep it busy until the server has gone.
async function stopXvfb(x) {
  const busy = setInterval(() => {}, 100);
  try {
    await x.stop();
  } finally {
    clearInterval(busy);
  }
}

// Nothing should come; a key sent would arrive within a few milliseconds.
async function assertNothingArrives(...logs) {
  await sleep(300);
  for (const log of logs) assert.deepEqual(log.take(), []);
}

const native = launchMode === 'native' ? {} : { skip: 'the X11 desktop belongs to the native Linux host' };

describe('keys on the X desktop', native, () => {
  test('each action arrives as its key, down then up, in the slideshow window in front', async () => {
    await withDesktop([['screenClass']], async (host, slideshow) => {
      for (const word of ['next', 'previous', 'play', 'up', 'down']) {
        const reply = await control(host, word);
        assert.equal(reply.status, 204, `${word}: ${reply.body}`);
        assert.deepEqual(await slideshow.next(2), pressed(word), word);
        await sleep(pastCooldown);
      }
    });
  });

  test('next with another window in front gets 409 and no key; play, up and down still go through', async () => {
    await withDesktop([['screenClass'], ['otherClass']], async (host, slideshow, other) => {
      const refused = await control(host, 'next');
      assert.equal(refused.status, 409);
      assert.equal(refused.body, notInFront);
      await assertNothingArrives(slideshow, other);

      // The refusal started no cooldown, so play is taken at once.
      for (const word of ['play', 'up', 'down']) {
        const reply = await control(host, word);
        assert.equal(reply.status, 204, `${word}: ${reply.body}`);
        assert.deepEqual(await other.next(2), pressed(word), word);
        await sleep(pastCooldown);
      }
      assert.deepEqual(slideshow.take(), []);
    });
  });

  test('a class differing only in letter case is a slideshow window', async () => {
    // LONG S folds to s: the class is read as UTF-8, not byte by byte.
    for (const windowClass of ['SCREENCLASS', 'screenclass', 'ScreenClass', 'ſcreenclass']) {
      await withDesktop([[windowClass]], async (host, slideshow) => {
        const reply = await control(host, 'next');
        assert.equal(reply.status, 204, `${windowClass}: ${reply.body}`);
        assert.deepEqual(await slideshow.next(2), pressed('next'));
      });
    }
  });

  test('classes that only resemble the slideshow class are not one', async () => {
    for (const windowClass of ['screenClass2', 'screenClas', 'xscreenClass', 'écreenClass']) {
      await withDesktop([[windowClass]], async (host, window) => {
        const reply = await control(host, 'previous');
        assert.equal(reply.status, 409, windowClass);
        await assertNothingArrives(window);
      });
    }
  });

  test('without _NET_ACTIVE_WINDOW the window with the input focus is in front, also through a child', async () => {
    await withDesktop([['screenClass', { front: 'focus', child: true }]], async (host, slideshow) => {
      const reply = await control(host, 'next');
      assert.equal(reply.status, 204, reply.body);
      assert.deepEqual(await slideshow.next(2), pressed('next'));
    });
    await withDesktop([['screenClass', { front: 'focus' }], ['otherClass', { front: 'focus' }]], async (host, slideshow, other) => {
      assert.equal((await control(host, 'next')).status, 409);
      await assertNothingArrives(slideshow, other);
    });
  });

  // XTest's keys go to the window with the input focus, so that is the
  // window judged; a window manager that names another window active is
  // still changing what is in front, and the slide key waits.
  test('a slide key goes only to a slideshow that has the input focus and that the window manager calls active', async () => {
    const show = { fullScreen: true };
    const cases = [
      // what, the windows in start order, and which one the focus is on
      ['an Evince show active, the focus on another window',
        [['otherClass', { front: 'focus' }], ['Evince', { front: 'active', ...show }]], 0, false],
      ['a screenClass window active, the focus on another window',
        [['otherClass', { front: 'focus' }], ['screenClass', { front: 'active' }]], 0, false],
      ['the focus on an Evince show, another window active',
        [['Evince', { front: 'focus', ...show }], ['otherClass', { front: 'active' }]], 0, false],
      ['an Evince show both active and focused', [['Evince', show]], 0, true],
      ['an active Evince show, the focus on a child of it', [['Evince', { child: true, ...show }]], 0, true],
    ];
    for (const [what, windows, focused, accepted] of cases) {
      await withDesktop(windows, async (host, ...logs) => {
        const reply = await control(host, 'next');
        if (accepted) {
          assert.equal(reply.status, 204, `${what}: ${reply.body}`);
          assert.deepEqual(await logs[focused].next(2), pressed('next'), what);
          for (const [i, log] of logs.entries()) if (i !== focused) assert.deepEqual(log.take(), [], what);
          return;
        }
        assert.equal(reply.status, 409, what);
        assert.equal(reply.body, notInFront, what);
        await assertNothingArrives(...logs);
        // Where a key would have gone: the refusal started no cooldown.
        assert.equal((await control(host, 'play')).status, 204, what);
        assert.deepEqual(await logs[focused].next(2), pressed('play'), what);
      });
    }
  });

  test('an active window that has gone away is not in front, and the host keeps serving', async () => {
    const { display } = await sharedXvfb();
    await withDesktop([['otherClass', { front: 'focus' }]], async (host, other) => {
      // Leaves _NET_ACTIVE_WINDOW naming a window that no longer exists.
      const gone = await startKeylog('screenClass', { display, front: 'active' });
      await gone.stop();
      const reply = await control(host, 'next');
      assert.equal(reply.status, 409);
      assert.equal(reply.body, notInFront);
      assert.equal((await request(host, { path: '/alive' })).status, 204);
      assert.equal((await control(host, 'play')).status, 204);
      assert.deepEqual(await other.next(2), pressed('play'));
      assert.equal(host.proc.exitCode, null);
    });
  });

  test('keys missing from the keymap are bound to a spare keycode, and unbound when the host ends', async () => {
    const x = await startXvfb();
    const missing = ['XF86AudioPlay', 'XF86AudioRaiseVolume', 'XF86AudioLowerVolume'];
    try {
      await withDesktop([['screenClass', { unbind: missing }]], async (host, slideshow) => {
        for (const keysym of missing) assert.deepEqual(await keycodesOf(x.display, keysym), [], keysym);
        for (const word of ['play', 'up', 'down']) {
          const reply = await control(host, word);
          assert.equal(reply.status, 204, `${word}: ${reply.body}`);
          assert.deepEqual(await slideshow.next(2), pressed(word), word);
          await sleep(pastCooldown);
        }
        for (const keysym of missing) assert.equal((await keycodesOf(x.display, keysym)).length, 1, keysym);
        assert.equal((await control(host, 'exit')).status, 204);
        assert.deepEqual(await within(host.exited, 5_000, 'host ends after exit'), { code: 0, signal: null });
        for (const keysym of missing) assert.deepEqual(await keycodesOf(x.display, keysym), [], `${keysym} after exit`);
      }, { display: x.display });
    } finally {
      await stopXvfb(x);
    }
  });
});

describe('Escape on the X desktop', native, () => {
  async function escape(display, direction) {
    const r = await run('xdotool', [direction, 'Escape'], { DISPLAY: display });
    assert.equal(r.code, 0, `xdotool ${direction} Escape: ${r.stderr}`);
  }

  test('Escape held down ends the host with status 0', async () => {
    const { display } = await sharedXvfb();
    const host = await startHost({ display });
    try {
      await within((async () => { while (!host.output().includes(banner)) await sleep(10); })(), 5_000, 'banner');
      await escape(display, 'keydown');
      assert.deepEqual(await within(host.exited, 5_000, 'host ends on Escape'), { code: 0, signal: null });
      assert.equal(host.output(), banner);
    } finally {
      await escape(display, 'keyup');
      await host.stop();
    }
  });

  test('Escape held for a quarter of a second, whatever is in front, ends the host', async () => {
    await withDesktop([['otherClass']], async (host, other) => {
      assert.equal((await request(host, { path: '/alive' })).status, 204);
      const { display } = await sharedXvfb();
      try {
        await escape(display, 'keydown');
        await sleep(250);
      } finally {
        await escape(display, 'keyup');
      }
      assert.deepEqual(await within(host.exited, 5_000, 'host ends on Escape'), { code: 0, signal: null });
      assert.deepEqual(other.take(), ['down Escape', 'up Escape']);
    });
  });

  test('the host keeps serving while Escape is up', async () => {
    const { display } = await sharedXvfb();
    const host = await startHost({ display });
    try {
      await sleep(500);
      assert.equal(host.proc.exitCode, null);
      assert.equal((await request(host, { path: '/alive' })).status, 204);
    } finally {
      await host.stop();
    }
  });
});

describe('start-up without an X display', native, () => {
  // The host with a recording browser opener and the given DISPLAY (none
  // when display is undefined).
  async function startWithout(display) {
    const host = spawnWithOpener(`printf '%s\\n' "$1" >> "$DIR/opened-url"`, { DISPLAY: display });
    try {
      const result = await within(host.ended, 10_000, 'host gives up');
      return { ...result, stdout: host.stdout(), stderr: host.stderr(), opened: existsSync(join(host.dir, 'opened-url')) };
    } finally {
      await host.cleanup();
    }
  }

  function assertFatal(r) {
    assert.equal(r.signal, null);
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /X display/);
    assert.equal(r.stdout, '');
    assert.equal(r.opened, false, 'no URL may be opened');
  }

  test('DISPLAY unset: a diagnostic, a non-zero status and no browser', async () => {
    assertFatal(await startWithout(undefined));
  });

  test('DISPLAY naming a server that has gone: a diagnostic, a non-zero status and no browser', async () => {
    const x = await startXvfb();
    await stopXvfb(x);
    const r = await startWithout(x.display);
    assertFatal(r);
    assert.ok(r.stderr.includes(x.display), `the diagnostic names the display: ${r.stderr}`);
  });
});

// On Wayland the X display is XWayland: its keys and its Escape are not the
// desktop's, so the host refuses to start rather than answer keys that go
// nowhere as done.
describe('start-up on a Wayland session', native, () => {
  async function startWith(env, { display } = {}) {
    display ??= (await sharedXvfb()).display;
    const host = spawnWithOpener(`printf '%s\\n' "$1" >> "$DIR/opened-url"`, { DISPLAY: display, ...env });
    const opened = () => existsSync(join(host.dir, 'opened-url'));
    let ended = null;
    host.ended.then((r) => { ended = r; });
    try {
      await within((async () => {
        while (ended === null && !host.stdout().includes(banner)) await sleep(10);
      })(), 10_000, 'host ends or serves');
      return { ended, stdout: host.stdout(), stderr: host.stderr(), opened: opened() };
    } finally {
      await host.cleanup();
    }
  }

  test('a Wayland session: a diagnostic, a non-zero status and no browser', async () => {
    for (const [env, named] of [
      [{ XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: undefined }, 'XDG_SESSION_TYPE=wayland'],
      [{ XDG_SESSION_TYPE: undefined, WAYLAND_DISPLAY: 'wayland-0' }, 'WAYLAND_DISPLAY=wayland-0'],
      [{ XDG_SESSION_TYPE: 'x11', WAYLAND_DISPLAY: 'wayland-1' }, 'WAYLAND_DISPLAY=wayland-1'],
      [{ XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' }, 'XDG_SESSION_TYPE=wayland'],
    ]) {
      const r = await startWith(env);
      const what = JSON.stringify(env);
      assert.ok(r.ended, `${what}: the host ends by itself`);
      assert.equal(r.ended.signal, null, what);
      assert.notEqual(r.ended.code, 0, what);
      assert.ok(r.stderr.includes(named), `${what}: the diagnostic names what it saw: ${r.stderr}`);
      assert.match(r.stderr, /XWayland/, what);
      assert.equal(r.stdout, '', what);
      assert.equal(r.opened, false, `${what}: no URL may be opened`);
    }
  });

  test('an X11 session, or none named, starts as usual', async () => {
    for (const env of [
      { XDG_SESSION_TYPE: 'x11', WAYLAND_DISPLAY: undefined },
      { XDG_SESSION_TYPE: undefined, WAYLAND_DISPLAY: undefined },
      { XDG_SESSION_TYPE: 'tty', WAYLAND_DISPLAY: '' },
    ]) {
      const r = await startWith(env);
      const what = JSON.stringify(env);
      assert.equal(r.ended, null, `${what}: the host serves: ${r.stderr}`);
      assert.equal(r.stdout, banner, what);
      assert.equal(r.opened, true, what);
    }
  });

  test('a real XWayland display, with the session\'s variables lost on the way: refused all the same', async () => {
    const weston = await startWeston();
    try {
      const r = await startWith({ XDG_SESSION_TYPE: undefined, WAYLAND_DISPLAY: undefined }, { display: weston.display });
      assert.ok(r.ended, 'the host ends by itself');
      assert.notEqual(r.ended.code, 0);
      assert.match(r.stderr, /the X display is XWayland/);
      assert.equal(r.stdout, '');
      assert.equal(r.opened, false, 'no URL may be opened');
    } finally {
      await weston.stop();
    }
  });
});
