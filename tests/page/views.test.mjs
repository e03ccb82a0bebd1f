// Which part of the frame the scan examines: cell landmarks mapped back to the
// frame, and the turns of the whole frame and the cells, against detectors
// that see what a real one would see of a hand placed in the frame: the whole
// frame finds only a large hand, a cell only a hand wholly inside it, and
// magnified enough.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fingers } from '../../assets/pose.mjs';
import {
  cells, countable, detectorFor, examine, fineCells, grid, insideCell, noteChange, placeCells, placeEveryMs, placedMost, placedSizes, plan,
  searchAfterMs, settle, spreadSize, startViews, toFrame, turns,
} from '../../assets/views.mjs';
import { pose } from '../lib/hands.mjs';

const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} against ${b}`);

test('landmarks found in a cell are mapped to the same place of the whole frame', () => {
  const cases = [
    // rect, point in the cell, point in the frame
    [{ x: 0, y: 0, w: 1, h: 1 }, [0.3, 0.7], [0.3, 0.7]],
    [{ x: 0, y: 0, w: 0.6, h: 0.6 }, [0, 0], [0, 0]],
    [{ x: 0, y: 0, w: 0.6, h: 0.6 }, [1, 1], [0.6, 0.6]],
    [{ x: 0.4, y: 0.4, w: 0.6, h: 0.6 }, [0, 0], [0.4, 0.4]],
    [{ x: 0.4, y: 0.4, w: 0.6, h: 0.6 }, [1, 1], [1, 1]],
    [{ x: 0.4, y: 0, w: 0.6, h: 0.6 }, [0.5, 0.25], [0.7, 0.15]],
    [{ x: 0, y: 0.4, w: 0.6, h: 0.6 }, [0.25, 0.5], [0.15, 0.7]],
    // Not square, not at the origin: each axis by its own size.
    [{ x: 0.25, y: 0.1, w: 0.5, h: 0.2 }, [0.5, 0.5], [0.5, 0.2]],
    [{ x: 0.25, y: 0.1, w: 0.5, h: 0.2 }, [0.1, 0.9], [0.3, 0.28]],
  ];
  for (const [rect, [x, y], [fx, fy]] of cases) {
    const [p] = toFrame([{ x, y, z: 0.25, visibility: 1 }], rect);
    close(p.x, fx, `x of (${x}, ${y}) in ${JSON.stringify(rect)}`);
    close(p.y, fy, `y of (${x}, ${y}) in ${JSON.stringify(rect)}`);
    assert.equal(p.z, 0.25, 'depth is left as found');
  }
});

test('the cells cover the frame and overlap their neighbours', () => {
  assert.ok(cells.length >= 4);
  for (const c of cells) assert.ok(c.x >= 0 && c.y >= 0 && c.x + c.w <= 1 + 1e-9 && c.y + c.h <= 1 + 1e-9, JSON.stringify(c));
  // Every point of the frame lies in some cell, at least 0.1 of the frame
  // from that cell's inner edges.
  for (let x = 0; x <= 1; x += 0.05) {
    for (let y = 0; y <= 1; y += 0.05) {
      const inner = cells.some((c) => (c.x < 1e-9 || x - c.x >= 0.1) && (c.x + c.w > 1 - 1e-9 || c.x + c.w - x >= 0.1)
        && (c.y < 1e-9 || y - c.y >= 0.1) && (c.y + c.h > 1 - 1e-9 || c.y + c.h - y >= 0.1));
      assert.ok(inner, `(${x.toFixed(2)}, ${y.toFixed(2)}) well inside a cell`);
    }
  }
  assert.deepEqual(grid(3, 1, 0.5).map((c) => c.x), [0, 0.25, 0.5]);
  assert.deepEqual(grid(1, 1, 0.5), [{ x: 0.25, y: 0.25, w: 0.5, h: 0.5 }]);
});

test('a hand cut by a cell edge inside the frame is not taken; one at the frame edge is', () => {
  const rect = { x: 0.4, y: 0, w: 0.6, h: 0.6 };
  const at = (x, y) => [{ x, y }, { x: x + 0.02, y: y + 0.02 }];
  const cases = [
    [at(0.6, 0.3), true],
    [at(0.401, 0.3), false], // at the cell's left edge, inside the frame
    [at(0.9, 0.585), false], // at its bottom edge
    [at(0.97, 0.3), true], // its right edge is the frame's
    [at(0.6, 0.0), true], // its top edge is the frame's
  ];
  for (const [hand, taken] of cases) assert.equal(insideCell(hand, rect), taken, JSON.stringify(hand[0]));
});

// A frame of width × height with a hand in it (frame units), seen by two
// detectors. whole finds the hand only when its span is at least wholeMin;
// crop, given the canvas the cell was drawn on, finds it when it lies inside
// the cell drawn (or, with cut, when its wrist does: the rest is then beyond
// the cell's edge) and its span there is at least cropMin and at most
// cropMax. With stale (as by default), the crop detector misses on a call whose view differs
// from that of a call before that found a hand, as the library, looking
// where the hand was in the other view, does. Each records what it was shown.
// hintMin: a hint detector too, as crop but from this span (a lower
// confidence); w.dark: whether the frames are dark, w.changed whether the
// picture has just changed (detectorFor).
// kind: "video" (the preview element) or "frame" (a camera frame, sized by
// its display size; its coded size may be padded).
function world({
  wholeMin = 0.06, cropMin = 0.05, cropMax = Infinity, cut = false, stale = true, width = 640, height = 480,
  kind = 'video', hintMin = null,
} = {}) {
  const sources = {
    video: { videoWidth: width, videoHeight: height },
    frame: { displayWidth: width, displayHeight: height, codedWidth: width + 16, codedHeight: height + 8 },
  };
  const w = {
    hand: null,
    source: sources[kind],
    log: [],
    stamps: [],
  };
  const spanOf = (h) => Math.hypot(h[9].x - h[0].x, h[9].y - h[0].y);
  w.canvas = {
    width: 0,
    height: 0,
    drawn: null,
    getContext: () => ({
      drawImage: (source, sx, sy, sw, sh, dx, dy, dw, dh) => {
        assert.equal(source, w.source, 'a cell is drawn from the video');
        assert.deepEqual([dx, dy, dw, dh], [0, 0, w.canvas.width, w.canvas.height], 'the whole canvas is drawn');
        for (const v of [sx, sy, sw, sh]) assert.ok(Number.isInteger(v), 'whole pixels');
        assert.deepEqual([sw, sh], [w.canvas.width, w.canvas.height], 'at its own size');
        w.canvas.drawn = { x: sx / width, y: sy / height, w: sw / width, h: sh / height };
      },
    }),
  };
  const result = (hand) => ({ landmarks: hand ? [hand] : [] });
  // A detector of cells taking a hand of at least min, each with its own
  // last view (stale).
  const cellDetector = (by, min) => {
    let following = null;
    return {
      detectForVideo(source, now) {
        assert.equal(source, w.canvas, `the ${by} detector sees only the cell`);
        w.stamps.push(now);
        const r = w.canvas.drawn;
        let found = null;
        const inside = (p) => p.x > r.x && p.x < r.x + r.w && p.y > r.y && p.y < r.y + r.h;
        if (w.hand && (cut ? inside(w.hand[0]) : w.hand.every(inside))) {
          const local = w.hand.map((p) => ({ x: (p.x - r.x) / r.w, y: (p.y - r.y) / r.h }));
          const s = spanOf(local);
          if (s >= min && s <= cropMax) found = local;
        }
        if (stale && following && JSON.stringify(following) !== JSON.stringify(r)) found = null;
        w.log.push({
          by, cell: turns.findIndex((c) => Math.abs(c.x - r.x) < 0.01 && Math.abs(c.y - r.y) < 0.01 && Math.abs(c.w - r.w) < 0.01), rect: r, found: Boolean(found), after: following,
        });
        following = found ? r : null;
        return result(found);
      },
    };
  };
  w.detectors = {
    whole: {
      detectForVideo(source, now) {
        assert.equal(source, w.source, 'the whole-frame detector sees only the video');
        w.stamps.push(now);
        const found = w.hand && spanOf(w.hand) >= wholeMin ? w.hand : null;
        w.log.push({ by: 'whole', found: Boolean(found) });
        return result(found);
      },
    },
    crop: cellDetector('crop', cropMin),
    hint: hintMin === null ? null : cellDetector('hint', hintMin),
  };
  w.state = startViews(0);
  w.dark = false;
  w.changed = false;
  w.now = 0;
  w.views = [];
  // One examined frame, 33 ms after the last; returns the frame's hand.
  w.frame = () => {
    w.now += 33;
    w.views.push(plan(w.state, w.now, Boolean(w.detectors.crop)));
    const out = examine(w.detectors, w.source, w.canvas, w.state, w.now, { dark: w.dark, changed: w.changed });
    w.state = out.state;
    return out.hand;
  };
  // Frames with no hand until cells are examined.
  w.idle = () => {
    w.hand = null;
    while (w.now < searchAfterMs + 33) w.frame();
  };
  return w;
}

test('in its first second, and while the whole frame shows a hand, only the whole frame is examined', () => {
  const w = world();
  for (let i = 0; i < 29; i++) assert.equal(w.frame(), null);
  assert.ok(w.log.every((c) => c.by === 'whole'));
  w.idle();
  assert.ok(w.log.some((c) => c.by === 'crop'), 'cells once the whole frame has shown no hand for a second');
  // A near hand: found on the whole frame, after which cells wait again.
  w.hand = pose(2, { span: 0.2 });
  let seen = 0;
  for (let i = 0; i < 3; i++) if (w.frame()) seen++;
  assert.ok(seen >= 2);
  w.log.length = 0;
  for (let i = 0; i < 60; i++) assert.equal(fingers(w.frame()), 2, `frame ${i} shows the near hand`);
  assert.ok(w.log.every((c) => c.by === 'whole'), 'no cell while the whole frame shows the hand');
  // One call per frame, each with a later timestamp than the one before.
  assert.equal(w.stamps.length, w.now / 33);
  assert.ok(w.stamps.every((t, i) => i === 0 || t > w.stamps[i - 1]));
});

test('a near hand is found within one frame, whichever cell is due when it comes up', () => {
  // The worst case: no cell finds the near hand (too large in it).
  for (let phase = 0; phase < 2 * cells.length; phase++) {
    const w = world({ cropMax: 0.2 });
    w.idle();
    for (let i = 0; i < phase; i++) w.frame();
    w.hand = pose(1, { span: 0.25 });
    const first = w.frame();
    const second = w.frame();
    assert.ok(first || second, `phase ${phase}: found on the first or second frame it is shown`);
    assert.equal(fingers(second), 1);
    for (let i = 0; i < 10; i++) assert.ok(w.frame(), `phase ${phase}: held on`);
  }
});

test('a far hand anywhere in the frame is found within two rounds of the cells and then seen on every frame', () => {
  const bound = 2 * turns.length;
  let worst = 0;
  for (let x = 0.08; x <= 0.92; x += 0.07) {
    for (let y = 0.12; y <= 0.9; y += 0.06) {
      const w = world();
      w.idle();
      // Fingers up, wrist at (x, y + half a span): small, below whole-frame reach.
      w.hand = pose(5, { span: 0.04, wrist: [x, Math.min(0.99, y + 0.02)] });
      if (!w.hand.every((p) => p.x > 0 && p.x < 1 && p.y > 0 && p.y < 1)) continue;
      let at = -1;
      for (let i = 0; i < bound + 1 && at < 0; i++) if (w.frame()) at = i;
      assert.ok(at >= 0 && at < bound, `hand at (${x.toFixed(2)}, ${y.toFixed(2)}) found on frame ${at}`);
      worst = Math.max(worst, at);
      const held = w.log.length;
      // Held: every frame shows it, whether the whole frame or the cell was examined.
      for (let i = 0; i < 40; i++) assert.equal(fingers(w.frame()), 5, `(${x.toFixed(2)}, ${y.toFixed(2)}) frame ${i} after`);
      const after = w.log.slice(held);
      assert.ok(after.some((c) => c.by === 'whole') && after.some((c) => c.by === 'crop'), 'both views take turns meanwhile');
      assert.equal(new Set(after.filter((c) => c.by === 'crop').map((c) => c.cell)).size, 1, 'the same cell throughout');
    }
  }
  assert.ok(worst > 0, 'some hands are not in the first cell');
});

test('the crop detector is shown another cell only after a call that found nothing there', () => {
  const w = world();
  w.idle();
  const positions = [[0.3, 0.3], [0.7, 0.7], null, [0.75, 0.35], [0.75, 0.36], null, [0.25, 0.7]];
  for (const p of positions) {
    w.hand = p ? pose(2, { span: 0.04, wrist: p }) : null;
    // Two rounds of the cells, and a few frames more.
    for (let i = 0; i < 2 * turns.length + 4; i++) w.frame();
  }
  const crops = w.log.filter((c) => c.by === 'crop');
  assert.ok(crops.filter((c) => c.found).length > 20);
  crops.forEach((c, i) => {
    if (i > 0 && crops[i - 1].found && c.cell !== crops[i - 1].cell) assert.fail(`call ${i} moved from cell ${crops[i - 1].cell} with a hand in it to ${c.cell}`);
  });
  // A moved hand leaves the cell it was followed in only once lost there.
  assert.ok(new Set(crops.filter((c) => c.found).map((c) => c.cell)).size >= 3);
});

test('a far hand lowered: the next frame is the whole frame, and cells follow in turn', () => {
  const w = world();
  w.idle();
  w.hand = pose(2, { span: 0.04, wrist: [0.5, 0.5] });
  for (let i = 0; i < 12; i++) w.frame();
  w.hand = null;
  let k = w.log.length;
  while (w.log.at(-1).by !== 'crop' || w.log.at(-1).found) { w.frame(); k = w.log.length; }
  assert.equal(w.frame(), null, 'lost: nothing reported');
  assert.equal(w.log.at(-1).by, 'whole', 'the whole frame next');
  assert.equal(w.log.length, k + 1);
  const seen = [];
  for (let i = 0; i < 2 * turns.length; i++) {
    assert.equal(w.frame(), null);
    if (w.log.at(-1).by === 'crop') seen.push(w.log.at(-1).cell);
  }
  assert.deepEqual([...seen].sort((a, b) => a - b), turns.map((_, i) => i), 'every cell in turn');
});

test('without a crop detector the scan stays on the whole frame', () => {
  const w = world();
  w.detectors.crop = null;
  w.idle();
  w.hand = pose(2, { span: 0.04, wrist: [0.5, 0.5] });
  for (let i = 0; i < 20; i++) assert.equal(w.frame(), null);
  assert.ok(w.log.every((c) => c.by === 'whole'));
  assert.ok(plan(w.state, w.now + 33, true), 'it would examine a cell if it had one');
});

test('settle reports the far hand on the whole frame\'s turn only while the cell still has it', () => {
  const far = pose(2, { span: 0.06, wrist: [0.3, 0.4] });
  const local = far.map((p) => ({ x: p.x / 0.6, y: p.y / 0.6 }));
  let s = { ...startViews(0), cropTurn: true };
  const t = searchAfterMs + 100;
  assert.equal(plan(s, t, true), cells[0]);
  let out = settle(s, cells[0], local, t);
  close(out.hand[0].x, far[0].x, 'wrist x');
  s = out.state;
  assert.equal(plan(s, t + 33, true), null);
  out = settle(s, null, null, t + 33);
  assert.equal(fingers(out.hand), 2, 'the whole frame\'s turn reports the cell\'s hand');
  s = out.state;
  assert.equal(plan(s, t + 66, true), cells[0], 'the same cell');
  out = settle(s, cells[0], null, t + 66);
  assert.equal(out.hand, null);
  out = settle(out.state, null, null, t + 99);
  assert.equal(out.hand, null, 'lost in the cell: nothing on the whole frame\'s turn either');
  assert.equal(plan(out.state, t + 132, true), cells[1], 'the next cell');
});

test('a hand a cell cuts at its edge is not taken from it, but looked for around where it was', () => {
  // Straddling the inner edge of the first cell (x = 0.6).
  const w = world({ cut: true });
  w.idle();
  // Cell 0 next in turn.
  while (w.log.at(-1).by !== 'crop' || w.log.at(-1).cell !== turns.length - 1) w.frame();
  w.hand = pose(2, { span: 0.05, wrist: [0.59, 0.3] });
  assert.ok(w.hand.some((p) => p.x > 0.6) && w.hand.every((p) => p.x > 0.45 && p.y < 0.55));
  const from = w.log.length;
  const reported = [];
  for (let i = 0; i < 12; i++) reported.push(w.frame());
  const crops = w.log.slice(from).filter((c) => c.by === 'crop');
  assert.deepEqual(crops.slice(0, 3).map((c) => [c.cell, c.found]), [[0, true], [-1, false], [-1, true]],
    'cut in cell 0, then around the hand: missed once where the cell had it, then found afresh');
  // Frames: the whole frame, cell 0 (cut), the whole frame, around (missed), the whole frame, around…
  assert.deepEqual(reported.slice(0, 5), [null, null, null, null, null], 'the cut hand is not reported');
  assert.ok(reported.slice(5).every((h) => h && fingers(h) === 2), 'from then on, the hand as seen around it');
  const around = w.views.slice(from).filter((v) => v && !turns.includes(v));
  assert.ok(around.length >= 5);
  for (const v of around) {
    assert.ok(v.x >= 0 && v.y >= 0 && v.x + v.w <= 1 && v.y + v.h <= 1, 'inside the frame');
    assert.ok(insideCell(w.hand, v), 'holding the whole hand');
  }
});

test('a hand too large for a cell, cut by every one, is left to the whole frame', () => {
  const w = world({ cut: true, wholeMin: 1 });
  w.idle();
  w.hand = pose(2, { span: 0.35, wrist: [0.5, 0.95] });
  for (let i = 0; i < 4 * turns.length; i++) assert.equal(w.frame(), null);
  const crops = w.log.filter((c) => c.by === 'crop');
  assert.ok(crops.every((c) => c.cell >= 0), 'no part of the frame around it holds it');
  assert.deepEqual([...new Set(crops.map((c) => c.cell))].sort((a, b) => a - b), turns.map((_, i) => i), 'the cells go on in turn');
});

test('on any camera size, from the preview or a camera frame, the cell is cut in whole pixels and its hand mapped back to where it is', () => {
  const sizes = [[640, 480], [1280, 720], [321, 241], [1920, 1080], [799, 601]];
  for (const [kind, width, height] of ['video', 'frame'].flatMap((k) => sizes.map((s) => [k, ...s]))) {
    const w = world({ width, height, kind });
    w.idle();
    w.hand = pose(1, { span: 0.045, wrist: [0.7, 0.75] });
    let hand = null;
    for (let i = 0; i < 2 * turns.length && !hand; i++) hand = w.frame();
    assert.ok(hand, `${kind} ${width} × ${height}: found`);
    hand.forEach((p, i) => {
      close(p.x, w.hand[i].x, `${kind} ${width} × ${height}: x of landmark ${i}`);
      close(p.y, w.hand[i].y, `${kind} ${width} × ${height}: y of landmark ${i}`);
    });
  }
});

test('a hand too small for the counter on the whole frame does not stop the cells, and yields to the cell\'s view of it', () => {
  // The counter's own limit, so the two cannot drift apart.
  assert.equal(fingers(pose(2, { span: countable, wrist: [0.5, 0.5] })), 2);
  assert.equal(fingers(pose(2, { span: countable * 0.999, wrist: [0.5, 0.5] })), 0);
  const w = world({ wholeMin: 0.01 });
  w.idle();
  // The whole frame sees the far hand too small (a poor fit); a cell sees it right.
  const far = pose(1, { span: 0.045, wrist: [0.3, 0.4] });
  const small = pose(1, { span: 0.02, wrist: [0.3, 0.4] });
  const whole = w.detectors.whole.detectForVideo;
  w.detectors.whole.detectForVideo = (source, now) => {
    const out = whole(source, now);
    return out.landmarks.length ? { landmarks: [small] } : out;
  };
  w.hand = far;
  let at = -1;
  for (let i = 0; i < 2 * turns.length + 1 && at < 0; i++) {
    const hand = w.frame();
    if (hand && fingers(hand) === 1) at = i;
  }
  assert.ok(at >= 0, 'the cells still look, and find it');
  for (let i = 0; i < 20; i++) assert.equal(fingers(w.frame()), 1, `frame ${i}: the cell's view, on either turn`);
  // Without a cell's view, the whole frame's small hand is what the frame shows.
  w.hand = small;
  for (let i = 0; i < 2 * turns.length + 2; i++) w.frame();
  const out = w.frame();
  assert.ok(out && Math.abs(out[0].x - 0.3) < 1e-9, 'reported as found');
});

test('once the whole frame shows a hand, what a cell saw before is never reported again', () => {
  const far = pose(2, { span: 0.06, wrist: [0.3, 0.4] });
  const local = far.map((p) => ({ x: p.x / 0.6, y: p.y / 0.6 }));
  const near = pose(1, { span: 0.2, wrist: [0.5, 0.8] });
  const t = searchAfterMs + 100;
  let out = settle({ ...startViews(0), cropTurn: true }, cells[0], local, t);
  assert.equal(fingers(out.hand), 2);
  out = settle(out.state, null, near, t + 33);
  assert.equal(fingers(out.hand), 1, 'the whole frame\'s own hand');
  // The near hand lowered: the whole frame shows none, and neither does the scan.
  for (let i = 2; i < 40; i++) {
    const now = t + 33 * i;
    const view = plan(out.state, now, true);
    out = settle(out.state, view, null, now);
    assert.equal(out.hand, null, `frame ${i}`);
  }
});

test('a dark frame: the whole-frame detector sees the stretched frame, a cell is drawn from the camera\'s with its own filter', () => {
  const source = { videoWidth: 640, videoHeight: 480 };
  const stretchedFrame = { width: 640, height: 480 };
  const seen = [];
  const filters = [];
  const cellCanvas = {
    width: 0,
    height: 0,
    getContext: () => ({
      filter: 'none',
      drawImage(from, ...at) {
        filters.push({ from, filter: this.filter, at });
      },
    }),
  };
  const detector = (by) => ({
    detectForVideo(image) {
      seen.push({ by, image });
      return { landmarks: [] };
    },
  });
  const detectors = { whole: detector('whole'), crop: detector('crop') };
  const asked = [];
  const lit = {
    image: () => stretchedFrame,
    cellFilter: (...rect) => {
      asked.push(rect);
      return `filter of ${rect.join(',')}`;
    },
  };
  let state = startViews(0);
  let now = searchAfterMs + 33;
  for (let i = 0; i < 4; i++) {
    state = examine(detectors, source, cellCanvas, state, (now += 33), { lit: i < 2 ? lit : null }).state;
  }
  assert.deepEqual(seen.map((s) => s.by), ['whole', 'crop', 'whole', 'crop']);
  assert.equal(seen[0].image, stretchedFrame, 'dark: the stretched frame');
  assert.equal(seen[2].image, source, 'well lit: the camera\'s frame');
  assert.deepEqual(asked, [[0, 0, 384, 288]], 'the cell measured where it is cut');
  assert.deepEqual(filters.map((f) => [f.from, f.filter]), [[source, 'filter of 0,0,384,288'], [source, 'none']]);
});

test('the large cells take their turns first, then the fine ones; a hand only a fine cell magnifies enough is found and held', () => {
  assert.deepEqual(turns, [...cells, ...fineCells]);
  assert.ok(fineCells.length > cells.length && fineCells.every((c) => c.w < cells[0].w && c.h < cells[0].h));
  // Together the fine cells cover the frame.
  for (let x = 0; x <= 1; x += 0.05) {
    for (let y = 0; y <= 1; y += 0.05) assert.ok(fineCells.some((c) => x >= c.x - 1e-9 && x <= c.x + c.w + 1e-9 && y >= c.y - 1e-9 && y <= c.y + c.h + 1e-9));
  }
  const w = world();
  w.idle();
  const order = [];
  while (order.length < turns.length + 1) {
    w.frame();
    const v = w.views.at(-1);
    if (v) order.push(turns.indexOf(v));
  }
  // From wherever idle left it, round and round in order.
  order.forEach((i, k) => k > 0 && assert.equal(i, (order[k - 1] + 1) % turns.length));
  // A far hand that is too small in every large cell (its span there under
  // cropMin) and large enough in a fine one.
  for (const wrist of [[0.15, 0.3], [0.5, 0.5], [0.85, 0.8], [0.5, 0.15]]) {
    const f = world({ cropMin: 0.08 });
    f.idle();
    f.hand = pose(2, { span: 0.04, wrist });
    let at = -1;
    for (let i = 0; i < 2 * turns.length + 2 && at < 0; i++) if (f.frame()) at = i;
    assert.ok(at >= 0, `${wrist}: found`);
    for (let i = 0; i < 30; i++) assert.equal(fingers(f.frame()), 2, `${wrist}: frame ${i} after`);
    const found = f.log.filter((c) => c.by === 'crop' && c.found);
    assert.ok(found.length && found.every((c) => c.cell >= cells.length || c.cell === -1), `${wrist}: by a fine cell (or around it)`);
  }
});

test('cells placed where the picture changed: the smallest that holds it, else the largest spread over it, the top ones first', () => {
  const cases = [
    // change, the sizes of the cells placed, the change wholly covered by each
    [{ x: 0.45, y: 0.4, w: 0.1, h: 0.12 }, placedSizes, true],
    [{ x: 0.3, y: 0.3, w: placedSizes[0], h: placedSizes[0] }, placedSizes, true],
    [{ x: 0.3, y: 0.3, w: placedSizes[0] + 0.02, h: 0.1 }, placedSizes.slice(1), true],
    [{ x: 0.95, y: 0.0, w: 0.05, h: 0.05 }, placedSizes, true], // at a corner: kept inside the frame
    [{ x: 0.1, y: 0.2, w: 0.5, h: 0.2 }, [spreadSize, spreadSize], true],
    [{ x: 0.1, y: 0.2, w: 0.5, h: 0.5 }, new Array(4).fill(spreadSize), true],
    [{ x: 0.0, y: 0.0, w: 1.0, h: 0.25 }, new Array(placedMost.cols).fill(spreadSize), false], // wider than the most: around the middle
    [{ x: 0.2, y: 0.05, w: 0.2, h: 0.9 }, new Array(placedMost.rows).fill(spreadSize), false], // taller: the top
  ];
  assert.ok(placedSizes.every((size, i) => i === 0 || size > placedSizes[i - 1]), 'smallest first');
  for (const [change, sizes, holds] of cases) {
    const placed = placeCells(change);
    const what = JSON.stringify(change);
    assert.deepEqual(placed.map((c) => [c.w, c.h]), sizes.map((size) => [size, size]), `${what}: ${JSON.stringify(placed)}`);
    for (const c of placed) {
      assert.ok(c.x >= 0 && c.y >= 0 && c.x + c.w <= 1 + 1e-9 && c.y + c.h <= 1 + 1e-9, `${what}: ${JSON.stringify(c)} inside the frame`);
    }
    const inCell = (c, x, y) => x >= c.x - 1e-9 && x <= c.x + c.w + 1e-9 && y >= c.y - 1e-9 && y <= c.y + c.h + 1e-9;
    const spread = placed.length > 1 && placed.every((c) => c.w === spreadSize) && sizes.every((s) => s === spreadSize);
    const points = [];
    for (let fx = 0; fx <= 1.001; fx += 0.1) for (let fy = 0; fy <= 1.001; fy += 0.1) points.push([Math.min(1, change.x + fx * change.w), Math.min(1, change.y + fy * change.h)]);
    if (holds && !spread) {
      for (const c of placed) assert.ok(points.every(([x, y]) => inCell(c, x, y)), `${what}: the cell of ${c.w} holds it`);
    } else if (holds) {
      assert.ok(points.every(([x, y]) => placed.some((c) => inCell(c, x, y))), `${what}: the cells together hold it`);
    } else {
      assert.ok(placed.some((c) => inCell(c, change.x + change.w / 2, change.y + change.h / 2)), `${what}: its middle in a cell`);
    }
    if (spread) assert.ok(placed.every((c, i) => i === 0 || c.y >= placed[i - 1].y), `${what}: from the top`);
  }
  const tall = placeCells({ x: 0.2, y: 0.05, w: 0.2, h: 0.9 });
  assert.ok(Math.abs(tall[0].y - 0.05) < 1e-9, 'a tall change: its top row first');
});

test('a far hand where the picture changed is looked for there before the next cell in turn, and held; a hand followed is not left for a change', () => {
  // Small: only a cell of the placed sizes magnifies it enough, none of the grid's.
  const span = 0.04;
  const world0 = () => world({ cropMin: span / 0.32 });
  const hand = pose(2, { span, wrist: [0.52, 0.55] });
  const change = { x: 0.47, y: 0.45, w: 0.1, h: 0.12 };

  const unseen = world0();
  unseen.idle();
  unseen.hand = hand;
  for (let i = 0; i < 3 * turns.length; i++) assert.equal(unseen.frame(), null, 'no cell of the grid finds it');

  const w = world0();
  w.idle();
  w.hand = hand;
  const due = w.state.next;
  w.state = noteChange(w.state, change, w.now + 33);
  let at = -1;
  for (let i = 0; i < 4 && at < 0; i++) if (w.frame()) at = i;
  assert.ok(at >= 0 && at <= 1, `found on the first cell turn after the change (frame ${at})`);
  for (let i = 0; i < 40; i++) assert.equal(fingers(w.frame()), 2, `held, frame ${i}`);
  assert.equal(w.state.next, due, 'the grid goes on from the cell that was due');
  // While the hand is followed, a change elsewhere moves nothing.
  const followed = w.state;
  assert.equal(noteChange(followed, { x: 0.05, y: 0.05, w: 0.1, h: 0.1 }, w.now + placeEveryMs * 2), followed);

  // The hand gone: the placed cell gives way to the grid, and a new change
  // places cells only after a while.
  const g = world0();
  g.idle();
  const first = noteChange(g.state, change, g.now);
  assert.equal(first.placed.length, placedSizes.length);
  assert.equal(noteChange(first, { x: 0.1, y: 0.1, w: 0.05, h: 0.05 }, g.now + placeEveryMs / 2), first, 'too soon for another');
  assert.notEqual(noteChange(first, { x: 0.1, y: 0.1, w: 0.05, h: 0.05 }, g.now + placeEveryMs), first);
  g.state = first;
  const views = [];
  for (let i = 0; i < 6; i++) {
    g.frame();
    views.push(g.views.at(-1));
  }
  for (let i = 0; i < 2 * placedSizes.length; i++) {
    g.frame();
    views.push(g.views.at(-1));
  }
  const cropViews = views.filter(Boolean);
  const n = first.placed.length;
  assert.deepEqual(cropViews.slice(0, n), first.placed, 'the placed cells first');
  assert.deepEqual(cropViews.slice(n), turns.slice(first.next, first.next + cropViews.length - n), 'then the cells in turn');
  // A near hand on the whole frame ends the search: nothing placed is left over.
  g.hand = pose(1, { span: 0.2 });
  g.state = noteChange(g.state, change, g.now + placeEveryMs * 4);
  for (let i = 0; i < 3; i++) g.frame();
  assert.deepEqual(g.state.placed, []);
});

test('the hint detector: which detector examines a view', () => {
  const cell = turns[3];
  const placedCell = { x: 0.4, y: 0.4, w: 0.3, h: 0.3 };
  const elsewhere = { x: 0.1, y: 0.1, w: 0.3, h: 0.3 };
  const base = startViews(0);
  const cases = [
    // state, view, hinting (dark, a hint detector there), changed, expected
    ['the whole frame', base, null, true, false, 'whole'],
    ['the whole frame just after a change', base, null, true, true, 'whole'],
    ['a cell in turn on a dark frame', base, cell, true, false, 'crop'],
    ['a cell in turn on a dark frame just after a change', base, cell, true, true, 'hint'],
    ['a cell in turn on a lit frame just after a change', base, cell, false, true, 'crop'],
    ['a cell in turn just after a change, the hint detector holding a hand elsewhere', { ...base, hintSaw: elsewhere }, cell, true, true, 'crop'],
    ['a hand the crop detector follows, just after a change', { ...base, follow: cell, followBy: 'crop' }, cell, true, true, 'crop'],
    ['a placed cell on a lit frame', { ...base, placed: [placedCell] }, placedCell, false, false, 'crop'],
    ['a placed cell on a dark frame', { ...base, placed: [placedCell] }, placedCell, true, false, 'hint'],
    ['a placed cell, the hint detector holding a hand elsewhere', { ...base, placed: [placedCell], hintSaw: elsewhere }, placedCell, true, false, 'crop'],
    ['a placed cell, the hint detector holding a hand there', { ...base, placed: [placedCell], hintSaw: { ...placedCell } }, placedCell, true, false, 'hint'],
    ['a hand the hint detector follows, the frame now lit', { ...base, follow: placedCell, followBy: 'hint' }, placedCell, false, false, 'hint'],
    ['a hand the crop detector follows in a placed cell', { ...base, follow: placedCell, followBy: 'crop', placed: [placedCell] }, placedCell, true, false, 'crop'],
  ];
  for (const [what, state, view, hinting, changed, by] of cases) assert.equal(detectorFor(state, view, hinting, changed), by, what);
});

test('on a dark frame the hint detector examines only where a hand is hinted, and follows the hand it found there', () => {
  // Small: only the hint detector takes it, and only in a placed cell's magnification.
  const span = 0.04;
  const options = { cropMin: span / 0.2, hintMin: span / 0.32 };
  const hand = pose(2, { span, wrist: [0.52, 0.55] });
  const change = { x: 0.47, y: 0.45, w: 0.1, h: 0.12 };
  const hints = (w) => w.log.filter((c) => c.by === 'hint');

  // An empty dark room, the picture unchanged: the hint detector is never called.
  const empty = world(options);
  empty.dark = true;
  empty.idle();
  for (let i = 0; i < 4 * turns.length; i++) assert.equal(empty.frame(), null);
  assert.equal(hints(empty).length, 0, 'no hint call on the searching turns');

  // Lit, the same change: placed cells go to the crop detector, which misses the hand.
  const lit = world(options);
  lit.idle();
  lit.hand = hand;
  lit.state = noteChange(lit.state, change, lit.now + 33);
  for (let i = 0; i < 3 * turns.length; i++) assert.equal(lit.frame(), null, 'lit: not found');
  assert.equal(hints(lit).length, 0);

  // Dark, just after a change too large to place cells on: the cells in
  // turn go to the hint detector while it lasts, and one finds the hand.
  const cut = world({ cropMin: span / 0.35, hintMin: span / 0.45 });
  cut.dark = true;
  cut.idle();
  cut.hand = hand;
  for (let i = 0; i < 3 * turns.length; i++) assert.equal(cut.frame(), null, 'the grid alone: not found');
  cut.changed = true;
  let got = -1;
  for (let i = 0; i < 2 * turns.length + 2 && got < 0; i++) if (cut.frame()) got = i;
  assert.ok(got >= 0, 'found in a cell in turn by the hint detector');
  cut.changed = false;
  for (let i = 0; i < 20; i++) assert.equal(fingers(cut.frame()), 2, `held after the change, frame ${i}`);
  assert.equal(cut.log.at(-1).by === 'whole' ? cut.log.at(-2).by : cut.log.at(-1).by, 'hint');

  // Dark: the placed cells go to the hint detector, which finds the hand and holds it.
  const w = world(options);
  w.dark = true;
  w.idle();
  w.hand = hand;
  w.state = noteChange(w.state, change, w.now + 33);
  const placed = w.state.placed;
  const raised = w.log.length;
  let at = -1;
  for (let i = 0; i < 4 && at < 0; i++) if (w.frame()) at = i;
  assert.ok(at >= 0 && at <= 1, `found on the first cell turn after the change (frame ${at})`);
  for (let i = 0; i < 40; i++) assert.equal(fingers(w.frame()), 2, `held, frame ${i}`);
  const cellCalls = w.log.slice(raised).filter((c) => c.by !== 'whole');
  assert.ok(cellCalls.length > 20 && cellCalls.every((c) => c.by === 'hint'), 'the hand found by the hint detector stays with it');
  assert.ok(hints(w).every((c) => placed.some((r) => Math.abs(r.x - c.rect.x) < 0.01 && Math.abs(r.y - c.rect.y) < 0.01)), 'only placed cells');
  // The hand lowered: back to the grid, with the crop detector.
  w.hand = null;
  const before = w.log.length;
  for (let i = 0; i < 3 * turns.length; i++) w.frame();
  const after = w.log.slice(before).filter((c) => c.by !== 'whole');
  assert.ok(after.filter((c) => c.by === 'hint').length <= placed.length, 'the hint detector lets the lost hand go, after the placed cells left');
  assert.deepEqual(new Set(after.filter((c) => c.by === 'crop').map((c) => c.cell)).size, turns.length, 'the grid in turn');
  // Never shown another part after a call that found a hand.
  const all = hints(w);
  all.forEach((c, i) => {
    if (i > 0 && all[i - 1].found && JSON.stringify(c.rect) !== JSON.stringify(all[i - 1].rect)) assert.fail(`hint call ${i} moved from a cell with a hand in it`);
  });
});

test('on a dark frame a whole-frame hand too small to count, or a hand the crop detector lost, is looked for by the hint detector there', () => {
  const span = 0.04;
  // The whole frame sees the far hand too small; the crop detector finds it
  // in a grid cell, the hint one also in a cell of the placed size.
  const small = pose(1, { span: 0.02, wrist: [0.3, 0.4] });
  const far = pose(1, { span, wrist: [0.3, 0.4] });
  const farWorld = () => {
    const o = world({ wholeMin: 0.01, cropMin: span / 0.2, hintMin: span / 0.32 });
    const whole = o.detectors.whole.detectForVideo;
    o.detectors.whole.detectForVideo = (source, now) => {
      const out = whole(source, now);
      return out.landmarks.length ? { landmarks: [small] } : out;
    };
    return o;
  };
  const w = farWorld();
  w.dark = true;
  w.idle();
  w.hand = far;
  const raised = w.log.length;
  for (let i = 0; i < 4; i++) w.frame();
  const seen = raised + w.log.slice(raised).findIndex((c) => c.by === 'whole');
  const first = w.log.slice(seen).find((c) => c.by !== 'whole');
  assert.equal(first.by, 'hint', 'the first cell after the small whole-frame hand is the hint detector\'s');
  assert.ok(first.found, 'and it finds the hand around the small one');
  for (let i = 0; i < 20; i++) assert.equal(fingers(w.frame()), 1, `frame ${i}: the hint detector's view of it`);
  // Lit, the same: no hint.
  const l = farWorld();
  l.idle();
  l.hand = far;
  for (let i = 0; i < 3 * turns.length; i++) l.frame();
  assert.ok(l.log.every((c) => c.by !== 'hint'));

  // A hand the crop detector followed and lost: the hint detector looks there once.
  const c = world({ cropMin: 0.05, hintMin: 0.01 });
  c.dark = true;
  c.idle();
  c.hand = pose(2, { span: 0.04, wrist: [0.5, 0.5] });
  for (let i = 0; i < 2 * turns.length + 4; i++) c.frame();
  const followed = c.log.filter((e) => e.by === 'crop' && e.found).at(-1);
  assert.ok(followed, 'the crop detector follows the hand');
  // The hand now shows only to the hint detector (fainter): crop loses it.
  c.detectors.crop = { ...c.detectors.crop };
  const cropCall = c.detectors.crop.detectForVideo;
  c.detectors.crop.detectForVideo = (source, now) => {
    const out = cropCall(source, now);
    return { ...out, landmarks: [] };
  };
  const from = c.log.length;
  for (let i = 0; i < 12; i++) c.frame();
  const next = c.log.slice(from).filter((e) => e.by !== 'whole');
  const firstHint = next.findIndex((e) => e.by === 'hint');
  assert.ok(firstHint > 0, 'after the crop detector lost it');
  assert.deepEqual(next[firstHint].rect, followed.rect, 'in the cell it was lost in');
  assert.ok(next[firstHint].found);
});

test('on a dark frame the whole frame takes over a hand the cells follow only when it shows it on two turns running', () => {
  // A hand at 24 px the hint detector follows in a cell, counted 1; the
  // whole frame's fits of it are large enough to end the search, its first
  // one (fresh, in the grain) counting 0.
  const near = 0.045;
  const cell = cells[0];
  const held = pose(1, { span: 0.06, wrist: [0.3, 0.4] });
  const local = held.map((p) => ({ x: (p.x - cell.x) / cell.w, y: (p.y - cell.y) / cell.h }));
  const misfit = pose(0, { span: 0.06, wrist: [0.3, 0.4] });
  const t = searchAfterMs + 100;
  // found on each whole-frame turn: 'misfit', 'right' or null; expected:
  // the count reported on each, and whether the search ended at the last.
  const cases = [
    ['dark: the first fit waits, the second running ends the search', true, ['misfit', 'right'], [1, 1], true],
    ['dark: two fits running, both wrong: the second is taken', true, ['misfit', 'misfit'], [1, 0], true],
    ['dark: a fit, a miss, a fit: never two running', true, ['misfit', null, 'misfit'], [1, 1, 1], false],
    ['dark: a fit after a miss waits again, the next ends it', true, ['misfit', null, 'misfit', 'right'], [1, 1, 1, 1], true],
    ['lit: the first fit ends the search at once', false, ['misfit'], [0], true],
  ];
  for (const [what, hinting, fits, counts, ended] of cases) {
    let s = { ...startViews(0), cropTurn: true, placedAt: t };
    let now = t;
    assert.equal(plan(s, now, true), cell, what);
    s = settle(s, cell, local, now, cell, near, 'hint', hinting).state;
    fits.forEach((fit, i) => {
      now += 33;
      assert.equal(plan(s, now, true), null, `${what}: the whole frame's turn ${i}`);
      const found = { misfit, right: held, [null]: null }[fit];
      const out = settle(s, null, found, now, null, near, 'whole', hinting);
      assert.equal(fingers(out.hand), counts[i], `${what}: the count on whole-frame turn ${i}`);
      s = out.state;
      if (i === fits.length - 1) return;
      now += 33;
      assert.equal(plan(s, now, true), cell, `${what}: the cell follows the hand after whole-frame turn ${i}`);
      s = settle(s, cell, local, now, cell, near, 'hint', hinting).state;
    });
    const searching = plan(s, now + 33, true) !== null || s.farHand !== null;
    assert.equal(!searching, ended, `${what}: the search ended`);
  }
});
