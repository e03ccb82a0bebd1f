// The native host in front of real presentation programs under openbox:
// LibreOffice Impress's show (slide index read through UNO) and evince's
// presentation mode (page read from the screen). A window that is no
// slideshow, the Impress editor even in full screen, is answered 409.
// REVAZOV_EXE: the host binary.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { control, pastCooldown } from '../lib/x11-desktop.mjs';
import { launchMode, startHost } from '../lib/host.mjs';
import { startXvfb } from '../lib/xvfb.mjs';
import {
  activate, convert, frontWindow, makeFullScreen, officeProfile, pixel, slideOfColour,
  startImpress, startOpenbox, startShow, waitFor, writeDeck,
} from '../lib/presentation-programs.mjs';

const notInFront = 'PowerPoint slideshow must be foreground\n';
// On the slide, below its text, in the show and in evince's presentation.
const probe = [640, 700];
// A key sent reaches either program within a few tens of milliseconds.
const settle = 400;

const native = launchMode === 'native' ? {} : { skip: 'the X11 desktop belongs to the native Linux host' };

describe('presentation programs on the X desktop', native, () => {
  let x;
  let wm;
  let deck;
  let profile;
  let pdf;
  let host;
  let impress;

  before(async () => {
    x = await startXvfb();
    wm = await startOpenbox(x.display);
    deck = writeDeck();
    profile = officeProfile();
    pdf = await convert(deck.file, 'pdf', profile);
    host = await startHost({ display: x.display });
    impress = await startImpress({ display: x.display, deck: deck.file, profile });
  });

  after(async () => {
    await impress?.stop();
    await host?.stop();
    await wm?.stop();
    const busy = setInterval(() => {}, 100);  // the server is unref'd
    await x?.stop();
    clearInterval(busy);
    profile?.cleanup();
    deck?.cleanup();
  });

  const shownSlide = async () => slideOfColour(await pixel(x.display, ...probe));

  async function expectSlide(read, index, what) {
    await waitFor(async () => (await read()) === index, `${what}: slide ${index}`, 5_000);
    // A second key would have arrived by now.
    await sleep(settle);
    assert.equal(await read(), index, `${what}: still slide ${index}`);
  }

  let windows;

  test('next and previous turn the Impress show 0 → 1 → 0', async (t) => {
    windows = await startShow(x.display, impress);
    t.diagnostic(`show window in front: ${JSON.stringify(windows.show)}`);
    // The show's window can be in front a moment before its first slide is painted.
    await waitFor(async () => (await shownSlide()) === 0, 'the first slide on screen', 5_000);

    const next = await control(host, 'next');
    assert.equal(next.status, 204, next.body);
    await expectSlide(impress.showIndex, 1, 'after next');
    assert.equal(await shownSlide(), 1, 'the second slide is on screen');

    await sleep(pastCooldown);
    const previous = await control(host, 'previous');
    assert.equal(previous.status, 204, previous.body);
    await expectSlide(impress.showIndex, 0, 'after previous');
    assert.equal(await shownSlide(), 0, 'the first slide is on screen again');
  });

  test('the Impress editor in front gets 409 and nothing moves, also in full screen; the show again takes keys', async (t) => {
    assert.ok(windows, 'the show was started');
    const { editor, show } = windows;
    await sleep(pastCooldown);
    const editorSlide = await impress.editorIndex();

    await activate(x.display, editor.id);
    await waitFor(async () => (await frontWindow(x.display))?.id === editor.id, 'the editor in front');
    for (const word of ['next', 'previous']) {
      const reply = await control(host, word);
      assert.equal(reply.status, 409, `${word} with the editor in front`);
      assert.equal(reply.body, notInFront);
    }

    await makeFullScreen(x.display, editor.id);
    const fullEditor = await waitFor(async () => {
      const w = await frontWindow(x.display);
      return w?.id === editor.id && w.fullScreen && w;
    }, 'the editor full screen in front');
    t.diagnostic(`editor in front: ${JSON.stringify(fullEditor)}`);
    const reply = await control(host, 'next');
    assert.equal(reply.status, 409, 'next with the full-screen editor in front');
    await sleep(settle);
    assert.equal(await impress.showIndex(), 0, 'the show stayed on its slide');
    assert.equal(await impress.editorIndex(), editorSlide, 'the editor stayed on its slide');

    // The refusals started no cooldown: the show, in front again, moves at once.
    await activate(x.display, show.id);
    await waitFor(async () => (await frontWindow(x.display))?.id === show.id, 'the show in front again');
    const next = await control(host, 'next');
    assert.equal(next.status, 204, next.body);
    await expectSlide(impress.showIndex, 1, 'after next');
    await impress.ask('end');
  });

  test('evince in presentation mode turns pages; its window out of it gets 409', async (t) => {
    const evince = spawn('evince', ['--presentation', pdf], { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore' });
    const exited = new Promise((resolve) => evince.once('exit', resolve));
    try {
      const front = await waitFor(async () => {
        const w = await frontWindow(x.display);
        return w?.windowClass === 'Evince' && w.fullScreen && w;
      }, 'evince presenting in front');
      t.diagnostic(`evince in front: ${JSON.stringify(front)}`);
      await waitFor(async () => (await shownSlide()) === 0, 'the first page on screen');

      await sleep(pastCooldown);
      const next = await control(host, 'next');
      assert.equal(next.status, 204, next.body);
      await expectSlide(shownSlide, 1, 'after next');
      await sleep(pastCooldown);
      const previous = await control(host, 'previous');
      assert.equal(previous.status, 204, previous.body);
      await expectSlide(shownSlide, 0, 'after previous');

      // Out of full screen it is an ordinary window. (Not by Escape: held
      // on this desktop, Escape ends the host.)
      await makeFullScreen(x.display, front.id, false);
      const window = await waitFor(async () => {
        const w = await frontWindow(x.display);
        return w?.windowClass === 'Evince' && !w.fullScreen && w;
      }, 'evince out of presentation mode');
      t.diagnostic(`evince in front: ${JSON.stringify(window)}`);
      await sleep(pastCooldown);
      const refused = await control(host, 'next');
      assert.equal(refused.status, 409, 'next with evince out of presentation mode');
    } finally {
      evince.kill('SIGKILL');
      await exited;
    }
  });
});
