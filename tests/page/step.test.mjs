// The page's frame step (step.mjs) on small pictures, its canvases and
// detectors stand-ins: which view's hand it reports, dark frame or lit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fingers } from '../../assets/pose.mjs';
import { average, startGrain } from '../../assets/grain.mjs';
import {
  cellStretch, filterFor, levels, lumaStats, softenOnly, tableFor,
} from '../../assets/light.mjs';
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

// A canvas that keeps what was drawn or put on it, and reads it back;
// drawn(filter, rgba), when given, is told of each draw.
function canvas(drawn = null) {
  return {
    width: 1,
    height: 1,
    rgba: null,
    getContext() {
      const self = this;
      return {
        filter: 'none',
        drawImage(source) {
          self.rgba = source.rgba;
          drawn?.(this.filter, source.rgba);
        },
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

// A dark room's frames, stepped with no hand in view, every canvas
// recording what is drawn on it: a whole frame shown treated is the
// average's bytes put through the frame's table (light.mjs tableFor) and
// drawn only softened; a cell is drawn from the average as it is, with its
// own stretch's whole filter. The average the same as without the table.
test('a dark whole frame is stretched in the average\'s pass and only softened; a cell keeps its own filter', () => {
  const draws = [];
  const recording = (name) => canvas((filter, rgba) => draws.push({ name, filter, rgba: Uint8ClampedArray.from(rgba) }));
  const canvases = {
    probe: canvas(), cell: recording('cell'), lit: recording('lit'), still: recording('still'),
  };
  const none = { detectForVideo: () => ({ landmarks: [] }) };
  const picture = room(40);
  let state = startStep(-searchAfterMs);
  let plain = startGrain();
  const seen = { whole: 0, cell: 0, raw: 0 };
  for (let i = 0; i < 120; i++) {
    const frame = picture();
    draws.length = 0;
    const out = frameStep(state, { whole: none, crop: none }, frame, i * frameMs, canvases);
    state = out.state;
    if (!out.examined) continue;
    const bytes = Uint8ClampedArray.from(frame.rgba);
    plain = average(plain, bytes, W, H);
    const stretch = levels(lumaStats(frame.rgba));
    assert.ok(stretch, 'the room is dark');
    assert.deepEqual(state.grain.sum, plain.sum, `frame ${i}: the average kept as without the table`);
    const lit = draws.find(({ name }) => name === 'lit');
    const cell = draws.find(({ name }) => name === 'cell');
    if (!out.dark) {
      seen.raw++;
      continue;
    }
    if (out.view === null) {
      seen.whole++;
      const table = tableFor(stretch);
      assert.equal(lit.filter, softenOnly, `frame ${i}: only softened`);
      assert.deepEqual(lit.rgba, bytes.map((v, k) => (k % 4 === 3 ? v : table[v])), `frame ${i}: the average through the table`);
    } else {
      seen.cell++;
      assert.equal(lit, undefined, `frame ${i}: no whole frame drawn`);
      assert.equal(cell.filter, filterFor(cellStretch(lumaStats(bytes))), `frame ${i}: the cell's own filter`);
      assert.deepEqual(cell.rgba, bytes, `frame ${i}: the cell drawn from the average as it is`);
    }
  }
  assert.ok(seen.whole >= 3 && seen.cell >= 3, `whole frames and cells examined treated: ${JSON.stringify(seen)}`);
});
