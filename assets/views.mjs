// Which part of each video frame the hand detector examines. Squeezed whole
// into the detector's input, a hand at the back of a room is a few pixels
// wide; a magnified cell of the frame shows it large enough to find. So once
// the whole frame has shown no hand for a while, the scan takes turns: the
// whole frame, one cell, the whole frame, the next cell… A cell that shows a
// hand is kept on those turns while the hand stays (a cell that cuts the hand
// at its edge gives way to one of its size around the hand), and between them
// the whole frame reports that hand, so a held pose is seen on every frame.
// Where the picture changed (a hand being raised), small cells are looked in
// before the next cell in turn.
//
// Two detectors: "whole" only ever sees whole frames, "crop" only cells. The
// library follows a hand from one call to the next in the coordinates of the
// picture it was given, so a detector that saw a cell and then the whole frame
// would look for the hand in the wrong place and miss it for a frame. The
// crop detector is shown another part of the frame only after a call that
// found nothing in the last, or once, to centre a hand the last one cut.
//
// On a dark frame the detector misses many far hands in the grain that it
// would take at a lower confidence than the library's; but a detector that
// does on every searching call fits landmarks to every palm it half
// believes, in an empty room too, at twice the cost of a call. So a third,
// "hint", taking hands at that lower confidence, is shown a cell only where
// the scan has a hint of a hand there: a cell placed where the picture
// changed, one around a whole-frame hand too small to end the search, the
// cell a followed hand was just lost in, any cell while the picture has
// just changed where the room does not (rate.mjs: a hand raised, or a cut
// too large to say where); and then the hand it found, while it follows
// it. Never the searching turns of a room that holds still or only moves
// where it moved before. It too is shown another part only after a call
// that found nothing.
//
// Pure functions on a state object, except examine(), which is given the
// detectors, the video and the canvas to draw a cell on.

import { countable } from './pose.mjs';

// Without a hand on the whole frame for this long, cells are examined too.
export const searchAfterMs = 1000;

// The counter's smallest hand. A smaller hand on the whole frame is no
// reason to stop looking in the cells: the whole frame measures so small a
// hand badly, and a cell shows it larger.
export { countable };
const span = (hand) => Math.hypot(hand[9].x - hand[0].x, hand[9].y - hand[0].y);

// Rectangles in frame units (0 to 1 on each axis): cols × rows cells of the
// given size (a share of the frame's width and height), spread evenly so
// neighbours overlap, in reading order.
export function grid(cols, rows, size) {
  const out = [];
  const at = (n, i) => (n === 1 ? (1 - size) / 2 : (i * (1 - size)) / (n - 1));
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) out.push({ x: at(cols, c), y: at(rows, r), w: size, h: size });
  }
  return out;
}

// 2 × 2 cells of 0.6 × 0.6 the frame (384 × 288 of 640 × 480), overlapping
// by a fifth of the frame, so a small hand lies wholly inside one of them.
export const cells = grid(2, 2, 0.6);

// Then, when these have not shown it, 3 × 3 finer cells of 0.4 × 0.4 (256 ×
// 192): a palm 14 px wide at 640 × 480 is about 7 px in the detector's
// picture of a large cell and 10 in a fine one, and measured, it is the
// finding that fails at that distance, not the counting. The large cells
// come first: they find most far hands, and more of the fine cells' false
// ones would be seen if the fine cells came often.
export const fineCells = grid(3, 3, 0.4);

// The cells in the order they take their turns, round and round.
export const turns = [...cells, ...fineCells];

// Where a cell of size starting at v goes to stay inside the frame.
const clamp = (v, size) => Math.min(1 - size, Math.max(0, v));

// Where the picture changed (motion.mjs), the scan looks before the next
// cell in turn: in a cell of each of these sizes that holds the change,
// centred on it, smallest first; a change too large for them all, in cells
// of spreadSize spread over it, at most cols × rows, the top ones when the
// change is taller (a hand is raised above the arm and body that moved with
// it). Measured on the shared scenes with the cell centred on the hand,
// hands found and counted right of 40 at a palm of 14 px: 30 in a cell of
// 0.4, 35 of 0.3, 37 of 0.25; 18 px: 36, 38, 40; in a dimmed room at 24 px
// 33 of 0.4 and 36 of 0.3: which size suits a hand best varies.
export const placedSizes = [0.25, 0.3, 0.4];
export const spreadSize = 0.3;
export const placedMost = { cols: 3, rows: 2 };
// A change goes on being seen for a few frames: new cells are placed for it
// at most this often.
export const placeEveryMs = 500;

export function placeCells(change) {
  const holding = placedSizes.filter((size) => change.w <= size && change.h <= size);
  if (holding.length) {
    return holding.map((size) => ({
      x: clamp(change.x + (change.w - size) / 2, size), y: clamp(change.y + (change.h - size) / 2, size), w: size, h: size,
    }));
  }
  const size = spreadSize;
  // Neighbours overlap by a fifth of a cell, or more where fewer fit.
  const step = 0.8 * size;
  // n cells over a length, evenly; more than most would need: most of them
  // a step apart, from the start of it (top) or around its middle.
  const spread = (from, length, most, fromStart) => {
    const need = length <= size ? 1 : Math.ceil((length - size) / step) + 1;
    if (need === 1) return [clamp(from + (length - size) / 2, size)];
    if (need <= most) return Array.from({ length: need }, (_, i) => clamp(from + (i * (length - size)) / (need - 1), size));
    const start = fromStart ? from : from + (length - size - (most - 1) * step) / 2;
    return Array.from({ length: most }, (_, i) => clamp(start + i * step, size));
  };
  const xs = spread(change.x, change.w, placedMost.cols, false);
  const ys = spread(change.y, change.h, placedMost.rows, true);
  return ys.flatMap((y) => xs.map((x) => ({ x, y, w: size, h: size })));
}

// Landmarks found in rect (normalised to it) in whole-frame units.
export function toFrame(hand, rect) {
  return hand.map((p) => ({ ...p, x: rect.x + p.x * rect.w, y: rect.y + p.y * rect.h }));
}

// A hand cut by a cell's edge is counted wrong more often than not (a cut
// finger is no finger); where the cell's edge is the frame's, the whole frame
// would have cut it the same way. margin is a share of the cell.
export const edgeMargin = 0.02;

export function insideCell(hand, rect) {
  const mx = edgeMargin * rect.w;
  const my = edgeMargin * rect.h;
  const eps = 1e-9;
  const left = rect.x < eps ? -Infinity : rect.x + mx;
  const top = rect.y < eps ? -Infinity : rect.y + my;
  const right = rect.x + rect.w > 1 - eps ? Infinity : rect.x + rect.w - mx;
  const bottom = rect.y + rect.h > 1 - eps ? Infinity : rect.y + rect.h - my;
  return hand.every((p) => p.x > left && p.x < right && p.y > top && p.y < bottom);
}

// The rectangle the landmarks of hand span, in their units.
export function handBox(hand) {
  const xs = hand.map((p) => p.x);
  const ys = hand.map((p) => p.y);
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  return {
    x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y,
  };
}

// A rectangle of a cell's size (by default a large one's) around a hand,
// inside the frame, or null when the hand does not fit in one.
export function around(hand, { w, h } = cells[0]) {
  const xs = hand.map((p) => p.x);
  const ys = hand.map((p) => p.y);
  const rect = {
    x: clamp((Math.min(...xs) + Math.max(...xs) - w) / 2, w),
    y: clamp((Math.min(...ys) + Math.max(...ys) - h) / 2, h),
    w,
    h,
  };
  return insideCell(hand, rect) ? rect : null;
}

// The state at the start of recognition at time now: as if the whole frame
// had just shown a hand, so the first second is today's whole-frame scan.
// next: the cell due next in turn; follow: the part of the frame the crop
// detector is following a hand in, or null; retry: whether follow may miss
// once before it is given up; placed: the cells placed where the picture
// changed still to be looked in, placedAt when they were placed.
// followBy: the detector following ('crop' or 'hint'); hintSaw: the view
// the hint detector's last call found a hand in, or null; wholeHad: whether
// the whole frame's last turn showed the hand the cells follow large enough.
export function startViews(now) {
  return {
    wholeSeenAt: now,
    cropTurn: false,
    next: 0,
    follow: null,
    followBy: 'crop',
    retry: false,
    farHand: null,
    placed: [],
    placedAt: -Infinity,
    hintSaw: null,
    wholeHad: false,
  };
}

// Where the picture changed on the frame at now (a rectangle, or null): the
// cells to look in there, unless a hand is being followed already.
export function noteChange(state, change, now) {
  if (!change || state.follow || now - state.placedAt < placeEveryMs) return state;
  return { ...state, placed: placeCells(change), placedAt: now };
}

// What to examine on the frame at now: null for the whole frame, else the
// part of the frame to magnify (the one a hand is followed in, or the next
// cell in turn). canCrop: whether a crop detector is there to use.
export function plan(state, now, canCrop) {
  if (!canCrop || !state.cropTurn || now - state.wholeSeenAt < searchAfterMs) return null;
  return state.follow ?? state.placed[0] ?? turns[state.next];
}

const sameRect = (a, b) => a === b || (a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h);

// Which detector examines view (as plan gave it): 'whole', 'crop' or 'hint'.
// hinting: whether the frame is dark and a hint detector is there; changed:
// whether the picture has just changed where the room does not. A hand
// followed stays with the detector that found it; on a dark frame a placed
// cell (a hint), or any cell just after a change, goes to the hint
// detector, unless that one last found a hand elsewhere; every other cell
// to the crop detector.
export function detectorFor(state, view, hinting, changed = false) {
  if (!view) return 'whole';
  if (state.follow) return state.followBy;
  if (!hinting || (!changed && state.placed[0] !== view)) return 'crop';
  return !state.hintSaw || sameRect(state.hintSaw, view) ? 'hint' : 'crop';
}

// The cell around a whole-frame hand too small to count: of a placed size.
export const hintSize = placedSizes[1];

// After examining view (as plan gave it) at now, with found the landmarks the
// detector returned (in the view's units) or null; drawn: the part of the
// frame the view was cut from, in whole pixels; near: the smallest hand
// the whole frame measures well (countable unless given); by: the detector
// that examined it (detectorFor); hinting as detectorFor takes it. Returns
// { state, hand }: hand is the frame's hand in whole-frame units, or null.
export function settle(state, view, found, now, drawn = view, near = countable, by = view ? 'crop' : 'whole', hinting = false) {
  if (!view) {
    // A hand the whole frame shows is the hand: what a cell saw before it is
    // no longer reported, not even when the whole frame next misses.
    if (found && span(found) >= near) {
      // On a dark frame the whole frame's first fit of a hand the cells
      // follow, made afresh in the grain, is often wrong for that frame
      // (measured in dimmed rooms at 24 px: 21 of 110 counted wrong where the
      // cell had it right), and one wrong frame restarts the hold: the cells
      // keep the hand until the whole frame shows it on a second turn running.
      if (hinting && state.farHand && !state.wholeHad) {
        return { state: { ...state, cropTurn: true, wholeHad: true }, hand: state.farHand };
      }
      return {
        state: {
          ...state, wholeSeenAt: now, cropTurn: true, farHand: null, placed: [], wholeHad: false,
        },
        hand: found,
      };
    }
    // One too small to end the search is a hint of a hand there.
    const hint = hinting && found && !state.follow && now - state.placedAt >= placeEveryMs
      ? around(found, { w: hintSize, h: hintSize }) : null;
    const placedHint = hint ? { placed: [hint, ...state.placed], placedAt: now } : {};
    return { state: { ...state, ...placedHint, cropTurn: true, wholeHad: false }, hand: state.farHand ?? found };
  }
  const wasPlaced = !state.follow && state.placed[0] === view;
  const next = state.follow || wasPlaced ? state.next : (state.next + 1) % turns.length;
  const placed = wasPlaced ? state.placed.slice(1) : state.placed;
  const hand = found ? toFrame(found, drawn) : null;
  const turn = {
    ...state, cropTurn: false, next, farHand: null, placed, followBy: by, hintSaw: by === 'hint' ? (found && view) : state.hintSaw,
  };
  if (hand && insideCell(hand, drawn)) return { state: { ...turn, follow: view, retry: false, farHand: hand }, hand };
  // A hand a cell cut at its edge is looked for around where it was: the
  // library looks for it first where it was in the cell, so it may miss it
  // there once, and find it afresh on the call after. Only from a cell, so
  // the view never chases a hand from one place to the next.
  const again = hand && (wasPlaced || turns.includes(view)) ? around(hand, view) : null;
  if (again && !sameRect(again, view)) return { state: { ...turn, follow: again, retry: true }, hand: null };
  if (state.retry && !hand) return { state: { ...turn, retry: false }, hand: null };
  // A hand the crop detector followed and lost is a hint of one there.
  const lost = hinting && !hand && state.follow && by === 'crop' ? [state.follow] : [];
  return { state: { ...turn, follow: null, retry: false, placed: [...lost, ...placed] }, hand: null };
}

// The size of a frame the scan is given: the video element, a camera frame
// (a VideoFrame, sized by its display size) or any image with its size.
export const frameSize = (source) => ({
  width: source.videoWidth ?? source.displayWidth ?? source.width,
  height: source.videoHeight ?? source.displayHeight ?? source.height,
});

// One examined frame: at most one detector call. detectors: { whole, crop,
// hint } (crop and hint may be null); source: the video element, a camera
// frame (a VideoFrame, sized by its display size) or any image with its
// size; canvas: an OffscreenCanvas for the cell. lit: for a dark frame, what
// light.mjs shows instead ({ image(), cellFilter }), else null; near as
// settle() takes it; dark: whether the frame is dark (detectors.hint, when
// there, then examines the hints); changed as detectorFor takes it.
// view: plan's view of this frame, when the caller has it already.
// Returns { state, hand, view, by }: view as plan gave it, by the detector
// that examined it.
export function examine(detectors, source, canvas, state, now, {
  lit = null, near = countable, dark = false, changed = false, view = plan(state, now, Boolean(detectors.crop)),
} = {}) {
  const hinting = dark && Boolean(detectors.hint);
  const by = detectorFor(state, view, hinting, changed);
  const seen = (found, drawn) => ({
    ...settle(state, view, found, now, drawn, near, by, hinting), view, by,
  });
  if (!view) return seen(detectors.whole.detectForVideo(lit ? lit.image() : source, now).landmarks[0] ?? null, view);
  const { width, height } = frameSize(source);
  const sx = Math.round(view.x * width);
  const sy = Math.round(view.y * height);
  const sw = Math.round(view.w * width);
  const sh = Math.round(view.h * height);
  const drawn = { x: sx / width, y: sy / height, w: sw / width, h: sh / height };
  if (canvas.width !== sw || canvas.height !== sh) {
    canvas.width = sw;
    canvas.height = sh;
  }
  const context = canvas.getContext('2d');
  context.filter = lit ? lit.cellFilter(sx, sy, sw, sh) : 'none';
  context.drawImage(source, sx, sy, sw, sh, 0, 0, sw, sh);
  return seen(detectors[by].detectForVideo(canvas, now).landmarks[0] ?? null, drawn);
}
