// The work done on each examined frame, in one place, so that the page and
// every benchmark of it run the same steps in the same order: the frame read
// small once for its light and where it changed (light.mjs, motion.mjs),
// a dark frame's grain averaged (grain.mjs) and the frame stretched for the
// detector (light.mjs), then the view of this turn examined (views.mjs).
//
// Pure on a state object, but for frameStep's canvases and detector calls.

import { averaged, startGrain } from './grain.mjs';
import { levels, probeSize, readProbe, shown } from './light.mjs';
import { startMotion, watch } from './motion.mjs';
import {
  examine, noteChange, plan, startViews,
} from './views.mjs';

// The scan's state at its first frame, at now: views (views.mjs), motion
// (motion.mjs) and grain (grain.mjs).
export const startStep = (now) => ({ views: startViews(now), motion: startMotion(), grain: startGrain() });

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
// size) at now, with detectors { whole, crop } (crop may be null). Returns
// { state, hand, view, dark, wantsCrop }: hand the frame's hand in frame
// units or null; view the part of the frame examined (null: the whole);
// dark whether the frame was treated as dark; wantsCrop whether the scan
// would examine a cell now, had it a crop detector. treat: false examines
// every frame as if lit, untreated (what the treatment is measured against).
export function frameStep(state, detectors, image, now, canvases, { treat = true } = {}) {
  const probed = readProbe(canvases.probe, image);
  const moved = watch(state.motion, probed.luma, probed.width, probed.height);
  let { views } = state;
  views = noteChange(views, moved.changed, now);
  const dark = treat && levels(probed.stats);
  const steady = averaged(state.grain, image, canvases.still, dark);
  const lit = dark ? shown(steady.image, canvases.probe, canvases.lit, probed) : null;
  const view = plan(views, now, Boolean(detectors.crop));
  const seen = examine(detectors, steady.image, canvases.cell, views, now, lit);
  return {
    state: { views: seen.state, motion: moved.motion, grain: steady.grain },
    hand: seen.hand,
    view,
    dark: Boolean(lit),
    wantsCrop: !detectors.crop && Boolean(plan(seen.state, now, true)),
  };
}
