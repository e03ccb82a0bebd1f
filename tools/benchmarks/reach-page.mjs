// Browser module of the reach benchmark (reach-bench.mjs), imported by a page
// of the real host: the page's own frame step (step.mjs) and pose.mjs, the
// served library and model. Frames come from /bench/frame/<id> (answered by the bench).
//
// Each frame is shown on consecutive frames to two scans:
//   today: one detector on the whole frame, every frame;
//   reach: the page's frameStep(), starting where the whole frame has shown
//          no hand for a while;
//   untreated (when asked for): the same frameStep with its treatment of
//          dark frames switched off.
// Per frame: the hand in frame units (or none), its count, the detector
// calls and the milliseconds of the step (drawing a cell included, and for
// the scan with cells measuring the frame's light and, when it is dark,
// drawing it stretched: dark).
import { FilesetResolver, HandLandmarker } from '/vision_bundle.mjs';
import { fingers } from '/pose.mjs';
import {
  frameStep, hintConfidence, startStep, stepCanvases,
} from '/step.mjs';
import { searchAfterMs, turns } from '/views.mjs';

const WIDTH = 640;
const HEIGHT = 480;
const frameMs = 1000 / 30;

// As the page makes its detectors (more: the hint detector's confidence).
async function detector(files, more = {}) {
  return HandLandmarker.createFromOptions(files, {
    baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' },
    runningMode: 'VIDEO',
    numHands: 1,
    ...more,
  });
}

let made = null;
let clock = 0;
const tick = () => {
  clock += frameMs;
  return clock;
};

export async function setup() {
  const files = await FilesetResolver.forVisionTasks('/wasm');
  made = {
    today: await detector(files),
    whole: await detector(files),
    crop: await detector(files),
    // An earlier page without one (--assets: reach-bench.mjs gives it a null one) scans without hints.
    hint: hintConfidence ? await detector(files, hintConfidence) : null,
    frame: new OffscreenCanvas(WIDTH, HEIGHT),
    grey: new OffscreenCanvas(WIDTH, HEIGHT),
    canvases: stepCanvases(),
  };
  const g = made.grey.getContext('2d');
  g.fillStyle = '#97989e';
  g.fillRect(0, 0, WIDTH, HEIGHT);
}

// The frames the bench made (rgb24, 640 × 480): one, or a camera's run of
// them (the same scene, its grain new on each), shown in turn.
let shots = [];
async function loadFrames(id, count) {
  shots = [];
  for (let k = 0; k < count; k++) {
    const rgb = new Uint8Array(await (await fetch(`/bench/frame/${id}/${k}`)).arrayBuffer());
    const img = new ImageData(WIDTH, HEIGHT);
    for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
      img.data[j] = rgb[i]; img.data[j + 1] = rgb[i + 1]; img.data[j + 2] = rgb[i + 2]; img.data[j + 3] = 255;
    }
    shots.push(img);
  }
  made.frame.getContext('2d').putImageData(shots[0], 0, 0);
}
const showShot = (i) => {
  if (shots.length > 1) made.frame.getContext('2d').putImageData(shots[i % shots.length], 0, 0);
};

const plain = (hand) => (hand ? hand.map((p) => [p.x, p.y]) : null);

// span: wrist to middle knuckle in frame units, as the counter measures it;
// raw: whether the detector called returned a hand (taken or not); rect:
// the part of the frame examined.
function record(hand, calls, ms, view = -1, raw = Boolean(hand), rect = null) {
  const span = hand ? Math.hypot(hand[9].x - hand[0].x, hand[9].y - hand[0].y) : null;
  return { count: hand ? fingers(hand) : null, calls, ms, view, span, raw, rect };
}

// Clears a detector's hand: a call on the grey frame, not recorded.
function forget(d) {
  d.detectForVideo(made.grey, tick());
}

// Shows frame id (or its shots in turn) on consecutive frames to both
// scans; frames: { today, reach, plain, lead, shots }, how many each (plain:
// the untreated scan's).
export async function runScene(id, frames) {
  await loadFrames(id, frames.shots ?? 1);
  return runFrames(frames);
}

function runFrames(frames) {
  const source = made.frame;
  const today = [];
  forget(made.today);
  for (let i = 0; i < frames.today; i++) {
    showShot(i);
    const now = tick();
    const start = performance.now();
    const hand = made.today.detectForVideo(source, now).landmarks[0] ?? null;
    today.push(record(hand, 1, performance.now() - start));
  }
  const reach = scan(frames.reach, frames.lead);
  // The same step with its treatment of dark frames off: what it is judged against.
  const untreated = frames.plain ? scan(frames.plain, frames.lead, { treat: false }).seen : [];
  return { today, reach: reach.seen, untreated, last: plain(reach.last) };
}

// The page's frame step on count frames after lead frames of grey; options
// as frameStep takes them. { seen: the frames' records, last: the last hand }.
function scan(count, lead = 0, options = {}) {
  const seen = [];
  forget(made.whole);
  forget(made.crop);
  if (made.hint) forget(made.hint);
  let state = startStep(tick() - searchAfterMs);
  let last = null;
  // The lead: frames of no hand before the scene, as a room before a hand
  // is raised in it; examined, not recorded.
  for (let i = -lead; i < count; i++) {
    const now = tick();
    if (i >= 0) showShot(i);
    const source = i < 0 ? made.grey : made.frame;
    let calls = 0;
    let raw = false;
    let rawHand = null;
    const call = (d, a) => {
      calls++;
      const out = d.detectForVideo(...a);
      raw = out.landmarks.length > 0;
      rawHand = out.landmarks[0] ?? null;
      return out;
    };
    const counted = {
      whole: { detectForVideo: (...a) => call(made.whole, a) },
      crop: { detectForVideo: (...a) => call(made.crop, a) },
      hint: made.hint && { detectForVideo: (...a) => call(made.hint, a) },
    };
    const start = performance.now();
    const out = frameStep(state, counted, source, now, made.canvases, options);
    const ms = performance.now() - start;
    // -1: the whole frame; a cell's index; 'around': around a hand a cell
    // cut, or a cell placed where the picture changed.
    const rect = out.view;
    const view = rect ? turns.indexOf(rect) : -1;
    state = out.state;
    last = out.hand;
    if (i < 0) continue;
    seen.push({ ...record(out.hand, calls, ms, view === -1 && rect ? 'around' : view, raw, rect), dark: out.dark, by: out.by });
    if (globalThis.reachDebug) seen.at(-1).rawHand = plain(rawHand);
  }
  return { seen, last };
}


