// How often the scan examines a frame: a still room at the reduced rate, the
// frame a change or a hand appears on and every frame while a hand is seen
// at the full one. First the rule alone (rate.mjs), then the page's own
// frame step (step.mjs) on probe-sized pictures, its detectors counted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  changeKeepMs, due, examined, fistMs, keepMs, quietMs, roomForgetMs, startRate,
} from '../../assets/rate.mjs';
import { fingers } from '../../assets/pose.mjs';
import { frameStep, startStep } from '../../assets/step.mjs';

const frameMs = 1000 / 30;

// Runs the rule over frames: frames[i] is { change, hand } (change as due()
// takes it), the frame at i × frameMs. Returns whether each was examined.
function rule(frames, state = startRate(0)) {
  let s = state;
  return frames.map(({ change = null, hand = null, peak = 0 }, i) => {
    const now = i * frameMs;
    const out = due(s, change, now, peak);
    s = out.examine ? examined(out.state, hand, now) : out.state;
    return out.examine;
  });
}

const still = (n) => Array.from({ length: n }, () => ({}));
const quietEvery = Math.ceil(quietMs / frameMs);
const mouth = { x: 0.45, y: 0.3, w: 0.06, h: 0.04 };
const raised = { x: 0.75, y: 0.2, w: 0.1, h: 0.15 };
// An upright hand at the right of the frame, fingers up as asked (index,
// middle, ring, little), landmarks in frame units: two fingers a pose, none
// a fist (pose.mjs).
const handWith = (up) => {
  const points = Array.from({ length: 21 }, () => ({ x: 0.8, y: 0.45, z: 0 }));
  points[0] = { x: 0.8, y: 0.5, z: 0 };
  [1, 2, 3, 4].forEach((k) => { points[k] = { x: 0.76 - 0.005 * k, y: 0.47 - 0.01 * k, z: 0 }; });
  [5, 9, 13, 17].forEach((base, f) => {
    const x = 0.77 + 0.02 * f;
    points[base] = { x, y: 0.4, z: 0 };
    points[base + 1] = { x, y: 0.35, z: 0 };
    points[base + 2] = { x, y: up[f] ? 0.31 : 0.37, z: 0 };
    points[base + 3] = { x, y: up[f] ? 0.28 : 0.38, z: 0 };
  });
  return points;
};
const hand = handWith([true, true, false, false]);
const fist = handWith([false, false, false, false]);

test('a still room: every frame at first, then one frame in each quietMs', () => {
  const seen = rule(still(600));
  const full = Math.ceil(keepMs / frameMs);
  assert.ok(seen.slice(0, full).every(Boolean), 'the first moments as today');
  const after = seen.slice(full + quietEvery);
  const gaps = [];
  let last = null;
  after.forEach((e, i) => {
    if (!e) return;
    if (last !== null) gaps.push(i - last);
    last = i;
  });
  assert.ok(gaps.length > 10, `${gaps.length} frames examined`);
  assert.deepEqual([...new Set(gaps)], [quietEvery], `one frame in ${quietEvery}`);
});

test('a change or a hand brings every frame back on the frame it appears', () => {
  const quiet = still(120);
  const cases = [
    // what appears, how many frames of it, frames after it that must be examined
    ['a change where nothing moved', [{ change: raised }], Math.floor(changeKeepMs / frameMs)],
    ['the whole picture moving', [{ change: 'everywhere' }], Math.floor(changeKeepMs / frameMs)],
    ['a hand, found without a change', [{ hand }], Math.floor(keepMs / frameMs)],
  ];
  for (const [what, appears, keep] of cases) {
    for (const offset of [1, 2, 3, 4, 5]) {
      const frames = [...quiet, ...still(offset), ...appears, ...still(keep + 30)];
      const at = quiet.length + offset;
      // A hand found without a change is found on a frame examined anyway.
      if (what.startsWith('a hand') && !rule(frames)[at]) continue;
      const seen = rule(frames);
      assert.ok(seen[at], `${what} at +${offset}: examined`);
      assert.ok(seen.slice(at, at + keep).every(Boolean), `${what} at +${offset}: every frame of the ${keep} after`);
      assert.ok(!seen.slice(at + keep + 25).every(Boolean), `${what} at +${offset}: the reduced rate again`);
    }
  }
});

test('every frame while a hand is seen, and for keepMs after it went', () => {
  const held = Array.from({ length: 200 }, () => ({ hand }));
  const after = Math.floor(keepMs / frameMs);
  const seen = rule([...still(120), { change: raised, hand }, ...held, ...still(after + 40)]);
  assert.ok(seen.slice(120, 121 + held.length + after).every(Boolean));
  assert.ok(seen.slice(-30).some((e) => !e), 'then the reduced rate');
});

test('a hand that is no pose, found once while quiet, keeps the reduced rate; a pose, or one seen again, does not', () => {
  const three = handWith([true, true, true, false]);
  const open = handWith([true, true, true, true]);
  assert.deepEqual([hand, fist, three, open].map(fingers), [2, 0, 3, 5], 'the pictures counted as meant');
  const quiet = still(120);
  // The first frame examined after the quiet ones, at the reduced rate.
  const at = rule([...quiet, ...still(quietEvery)]).lastIndexOf(true);
  const lead = [...quiet, ...still(at - quiet.length)];
  const after = (h) => rule([...lead, { hand: h }, ...still(quietEvery + 5)]);
  const full = Math.floor(keepMs / frameMs);
  for (const [what, h] of [['a fist', fist], ['three fingers', three]]) {
    const seen = after(h).slice(at + 1, at + 1 + quietEvery).filter(Boolean).length;
    assert.ok(seen <= Math.ceil(fistMs / frameMs) + 1, `after ${what} for a frame, ${seen} of ${quietEvery} frames examined`);
    // Seen on every frame: every frame, as any hand.
    const held = rule([...lead, ...Array.from({ length: 60 }, () => ({ hand: h }))]);
    assert.ok(held.slice(at).every(Boolean), `${what} seen on every frame keeps every frame`);
  }
  for (const [what, h] of [['two fingers', hand], ['an open hand', open]]) {
    assert.ok(after(h).slice(at, at + full).every(Boolean), `after ${what} for a frame, every frame for keepMs`);
  }
  // A fist that opens into a pose: every frame from the pose on.
  const seen = rule([...lead, { hand: fist }, ...still(quietEvery - 1), ...Array.from({ length: 40 }, () => ({ hand }))]);
  const from = at + quietEvery;
  const posed = seen.indexOf(true, from);
  assert.ok(posed >= from && posed < from + quietEvery && seen.slice(posed).every(Boolean), `the pose found ${posed - from} frames after it came, then every frame`);
  // A fist found on the frames a change brought back: every frame for keepMs
  // from it, as for any hand.
  const late = Math.floor(changeKeepMs / frameMs) - 3;
  const raisedFist = rule([...quiet, { change: raised }, ...still(late - 1), { hand: fist }, ...still(full + 30)]);
  assert.ok(raisedFist.slice(quiet.length, quiet.length + late + full).every(Boolean), 'a fist where the picture changed keeps every frame');
});

test('a person talking is the room moving; a change elsewhere is not', () => {
  // The mouth moves on every other frame for 10 s.
  const talking = (n) => Array.from({ length: n }, (_, i) => (i % 2 ? { change: mouth } : {}));
  const talk = [...still(120), ...talking(300)];
  const seen = rule(talk);
  const examinedLate = seen.slice(-150).filter(Boolean).length;
  assert.ok(examinedLate <= Math.ceil(150 / quietEvery) + 1, `${examinedLate} of the last 150 frames of talking examined`);
  // A hand raised beside the talking face.
  for (const offset of [0, 1, 2, 3]) {
    const frames = [...talk, ...talking(offset), { change: raised }, ...still(5)];
    assert.ok(rule(frames)[talk.length + offset], `a hand raised at +${offset}: examined`);
  }
  // A hand lowered, the room moving there since, and the hand raised again
  // where it was.
  const lowered = [...still(120), { change: raised, hand }, ...Array.from({ length: 30 }, () => ({ hand })),
    { change: raised }, ...talking(60).map((f) => (f.change ? { change: raised } : f))];
  for (const offset of [0, 1, 2, 3]) {
    const frames = [...lowered, ...talking(offset).map((f) => (f.change ? { change: raised } : f)), { change: raised }];
    assert.ok(rule(frames).at(-1), `a hand raised where it was lowered, at +${offset}: examined`);
  }
  // A change where the person talked a while ago counts again.
  const later = [...talk, ...still(Math.ceil(roomForgetMs / frameMs) + 1)];
  for (const offset of [0, 1, 2, 3]) {
    const frames = [...later, ...still(offset), { change: mouth }];
    assert.ok(rule(frames).at(-1), `a change where the room moved ${roomForgetMs} ms ago, at +${offset}: examined`);
  }
});

test('a hand raised inside a moving part: counted as a change when stronger than any the person made', () => {
  // An arm swaying over the right of the frame for 10 s, its changes of
  // strength 1.5 to 2.5 (motion.mjs's peak) on every other frame.
  const arm = { x: 0.65, y: 0.15, w: 0.3, h: 0.4 };
  const sway = (n) => Array.from({ length: n }, (_, i) => (i % 2 ? { change: arm, peak: 1.5 + (i % 5) / 4 } : {}));
  const moving = [...still(120), ...sway(300)];
  const examinedLate = rule(moving).slice(-150).filter(Boolean).length;
  assert.ok(examinedLate <= Math.ceil(150 / quietEvery) + 1, `${examinedLate} of the last 150 frames of the sway examined`);
  const cases = [
    // the raised hand's change, inside the arm's box; examined on its frame
    ['stronger than the sway', { change: raised, peak: 4 }, true],
    ['as strong as the sway', { change: raised, peak: 2.5 }, false],
  ];
  for (const [what, frame, expected] of cases) {
    let asked = 0;
    for (const offset of [1, 2, 3, 4]) {
      const frames = [...moving, ...still(offset), frame];
      // A frame examined for the quiet period alone tells nothing.
      const quietAnyway = rule([...moving, ...still(offset), {}]).at(-1);
      if (quietAnyway) continue;
      assert.equal(rule(frames).at(-1), expected, `${what}, at +${offset}`);
      asked += 1;
    }
    assert.ok(asked > 0, `${what}: some offset off the quiet slot`);
  }
});

// The frame step on pictures the probe reads: a textured room, lit, its
// grain new on every frame, and a hand of bright skin and dark gaps.
const W = 64;
const H = 48;
function pictures() {
  let s = 11;
  const rand = () => {
    s = (s * 48271) % 2147483647;
    return s / 2147483647;
  };
  const base = Float32Array.from({ length: W * H }, (_, i) => 120 + 50 * Math.sin((i % W) / 3 + Math.floor(i / W) / 7));
  return (withHand) => {
    const luma = base.map((v) => v + 3 * (rand() - 0.5));
    if (withHand) for (let j = 0; j < 6; j++) for (let i = 0; i < 5; i++) luma[(10 + j) * W + 48 + i] = i % 2 ? 60 : 230;
    const rgba = new Uint8ClampedArray(W * H * 4);
    luma.forEach((v, i) => {
      rgba.fill(Math.max(0, Math.min(255, Math.round(v))), 4 * i, 4 * i + 3);
      rgba[4 * i + 3] = 255;
    });
    return {
      width: 640, height: 480, rgba, hand: withHand,
    };
  };
}

// 21 landmarks of an upright hand where the picture shows it.
const landmarks = Array.from({ length: 21 }, (_, k) => ({ x: 0.78 + 0.004 * (k % 5), y: 0.36 - 0.006 * k, z: 0 }));

function scan(frames) {
  const canvases = {
    probe: {
      width: W,
      height: H,
      getContext: () => ({
        drawImage(source) { this.source = source; },
        getImageData() { return { data: this.source.rgba }; },
      }),
    },
    cell: { width: 1, height: 1, getContext: () => ({ drawImage() {} }) },
    lit: {},
    still: {},
  };
  const calls = [];
  let current = null;
  const detectors = {
    whole: {
      detectForVideo(source) {
        calls.push('whole');
        return { landmarks: source.hand ? [landmarks] : [] };
      },
    },
    crop: {
      detectForVideo() {
        calls.push('cell');
        return { landmarks: [] };
      },
    },
  };
  let state = startStep(0);
  return frames.map((image, i) => {
    current = image;
    const before = calls.length;
    const out = frameStep(state, detectors, current, i * frameMs, canvases);
    state = out.state;
    assert.ok(calls.length - before <= 1, 'at most one call a frame');
    assert.equal(out.examined, calls.length > before, 'examined when a detector was called');
    return { call: calls[before] ?? null, hand: Boolean(out.hand) };
  });
}

test('the frame step: a still room at the reduced rate, cells and whole frame alike; a hand raised on its frame', () => {
  const picture = pictures();
  const room = Array.from({ length: 300 }, () => picture(false));
  const handFrames = Array.from({ length: 90 }, () => picture(true));
  const seen = scan([...room, ...handFrames]);
  const late = seen.slice(150, 300);
  const calls = late.filter((f) => f.call);
  assert.ok(calls.length <= Math.ceil(150 / quietEvery) + 1, `${calls.length} calls on 150 frames of a still room`);
  assert.ok(calls.some((f) => f.call === 'whole') && calls.some((f) => f.call === 'cell'), 'whole frame and cells both, in turn');
  assert.ok(seen[300].call, 'the frame the hand came up on is examined');
  const found = seen.findIndex((f, i) => i >= 300 && f.hand);
  assert.ok(found >= 300 && found <= 302, `the hand seen from frame ${found - 300} of it`);
  assert.ok(seen.slice(300).every((f) => f.call), 'every frame while the hand is up');
});
