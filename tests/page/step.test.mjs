// The page's frame step (step.mjs) on small pictures, its canvases and
// detectors stand-ins: which view's hand it reports, dark frame or lit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fingers } from '../../assets/pose.mjs';
import { darkNear, frameStep, startStep } from '../../assets/step.mjs';
import { countable, plan, searchAfterMs } from '../../assets/views.mjs';
import { pose } from '../lib/hands.mjs';

const frameMs = 1000 / 30;
const W = 64;
const H = 48;

// A still room at a luma of about level, its grain new on every frame.
function room(level) {
  let s = 7;
  const rand = () => {
    s = (s * 48271) % 2147483647;
    return s / 2147483647;
  };
  return () => {
    const rgba = new Uint8ClampedArray(W * H * 4);
    for (let i = 0; i < W * H; i++) {
      const v = level + 20 * Math.sin(i / 5) + 6 * (rand() - 0.5);
      rgba.fill(Math.max(0, Math.min(255, Math.round(v))), 4 * i, 4 * i + 3);
      rgba[4 * i + 3] = 255;
    }
    return { width: W, height: H, rgba };
  };
}

// A canvas that keeps what was drawn or put on it, and reads it back.
function canvas() {
  return {
    width: 1,
    height: 1,
    rgba: null,
    getContext() {
      const self = this;
      return {
        filter: 'none',
        drawImage(source) { self.rgba = source.rgba; },
        getImageData() { return { data: Uint8ClampedArray.from(self.rgba) }; },
        putImageData(pixels) { self.rgba = pixels.data; },
      };
    },
  };
}

// The step over count frames of picture, the whole-frame detector finding
// whole and the crop detector, in any cell, the hand cell (both in frame
// units). Returns the finger counts reported per
// frame (-1: no hand) and the views examined ('whole' or 'cell').
function scan(picture, count, { whole, cell }) {
  const canvases = {
    probe: canvas(), cell: canvas(), lit: canvas(), still: canvas(),
  };
  let view = null;
  let rect = null;
  // A cell's landmarks are in its own units: the stand-in answers in the
  // units of the cell the step examines, so the hand lands where cell says.
  const into = (hand) => hand.map((p) => ({ ...p, x: (p.x - rect.x) / rect.w, y: (p.y - rect.y) / rect.h }));
  const detectors = {
    whole: {
      detectForVideo() {
        view = 'whole';
        return { landmarks: whole ? [whole] : [] };
      },
    },
    crop: {
      detectForVideo() {
        view = 'cell';
        return { landmarks: cell ? [into(cell)] : [] };
      },
    },
  };
  let state = startStep(-searchAfterMs);
  const counts = [];
  const views = [];
  for (let i = 0; i < count; i++) {
    const now = i * frameMs;
    view = null;
    rect = plan(state.views, now, true);
    const out = frameStep(state, detectors, picture(), now, canvases);
    state = out.state;
    counts.push(out.hand ? fingers(out.hand) : -1);
    views.push(view);
  }
  return { counts, views };
}

test('a dark frame: a small, folded hand on the whole frame leaves the search to the cells, whose hand is reported', () => {
  // What the whole frame makes of a far hand in the grain: shrunk, its
  // fingers folded; above the counter's limit, below the dark one.
  const folded = pose(0, { span: (countable + darkNear) / 2, wrist: [0.4, 0.5] });
  assert.ok(darkNear > countable);
  // The same hand as a cell shows it: two fingers. Inside every large cell's
  // overlap, so whichever cell is examined holds it whole.
  const right = pose(2, { span: 0.06, wrist: [0.5, 0.55] });
  const cases = [
    // room level, reported on the last frames, views there
    ['dark', 40, 2, ['whole', 'cell']],
    // A lit frame's whole-frame hand that large ends the search, as always.
    ['lit', 150, 0, ['whole']],
  ];
  for (const [name, level, expect, views] of cases) {
    const seen = scan(room(level), 60, { whole: folded, cell: right });
    const tail = seen.counts.slice(-20);
    assert.deepEqual([...new Set(tail)], [expect], `${name}: counted ${seen.counts.join(' ')}`);
    assert.deepEqual([...new Set(seen.views.slice(-20))].sort(), views.sort(), `${name}: views ${seen.views.join(' ')}`);
  }
});
