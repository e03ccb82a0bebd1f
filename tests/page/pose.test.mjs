// The finger counter and the action table, on synthetic hands at the
// thresholds and on landmarks the real detector found in photographs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { actionFor, fingers } from '../../assets/pose.mjs';
import { hand, moved, pose } from '../lib/hands.mjs';

const span = (h) => Math.hypot(h[9].x - h[0].x, h[9].y - h[0].y);
const knuckleWidth = (h) => h[5].x - h[17].x;
const outward = (h) => (h[4].x - h[5].x) * Math.sign(knuckleWidth(h));

test('counts raised long fingers on upright hands, either side towards the camera', () => {
  for (const mirror of [false, true]) {
    for (const count of [0, 1, 2, 3, 4, 5]) {
      assert.equal(fingers(pose(count, { mirror })), count, `count ${count}, mirror ${mirror}`);
    }
  }
});

test('which fingers are raised does not matter, only how many', () => {
  const cases = [
    [[false, false, false, true], 1],
    [[false, false, true, false], 1],
    [[false, true, false, false], 1],
    [[false, false, true, true], 2],
    [[true, false, false, true], 2],
    [[false, true, true, true], 3],
  ];
  for (const [up, count] of cases) assert.equal(fingers(hand({ up })), count, JSON.stringify(up));
});

test('a thumb spread out makes 5 only with all four fingers up', () => {
  assert.equal(fingers(hand({ up: [true, true, true, false], thumb: 'out' })), 3);
  assert.equal(fingers(hand({ up: [true, true, false, false], thumb: 'out' })), 2);
  assert.equal(fingers(hand({ thumb: 'out' })), 0);
});

test('span of exactly 0.035 is measured; 0.0349 is too small', () => {
  const at = pose(2, { span: 0.035, wrist: [0.5, 0.2] });
  assert.equal(span(at), 0.035);
  assert.equal(fingers(at), 2);
  const open = pose(5, { span: 0.035, wrist: [0.5, 0.2] });
  assert.equal(span(open), 0.035);
  assert.equal(fingers(open), 5);

  const below = pose(2, { span: 0.0349, wrist: [0.5, 0.2] });
  assert.ok(span(below) < 0.035);
  assert.equal(fingers(below), 0);
  assert.equal(fingers(pose(5, { span: 0.0349, wrist: [0.5, 0.2] })), 0);
  const nearly = pose(2, { span: 0.03499, wrist: [0.5, 0.2] });
  assert.ok(span(nearly) > 0.0349 && span(nearly) < 0.035);
  assert.equal(fingers(nearly), 0);
});

test('the middle knuckle level with or below the wrist gives 0', () => {
  const open = pose(5);
  // Off to the side, so the span alone would pass.
  const level = moved(open, { 9: { x: open[0].x + 0.2, y: open[0].y } });
  assert.ok(span(level) > 0.035);
  assert.equal(fingers(level), 0);
  const justAbove = moved(open, { 9: { y: open[0].y - 0.05 } });
  assert.equal(fingers(justAbove), 5, 'the same hand with the knuckle above the wrist counts');
  for (const count of [1, 2, 4, 5]) {
    assert.equal(fingers(pose(count, { angle: 180 })), 0, `pointing down, ${count}`);
    assert.equal(fingers(pose(count, { angle: 180, mirror: true })), 0, `pointing down mirrored, ${count}`);
  }
});

test('a moderately tilted hand still counts', () => {
  assert.equal(fingers(pose(2, { angle: 30 })), 2);
  assert.equal(fingers(pose(2, { angle: -30, mirror: true })), 2);
});

test('a tip must stand above its middle joint by more than 18% of the span', () => {
  const two = pose(2);
  const s = span(two);
  // Index middle joint exactly 18% of the span below its tip: not raised.
  const at = moved(two, { 6: { y: two[8].y + 0.18 * s } });
  assert.equal(at[8].y + 0.18 * s, at[6].y);
  assert.equal(fingers(at), 1);
  const over = moved(two, { 6: { y: two[8].y + 0.18 * s + 1e-9 } });
  assert.equal(fingers(over), 2);
  // The same on the little finger, which is curled in this pose.
  const littleAt = moved(two, { 20: { y: two[18].y - 0.18 * s } });
  assert.equal(fingers(littleAt), 2);
  const littleOver = moved(two, { 20: { y: two[18].y - 0.18 * s - 1e-9 } });
  assert.equal(fingers(littleOver), 3);
});

test('thumb outward at 0.35 of the knuckle width gives 4, beyond it 5, on either side', () => {
  // Dyadic knuckle positions, so outward lands on 0.35 x width exactly.
  for (const mirror of [false, true]) {
    const dir = mirror ? -1 : 1;
    const base = pose(5, { mirror });
    const width = 0.1171875;
    const placed = { 5: { x: 0.5 }, 17: { x: 0.5 - dir * width } };
    const at = moved(base, { ...placed, 4: { x: 0.5 + dir * 0.041015625 } });
    assert.equal(Math.abs(knuckleWidth(at)), width);
    assert.equal(outward(at), 0.35 * width, 'fixture: outward exactly on the threshold');
    assert.equal(fingers(at), 4, `at, mirror ${mirror}`);
    const over = moved(base, { ...placed, 4: { x: 0.5 + dir * (0.041015625 + 1e-9) } });
    assert.ok(outward(over) > 0.35 * width);
    assert.equal(fingers(over), 5, `over, mirror ${mirror}`);
    const inward = moved(base, { ...placed, 4: { x: 0.5 - dir * 0.02 } });
    assert.equal(fingers(inward), 4, `thumb across the palm, mirror ${mirror}`);
  }
});

test('the open hand is judged in the direction of the knuckle width', () => {
  const palm = pose(5);
  const back = pose(5, { mirror: true });
  assert.ok(knuckleWidth(palm) > 0 && knuckleWidth(back) < 0);
  assert.equal(fingers(palm), 5);
  assert.equal(fingers(back), 5);
  // The thumb far out on the little finger's side is not "outward".
  const wrongSide = moved(palm, { 4: { x: palm[17].x - 0.1 } });
  assert.equal(fingers(wrongSide), 4);
  const wrongSideBack = moved(back, { 4: { x: back[17].x + 0.1 } });
  assert.equal(fingers(wrongSideBack), 4);
});

test('an edge-on hand never gives 5', () => {
  const open = pose(5, { wrist: [0.1, 0.85] });
  // Knuckles 0.015 apart exactly, thumb far out: still not an open hand.
  const at = moved(open, { 5: { x: 0.1 }, 17: { x: 0.1 - 0.015 }, 4: { x: 0.4 } });
  assert.equal(knuckleWidth(at), 0.015);
  assert.equal(fingers(at), 4);
  const mirroredAt = moved(open, { 5: { x: 0.085 }, 17: { x: 0.1 }, 4: { x: 0.01 } });
  assert.equal(knuckleWidth(mirroredAt), -0.015);
  assert.equal(fingers(mirroredAt), 4);
  const flat = moved(open, { 5: { x: 0.1 }, 17: { x: 0.1 }, 4: { x: 0.4 } });
  assert.equal(fingers(flat), 4);
  const wider = moved(open, { 5: { x: 0.1 }, 17: { x: 0.1 - 0.0151 }, 4: { x: 0.4 } });
  assert.equal(fingers(wider), 5, 'just past the edge-on limit the open hand is seen');
});

test('actionFor: the whole table', () => {
  const expected = {
    media: ['', '', '', '', '', 'play'],
    slides: ['', 'previous', 'next', '', '', ''],
    volume: ['', 'down', 'up', '', '', ''],
  };
  for (const [mode, row] of Object.entries(expected)) {
    row.forEach((action, count) => assert.equal(actionFor(mode, count), action, `${mode} ${count}`));
  }
  for (const mode of ['', 'Slides', 'MEDIA', 'volume ', 'keys', 'toString', '__proto__', 'constructor', undefined]) {
    for (let count = 0; count <= 5; count++) assert.equal(actionFor(mode, count), '', `${mode} ${count}`);
  }
});

test('fingers and actionFor together: a pose becomes a word only in its mode', () => {
  assert.equal(actionFor('slides', fingers(pose(2))), 'next');
  assert.equal(actionFor('slides', fingers(pose(1, { mirror: true }))), 'previous');
  assert.equal(actionFor('volume', fingers(pose(2))), 'up');
  assert.equal(actionFor('volume', fingers(pose(1))), 'down');
  assert.equal(actionFor('media', fingers(pose(5, { mirror: true }))), 'play');
  assert.equal(actionFor('media', fingers(pose(2))), '');
  assert.equal(actionFor('slides', fingers(pose(5))), '');
  for (const mode of ['slides', 'media', 'volume']) assert.equal(actionFor(mode, fingers(pose(4))), '');
});

// Landmarks the real detector found on the photographs (each set names its
// photo), and the raised long fingers each folder shows: 3 is two fingers
// with the thumb out; 6 to 9 are three fingers with the thumb on the fourth.
const folderCounts = { 0: 0, 1: 1, 2: 2, 3: 2, 4: 4, 5: 5, 6: 3, 7: 3, 8: 3, 9: 3 };
const realHands = JSON.parse(readFileSync(new URL('./fixtures/landmarks.json', import.meta.url), 'utf8'))
  .map(({ photo, folder, landmarks }) => ({ photo, folder: String(folder), hand: landmarks.map(([x, y]) => ({ x, y })) }));

test('real hands from the photographs: the count each folder shows', () => {
  assert.ok(realHands.length >= 10);
  assert.deepEqual([...new Set(realHands.map((r) => r.folder))].sort(), Object.keys(folderCounts).sort(),
    'every folder is represented');
  for (const { photo, folder, hand: h } of realHands) {
    assert.equal(h.length, 21, photo);
    assert.equal(fingers(h), folderCounts[folder], `${photo} (folder ${folder})`);
  }
});

test('real hands: mirrored they count the same, upside down they count 0', () => {
  for (const { photo, hand: h } of realHands) {
    const mirrored = h.map(({ x, y }) => ({ x: 1 - x, y }));
    assert.equal(fingers(mirrored), fingers(h), `${photo} mirrored`);
    const upsideDown = h.map(({ x, y }) => ({ x, y: 1 - y }));
    assert.equal(fingers(upsideDown), 0, `${photo} upside down`);
  }
});

test('real hands: the words they give in each mode', () => {
  const words = {
    slides: { 1: 'previous', 2: 'next' },
    media: { 5: 'play' },
    volume: { 1: 'down', 2: 'up' },
  };
  for (const { photo, folder, hand: h } of realHands) {
    for (const [mode, table] of Object.entries(words)) {
      // Folder 3 shows two long fingers (the thumb does not count).
      const expected = table[folderCounts[folder]] ?? '';
      assert.equal(actionFor(mode, fingers(h)), expected, `${photo} in ${mode}`);
    }
  }
});
