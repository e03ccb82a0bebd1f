// The keys a host injects, seen by a fixture window on the test desktop,
// and Escape pressed the way each build's desktop presses it: the X11
// keylog window and xdotool natively, the Win32 fixture window and its
// keybd_event under Wine.
import { launchMode } from './host.mjs';
import { sharedXvfb } from './xvfb.mjs';

// Starts a fixture window that is not a slideshow. Resolves { take(),
// next(count), play, stop() }: take() returns the keys received since the
// last take(), as "down KEY" / "up KEY" lines; play is the pair that one
// "play" action gives.
export async function startKeyWatcher() {
  if (launchMode === 'wine') {
    const { startWindow, keysSince } = await import('./win32-desktop.mjs');
    const window = await startWindow('otherClass', 0, 600);
    let taken = window.lines.length;
    const take = () => {
      const keys = keysSince(window, taken);
      taken = window.lines.length;
      return keys;
    };
    return {
      play: ['down 0xB3', 'up 0xB3'],
      take,
      async next(count) {
        const deadline = Date.now() + 5_000;
        while (keysSince(window, taken).length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
        return take();
      },
      stop: () => window.stop(),
    };
  }
  const { startKeylog } = await import('./x11-desktop.mjs');
  const { display } = await sharedXvfb();
  const log = await startKeylog('otherClass', { display });
  return {
    play: ['down XF86AudioPlay', 'up XF86AudioPlay'],
    take: () => log.take(),
    next: (count) => log.next(count),
    stop: () => log.stop(),
  };
}

// Presses Escape on the host's desktop. Natively it is down once this
// resolves and stays down until release(); under Wine the fixture program
// presses it as soon as it has started, holds it for holdMs and lets go
// itself, and release() waits for that.
export async function pressEscape({ holdMs = 1500 } = {}) {
  if (launchMode === 'wine') {
    const { startFixture } = await import('./win32-desktop.mjs');
    const f = await startFixture(['escape', String(holdMs)]);
    return { release: async () => { await f.exited; } };
  }
  const { run } = await import('./x11-desktop.mjs');
  const { display } = await sharedXvfb();
  const xdotool = async (direction) => {
    const r = await run('xdotool', [direction, 'Escape'], { DISPLAY: display });
    if (r.code !== 0) throw new Error(`xdotool ${direction} Escape: ${r.stderr}`);
  };
  await xdotool('keydown');
  return { release: () => xdotool('keyup') };
}
