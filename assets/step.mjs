// The work done on each examined frame, in one place, so that the page and
// every benchmark of it run the same steps in the same order: the frame read
// small once for its light and where it changed (light.mjs, motion.mjs),
// whether to examine it (rate.mjs), a dark frame's grain averaged (grain.mjs)
// and the frame stretched for the detector (light.mjs), then the view of this
// turn examined (views.mjs).
//
// Pure on a state object, but for frameStep's canvases and detector calls.

import { averaged, startGrain } from './grain.mjs';
import {
  levels, probeSize, readProbe, shown, tableFor,
} from './light.mjs';
import { startMotion, watch } from './motion.mjs';
import {
  changeKeepMs, due, examined, startRate,
} from './rate.mjs';
import {
  countable, examine, noteChange, plan, startViews,
} from './views.mjs';

// A dark frame is shown treated on some turns and as it is on others: the
// treatment finds hands the frame hides in the dark, and loses some that a
// frame with little grain shows. The picture changes every `pairs` frames
// that found no hand (a whole frame and a cell), and is kept while a hand is
// found; the scan's thirteen cells then meet both pictures in two rounds.
// Only while the grain is small against the picture: where the stretch
// would make the grain's typical change (grain.mjs's level) this many
// levels or more, the frame as it is shows no hand the treated one does
// not, and every turn is treated.
export const pairs = 2;
export const grainyAt = 8;
// On a dark frame the whole frame measures a far hand worse still: the
// grain leaves its fit of a hand with a palm of about 24 px shrunk, the
// fingers folded, and a whole-frame hand over the counter's limit ends the
// search in the cells (views.mjs), where the same hand shows larger and is
// counted right. Measured on dimmed rooms at 24 px: of 1233 whole-frame
// hands counted right none spanned under 0.045 of the frame; of 50 counted
// wrong, 20 spanned from the counter's limit to 0.045. So on a dark frame
// only a hand this large on the whole frame ends the search.
export const darkNear = 0.045;
// The hint detector (views.mjs) takes a hand at this confidence, palm and
// presence, where the library's default is 0.5. Measured on the whole scan
// (every detector at 0.3), a dimmed room at 24 px gave 41 and 42 poses of 48
// end to end against 35 and 36, but a call with no hand in view took 44 to
// 46 ms against 24 to 28: so it is asked only where a hand is hinted.
export const hintConfidence = { minHandDetectionConfidence: 0.3, minHandPresenceConfidence: 0.3 };

// The scan's state at its first frame, at now: views (views.mjs), motion
// (motion.mjs), grain (grain.mjs) and rate (rate.mjs); misses: the dark
// frames that found no hand.
export const startStep = (now) => ({
  views: startViews(now), motion: startMotion(), grain: startGrain(), rate: startRate(now), misses: 0,
});

// The canvases a scan draws on, one set a scan: a cell, the probe the frame
// is measured on, the stretched frame and the averaged one.
export function stepCanvases() {
  return {
    cell: new OffscreenCanvas(1, 1),
    probe: new OffscreenCanvas(probeSize.width, probeSize.height),
    lit: new OffscreenCanvas(1, 1),
    still: new OffscreenCanvas(1, 1),
  };
}

// One examined frame: image (the video, a camera frame or any image with its
// size) at now, with detectors { whole, crop, hint } (crop and hint may be
// null). Returns { state, hand, view, by, dark, wantsCrop, examined }: hand
// the frame's hand in frame units or null; view the part of the frame
// examined (null: the whole); by the detector that examined it (views.mjs's
// detectorFor); dark whether the frame was shown treated; wantsCrop whether the
// scan would examine a cell now, had it a crop detector; examined false on a
// frame the rate (rate.mjs) leaves out, which is measured but not examined.
// treat: false examines every frame as if lit, untreated (what the
// treatment is measured against).
export function frameStep(state, detectors, image, now, canvases, { treat = true } = {}) {
  const probed = readProbe(canvases.probe, image);
  const moved = watch(state.motion, probed.luma, probed.width, probed.height);
  let { views } = state;
  views = noteChange(views, moved.changed, now);
  const rate = due(state.rate, moved.everywhere ? 'everywhere' : moved.changed ?? moved.stir, now, moved.peak);
  if (!rate.examine) {
    return {
      state: {
        ...state, views, motion: moved.motion, rate: rate.state,
      },
      hand: null,
      view: null,
      by: null,
      dark: false,
      wantsCrop: false,
      examined: false,
    };
  }
  const dark = treat && levels(probed.stats);
  const { misses } = state;
  // Shown treated, by the grain's level (the average's): unless the grain
  // is small and it is the frame's turn to be shown as it is.
  const treated = (level) => Boolean(dark) && ((level ?? 0) * dark.gain >= grainyAt || Math.floor(misses / pairs) % 2 === 0);
  // A whole frame shown treated is stretched in the average's own pass
  // (light.mjs tableFor): the same pixels for less. A cell is stretched by
  // its own levels, measured on the average, so it is drawn as before.
  const view = plan(views, now, Boolean(detectors.crop));
  const table = dark && !view ? tableFor(dark) : null;
  const steady = averaged(state.grain, image, canvases.still, dark, table ? (level) => (treated(level) ? table : null) : undefined);
  const lit = dark && treated(steady.grain.level) ? shown(steady.image, canvases.probe, canvases.lit, probed, { tabled: Boolean(table) }) : null;
  // The picture changed where the room does not, lately: a hint of a hand anywhere.
  const changed = now - rate.state.changeAt < changeKeepMs;
  const seen = examine(detectors, lit ? steady.image : image, canvases.cell, views, now, {
    lit, near: dark ? darkNear : countable, dark: Boolean(dark), changed, view,
  });
  return {
    state: {
      views: seen.state,
      motion: moved.motion,
      grain: steady.grain,
      rate: examined(rate.state, seen.hand, now),
      misses: dark && !seen.hand ? misses + 1 : misses,
    },
    hand: seen.hand,
    view: seen.view,
    by: seen.by,
    dark: Boolean(lit),
    wantsCrop: !detectors.crop && Boolean(plan(seen.state, now, true)),
    examined: true,
  };
}
