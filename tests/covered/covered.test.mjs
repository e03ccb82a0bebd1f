// The page under a full-screen slideshow, as on a presenter's one screen:
// the native host, chromium as a plain process (a page driven by playwright
// is never hidden) under openbox, the real page, library and model, the fake
// camera raising two fingers and lowering them again every few seconds, and
// a slideshow window in front that covers the browser completely.
//
// Each run first proves the cover: the page hidden and no animation frame
// for a second. Then, without the floating preview, the held hand sends
// nothing; with it (opened by a click before the show covers it), each hold
// sends exactly one key to the show.
// REVAZOV_EXE: the host binary; REVAZOV_KEYLOG: the X11 keylog fixture.
// REVAZOV_LAUNCH=wine: the Windows executable under Wine (REVAZOV_EXE), the
// cover the Win32 fixture's window (REVAZOV_WIN32_FIXTURE); chromium and
// openbox are the same.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { epochNow } from '../lib/product.mjs';
import { launchMode } from '../lib/host.mjs';
import { sharedXvfb } from '../lib/xvfb.mjs';
import { waitFor } from '../lib/presentation-programs.mjs';
import {
  clientWindows, coverProof, hold, holdOf, holdPhase, impressCover, keylogCover, period, periodVideo, win32Cover,
  detectorCalls, proven, sleepUntil, startCovered, status, uncover, watchDetector,
} from '../lib/covered-product.mjs';

// What one hold moves: the slideshow window sees Right, the show goes a
// slide on. Under Wine the host sees Win32 windows alone: the window is the
// Win32 fixture's, and Impress, an X program, is no slideshow to it.
const covers = launchMode === 'wine'
  ? [{ name: 'a full-screen Win32 slideshow window', cover: win32Cover, step: (moves) => moves.every(({ key }) => key === '0x27') }]
  : [
    { name: 'a full-screen slideshow window', cover: keylogCover, step: (moves) => moves.every(({ key }) => key === 'Right') },
    { name: 'a LibreOffice Impress show', cover: impressCover, step: (moves) => moves.every(({ key }, i) => key === i + 1) },
  ];

for (const { name, cover, step } of covers) {
  describe(`covered by ${name}`, () => {
    let video;
    let session;

    before(async () => {
      video = await periodVideo();
      session = await startCovered({ display: (await sharedXvfb()).display, video, cover });
    });

    after(async () => {
      await session?.close();
      video?.cleanup();
    });

    const diagnosis = async () => `moves ${JSON.stringify(session.cover.presses())}; status ${JSON.stringify(await status(session.page).catch(() => '?'))}; `
      + `host errors ${JSON.stringify(session.host.errors())}`;

    // Covers the page as soon as a hold has ended, proves it, and resolves
    // with the first hold that begins after the proof: no hold is seen
    // partly uncovered.
    async function coverAndProve(t, phase) {
      const lowered = phase + hold.two * 1000 + 300;
      await sleepUntil(lowered + Math.ceil((epochNow() - lowered) / period) * period);
      await session.cover.front();
      const proof = await coverProof(session.page);
      t.diagnostic(`cover: ${JSON.stringify(proof)}`);
      assert.ok(proven(proof), `the page is not proven covered: ${JSON.stringify(proof)}`);
      return holdOf(phase, proof.at) + 1;
    }

    test('without the floating preview, a held hand sends nothing while the show covers the page', { timeout: 60_000 }, async (t) => {
      const { page } = session;
      const phase = await holdPhase(page);
      const first = await coverAndProve(t, phase);
      // The whole hold and most of the stretch after it, in which its key
      // would come.
      await sleepUntil(phase + (first + 1) * period - 1500);
      const end = await coverProof(page);
      assert.ok(proven(end), `the page was uncovered: ${JSON.stringify(end)}`);
      assert.deepEqual(session.cover.moves(), [], await diagnosis());
      await uncover(session);
    });

    test('with the floating preview, each held hand sends exactly one key to the show that covers the page', { timeout: 90_000 }, async (t) => {
      const { page, display } = session;
      const before = session.cover.moves().length;
      const above = async () => (await clientWindows(display)).filter(({ state }) => state.includes('_NET_WM_STATE_ABOVE'));
      assert.deepEqual(await above(), [], 'no window is always on top before the float');
      await page.click('#float');
      await waitFor(() => page.evaluate(`documentPictureInPicture.window?.document.querySelector('video') != null`), 'the float to hold the preview', 10_000);
      const floats = await waitFor(async () => (await above()).length && above(), 'an always-on-top window', 10_000);
      t.diagnostic(`float window: ${JSON.stringify(floats)}`);

      await watchDetector(page);
      const phase = await holdPhase(page);
      const first = await coverAndProve(t, phase);
      const covered = epochNow();
      // Two holds, each with most of its stretch without a hand, and the
      // proof that the cover stayed, done before the next hold.
      await sleepUntil(phase + (first + 2) * period - 1500);
      const end = await coverProof(page);
      assert.ok(proven(end), `the page was uncovered: ${JSON.stringify(end)}`);

      // Covered, the scan reads the camera's own frames, each once at most:
      // chromium goes on drawing the float's opener, whose animation frames
      // would find a hand too.
      const calls = await detectorCalls(page, covered, end.at);
      t.diagnostic(`detector calls while covered: ${JSON.stringify(calls)}`);
      assert.ok(calls.frame > 0 && calls.video === 0 && calls.repeated === 0, `detector calls while covered: ${JSON.stringify(calls)}`);

      const moves = session.cover.moves().slice(before);
      const perHold = new Map();
      for (const { at } of moves) perHold.set(holdOf(phase, at), (perHold.get(holdOf(phase, at)) ?? 0) + 1);
      assert.deepEqual([perHold.get(first) ?? 0, perHold.get(first + 1) ?? 0], [1, 1], await diagnosis());
      assert.ok([...perHold.values()].every((n) => n === 1), `more than one key for a hold: ${await diagnosis()}`);
      assert.ok(step(session.cover.moves()), await diagnosis());
    });
  });
}
