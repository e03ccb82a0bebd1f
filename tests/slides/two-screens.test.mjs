// The native host beside a LibreOffice Impress show on two screens: the
// slide full screen on the second, the presenter console full screen on the
// first and in front, taking the keys and passing them on to the show. The
// console counts as a slideshow; the editor, behind it, does not.
// REVAZOV_EXE: the host binary.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { control, pastCooldown, run } from '../lib/x11-desktop.mjs';
import { launchMode, startHost } from '../lib/host.mjs';
import { screens, startTwoScreens } from '../lib/xorg-two-screens.mjs';
import {
  activate, frontWindow, officeProfile, pixel, pressKey, slideOfColour, startImpress, startOpenbox, waitFor, writeDeck,
} from '../lib/presentation-programs.mjs';

const notInFront = 'PowerPoint slideshow must be foreground\n';
// A key sent reaches the show within a few tens of milliseconds.
const settle = 400;

const native = launchMode === 'native' ? {} : { skip: 'the X11 desktop belongs to the native Linux host' };

// The windows the window manager shows, with where they are.
async function managedWindows(display) {
  const r = await run('wmctrl', ['-lG'], { DISPLAY: display });
  if (r.code !== 0) throw new Error(`wmctrl: ${r.stderr}`);
  return r.stdout.split('\n').filter(Boolean).map((line) => {
    const [id, , x, y, width, height, , ...title] = line.split(/\s+/);
    return { id: `0x${Number(id).toString(16)}`, x: Number(x), y: Number(y), width: Number(width), height: Number(height),
      title: title.join(' ') };
  });
}

const onScreen = (w, s) => w.x === s.x && w.y === s.y && w.width === s.width && w.height === s.height;

describe('Impress on two screens, its presenter console in front', native, () => {
  let x;
  let wm;
  let deck;
  let profile;
  let host;
  let impress;
  let editor;
  let console_;

  before(async () => {
    x = await startTwoScreens();
    wm = await startOpenbox(x.display);
    deck = writeDeck();
    profile = officeProfile();
    host = await startHost({ display: x.display });
    impress = await startImpress({ display: x.display, deck: deck.file, profile });
  });

  after(async () => {
    await impress?.stop();
    await host?.stop();
    await wm?.stop();
    await x?.stop();
    profile?.cleanup();
    deck?.cleanup();
  });

  // On the second screen, below the slide's text.
  const shownSlide = async () => slideOfColour(await pixel(x.display, screens[1].x + 640, 700));

  async function expectSlide(index, what) {
    await waitFor(async () => (await impress.showIndex()) === index, `${what}: slide ${index}`, 5_000);
    await waitFor(async () => (await shownSlide()) === index, `${what}: slide ${index} on the second screen`, 5_000);
    // A second key would have arrived by now.
    await sleep(settle);
    assert.equal(await impress.showIndex(), index, `${what}: still slide ${index}`);
  }

  test('the console is in front on the first screen; next and previous turn the show on the second', async (t) => {
    editor = await waitFor(async () => {
      const w = await frontWindow(x.display);
      return w?.windowClass === 'libreoffice-impress' && w;
    }, 'the Impress editor in front');
    // Impress sets up its console a moment after the document opens, and a
    // show started before that has none (seen on a busy machine): such a
    // show is ended and started again.
    for (let attempt = 1; !console_; attempt++) {
      await pressKey(x.display, 'F5');
      await waitFor(async () => (await impress.showIndex()) === 0, 'the show on its first slide');
      try {
        console_ = await waitFor(async () => {
          const w = await frontWindow(x.display);
          if (!w || w.id === editor.id || !w.fullScreen) return null;
          const placed = (await managedWindows(x.display)).find((m) => m.id === w.id);
          return placed && onScreen(placed, screens[0]) && w;
        }, 'a full-screen window other than the editor in front on the first screen', attempt < 3 ? 10_000 : 30_000);
      } catch (e) {
        if (attempt === 3) throw e;
        t.diagnostic(`attempt ${attempt}: no console; in front ${JSON.stringify(await frontWindow(x.display))}`);
        await impress.ask('end');
        await waitFor(async () => (await frontWindow(x.display))?.id === editor.id, 'the editor in front again');
      }
    }
    const windows = await managedWindows(x.display);
    t.diagnostic(`in front: ${JSON.stringify(console_)}; managed: ${JSON.stringify(windows)}`);
    // The show itself is elsewhere: full screen on the second screen.
    const show = windows.filter((w) => w.id !== console_.id && w.id !== editor.id);
    assert.equal(show.length, 1, JSON.stringify(windows));
    assert.ok(onScreen(show[0], screens[1]), JSON.stringify(show[0]));
    await waitFor(async () => (await shownSlide()) === 0, 'the first slide on the second screen', 5_000);

    const next = await control(host, 'next');
    assert.equal(next.status, 204, next.body);
    await expectSlide(1, 'after next');
    await sleep(pastCooldown);
    const previous = await control(host, 'previous');
    assert.equal(previous.status, 204, previous.body);
    await expectSlide(0, 'after previous');
  });

  test('the editor in front gets 409 and the show stays; the console in front again takes keys', async () => {
    assert.ok(console_, 'the show was started');
    await sleep(pastCooldown);
    await activate(x.display, editor.id);
    await waitFor(async () => (await frontWindow(x.display))?.id === editor.id, 'the editor in front');
    const refused = await control(host, 'next');
    assert.equal(refused.status, 409, 'next with the editor in front');
    assert.equal(refused.body, notInFront);
    await sleep(settle);
    assert.equal(await impress.showIndex(), 0, 'the show stayed on its slide');

    await activate(x.display, console_.id);
    await waitFor(async () => (await frontWindow(x.display))?.id === console_.id, 'the console in front again');
    const next = await control(host, 'next');
    assert.equal(next.status, 204, next.body);
    await expectSlide(1, 'after next');
    await impress.ask('end');
  });
});
