// End to end from the back of a room: the real host, page, library and model,
// and chromium's fake camera playing real scenes (../shared/scenes) shrunk
// whole so the palm is 18 px wide at 640 × 480, about 2 m from a laptop's
// camera, each held 1.5 s between stretches of no hand. At least 9 of the 10
// held action poses must arrive as their key in the slideshow window; the
// scenes with 0, 3 or 4 fingers must send nothing, and nothing else may come.
//
// Then a dimmed room: scenes as shot (arm's length to 1 m), darkened, flat
// and grainy as a webcam gives them with the lights lowered for a
// projector; at least 5 of 6 held poses must arrive as their key.
//
// REVAZOV_EXE=<build>/revazov REVAZOV_KEYLOG=<build>/tests/fixtures/x11/keylog
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { dimFrame, dimRanges } from '../lib/dim.mjs';
import { greyFrame, makeVideo } from '../lib/frames.mjs';
import { frameScene, readLabels } from '../lib/scenes.mjs';
import {
  leadIn, noteControlTimes, pressesOf, startProduct, startRecognition,
} from '../lib/product.mjs';

const palm = 18;
const heldSeconds = 1.5;
const gapSeconds = 1.5;
// Between the two parts the test changes the mode to media.
const switchSeconds = 2;

// The first scenes of each kind in labels.csv, none chosen by how they fare:
// slides mode gets four with one finger, three with two and two with 0, 3
// or 4; media mode three open hands and one with 0, 3 or 4.
function pick() {
  const usable = readLabels().filter((s) => s.palm !== null && s.palm >= palm);
  const take = (test, n, used) => {
    const out = usable.filter((s) => test(s.truth) && !used.has(s.file)).slice(0, n);
    for (const s of out) used.add(s.file);
    return out;
  };
  const used = new Set();
  const still = (t) => t === 0 || t === 3 || t === 4;
  const one = take((t) => t === 1, 4, used);
  const two = take((t) => t === 2, 3, used);
  const quiet = take(still, 3, used);
  const open = take((t) => t === 5, 3, used);
  // Interleaved, so no two of a kind come one after the other.
  const slides = [one[0], two[0], quiet[0], one[1], two[1], one[2], quiet[1], two[2], one[3]];
  const media = [open[0], quiet[2], open[1], open[2]];
  return { slides, media };
}

const words = { slides: { 1: 'previous', 2: 'next' }, media: { 5: 'play' } };
const keyOf = { previous: 'Left', next: 'Right', play: 'Play' };

let video;
let product;
// The scenes in the order shown ({ mode, file, truth, word, from, to }, video
// seconds), when to change the mode, and the video's length.
let plan;
let switchAt;
let videoLength;

before(async () => {
  const { slides, media } = pick();
  const segments = [{ frame: greyFrame(), seconds: leadIn }];
  plan = [];
  let at = leadIn;
  const grey = greyFrame();
  const add = (mode, scenes) => {
    for (const scene of scenes) {
      plan.push({ mode, file: scene.file, truth: scene.truth, word: words[mode][scene.truth] ?? '', from: at, to: at + heldSeconds });
      segments.push({ frame: null, scene, seconds: heldSeconds }, { frame: grey, seconds: gapSeconds });
      at += heldSeconds + gapSeconds;
    }
  };
  add('slides', slides);
  segments.push({ frame: grey, seconds: switchSeconds });
  switchAt = at + switchSeconds / 2;
  at += switchSeconds;
  add('media', media);
  segments.push({ frame: grey, seconds: 8 });
  videoLength = at + 8;
  for (const s of segments) if (s.scene) s.frame = await frameScene(s.scene, palm);
  video = await makeVideo(segments.map(({ frame, seconds }) => ({ frame, seconds })));
  product = await startProduct({
    video,
    prepare: noteControlTimes,
  });
});

after(async () => {
  await product?.close();
  video?.cleanup();
});

const videoTime = (page) => page.evaluate(() => document.querySelector('video').currentTime);

test('far scenes held 1.5 s send their keys, at least 9 of 10; scenes without an action send none', { timeout: 150_000 }, async (t) => {
  const { page, slideshow, controls } = product;
  const began = await startRecognition(page);
  assert.ok(began < leadIn - 1, `recognition began ${began.toFixed(2)} s into the video, too late for its first scene`);
  while ((await videoTime(page)) < switchAt) await sleep(50);
  await page.selectOption('#mode', 'media');
  while ((await videoTime(page)) < videoLength - 6) await sleep(100);
  await sleep(1000);
  await page.click('#stop');
  await sleep(500);

  const sent = await page.evaluate(() => window.controlTimes);
  // A request belongs to the scene it came in (its hold ends inside it).
  const owner = (at) => plan.find((p) => at >= p.from && at <= p.to + 0.2);
  const got = new Map();
  const stray = [];
  for (const r of sent) {
    const p = owner(r.at);
    if (!p) stray.push(r);
    else got.set(p, [...(got.get(p) ?? []), r.word]);
  }
  for (const p of plan) t.diagnostic(`${p.mode} ${p.truth} ${p.file}: expected ${JSON.stringify(p.word)}, sent ${JSON.stringify(got.get(p) ?? [])}`);
  assert.deepEqual(stray, [], 'no request outside a scene');
  for (const p of plan) {
    const words = got.get(p) ?? [];
    assert.ok(words.length <= 1, `${p.file}: at most one request`);
    if (!p.word) assert.deepEqual(words, [], `${p.file} (${p.truth} fingers) sends nothing`);
    else if (words.length) assert.deepEqual(words, [p.word], `${p.file} sends "${p.word}"`);
  }
  const held = plan.filter((p) => p.word);
  const right = held.filter((p) => (got.get(p) ?? [])[0] === p.word).length;
  assert.equal(held.length, 10);
  assert.ok(right >= 9, `${right} of ${held.length} held poses sent their word`);

  // Each request answered and turned into its key, in order, nothing else.
  assert.deepEqual(controls.map(({ word, status }) => [word, status]), sent.map((r) => [r.word, 204]));
  const expected = sent.flatMap((r) => [`down ${keyOf[r.word]}`, `up ${keyOf[r.word]}`]);
  assert.deepEqual(pressesOf(slideshow.keys), expected);
});

// The darker half of the dimmed room's ranges: each amount still drawn per
// scene, the light at most 0.3 of what a lit room gives.
const darkRoom = { ...dimRanges, exposure: [0.22, 0.3], noise: [4, 7] };

test('in a dimmed room, scenes held 1.5 s send their keys, at least 5 of 6', { timeout: 120_000 }, async (t) => {
  const usable = readLabels().filter((s) => s.palm !== null && s.palm >= 30);
  const one = usable.filter((s) => s.truth === 1).slice(0, 3);
  const two = usable.filter((s) => s.truth === 2).slice(0, 3);
  const scenes = [one[0], two[0], one[1], two[1], one[2], two[2]];
  const grey = dimFrame(greyFrame(), 'grey', darkRoom);
  const segments = [{ frame: grey, seconds: leadIn }];
  const shown = [];
  let at = leadIn;
  for (const scene of scenes) {
    const frame = dimFrame(await frameScene(scene, null), scene.file, darkRoom);
    shown.push({ file: scene.file, word: words.slides[scene.truth], from: at, to: at + heldSeconds });
    segments.push({ frame, seconds: heldSeconds }, { frame: grey, seconds: gapSeconds });
    at += heldSeconds + gapSeconds;
  }
  segments.push({ frame: grey, seconds: 8 });
  const dark = await makeVideo(segments);
  const run = await startProduct({
    video: dark,
    prepare: noteControlTimes,
  });
  try {
    const { page, slideshow, controls } = run;
    const began = await startRecognition(page);
    assert.ok(began < leadIn - 1, `recognition began ${began.toFixed(2)} s into the video, too late for its first scene`);
    while ((await videoTime(page)) < at + 1) await sleep(100);
    await page.click('#stop');
    await sleep(500);
    const sent = await page.evaluate(() => window.controlTimes);
    const owner = (time) => shown.find((p) => time >= p.from && time <= p.to + 0.2);
    for (const p of shown) t.diagnostic(`${p.file}: expected ${JSON.stringify(p.word)}, sent ${JSON.stringify(sent.filter((r) => owner(r.at) === p).map((r) => r.word))}`);
    assert.deepEqual(sent.filter((r) => !owner(r.at)), [], 'no request outside a scene');
    for (const p of shown) {
      const got = sent.filter((r) => owner(r.at) === p).map((r) => r.word);
      assert.ok(got.length <= 1, `${p.file}: at most one request`);
      if (got.length) assert.deepEqual(got, [p.word], `${p.file} sends "${p.word}"`);
    }
    const right = shown.filter((p) => sent.some((r) => owner(r.at) === p && r.word === p.word)).length;
    assert.ok(right >= 5, `${right} of ${shown.length} held poses in the dimmed room sent their word`);
    assert.deepEqual(controls.map(({ word, status }) => [word, status]), sent.map((r) => [r.word, 204]));
    assert.deepEqual(pressesOf(slideshow.keys), sent.flatMap((r) => [`down ${keyOf[r.word]}`, `up ${keyOf[r.word]}`]));
  } finally {
    await run.close();
    dark.cleanup();
  }
});
