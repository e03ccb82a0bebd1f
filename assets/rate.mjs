// How often the scan examines a frame. Nearly all of a talk is spent with no
// hand raised, and a detector call costs the same whatever it finds, so
// while no hand has been seen for a while and the picture holds still (or
// changes only where it has been changing all along: a person talking,
// moving a little), only a frame every quietMs is examined, cells and whole
// frame alike. A hand seen, or a change of the picture anywhere else (a
// hand being raised, motion.mjs), brings every frame back at once, from the
// frame it appears on.
//
// Pure functions on a state object and times in milliseconds.

import { anyPose, fingers } from './pose.mjs';
import { handBox } from './views.mjs';

// Every frame is examined for this long after a hand was seen: a hand the
// detector lost for a moment while it is held still (a hand lowered or
// raised again is a change of the picture, and a pose lost for a frame
// starts its hold again anyway).
export const keepMs = 500;
// And for this long after a new change of the picture, so the cells placed
// there (views.mjs) are all looked in while the hand is still coming up.
export const changeKeepMs = 600;
// While quiet, a frame is examined when this long has passed since the last
// one: at 30 frames/s every 10th frame. A hand raised where no change or
// stir is seen (motion.mjs) is found at most this late; of the raised hands
// measured (near and far, lit and dimmed) every one was seen as a change.
// At 640 ms, though, the keys of near lit and far dimmed hands came about
// a frame later (cause not established), so it stays here.
export const quietMs = 320;
// A hand that is no pose found while quiet keeps every frame only this
// long unless it is seen again (examined below).
export const fistMs = 100;
// A change inside the picture's own moving part, grown by this share of the
// frame on each side, is the room's, not a hand's.
export const roomMargin = 0.05;
// The moving part is forgotten after this long without a change in it, so a
// hand raised where a person moved a while ago counts again. A change that
// meets where the last hand was is never the room's: a hand lowered there
// moved the picture, and is raised there again.
export const roomForgetMs = 4000;

// At the start of recognition at now: as if a hand had just been seen, so
// the first moments are examined as today.
export const startRate = (now) => ({
  handAt: now, fistAt: -Infinity, handBox: null, changeAt: -Infinity, examinedAt: -Infinity, fresh: null, room: null, roomAt: -Infinity,
  freshPeak: 0, roomPeak: 0,
});

const union = (a, b) => {
  if (!a) return b;
  if (!b) return a;
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
};

const inside = (r, area) => Boolean(area)
  && r.x >= area.x - roomMargin && r.y >= area.y - roomMargin
  && r.x + r.w <= area.x + area.w + roomMargin && r.y + r.h <= area.y + area.h + roomMargin;

const meets = (r, area) => Boolean(area)
  && r.x < area.x + area.w + roomMargin && r.x + r.w > area.x - roomMargin
  && r.y < area.y + area.h + roomMargin && r.y + r.h > area.y - roomMargin;

// Whether to examine the frame at now, given where its picture changed:
// change a rectangle in frame units (motion.mjs's changed), 'everywhere'
// (the whole picture moved) or null; peak its strength (motion.mjs's). A
// change inside the moving part stronger than any that made it still counts:
// measured on a hand raised where an arm had been swaying, lit and near
// dimmed keys came 130 to 340 ms late without it. Returns { state, examine }.
export function due(state, change, now, peak = 0) {
  let next = state;
  // A new change found no hand while every frame was examined: from now on
  // it is the room moving.
  if (next.fresh && now - next.changeAt >= changeKeepMs && next.handAt < next.changeAt) {
    next = {
      ...next, room: union(next.room, next.fresh), roomAt: now, fresh: null, roomPeak: Math.max(next.roomPeak, next.freshPeak), freshPeak: 0,
    };
  }
  if (next.room && now - next.roomAt >= roomForgetMs) next = { ...next, room: null, roomPeak: 0 };
  if (change === 'everywhere') {
    next = { ...next, changeAt: now };
  } else if (change && inside(change, next.room) && !meets(change, next.handBox) && peak <= next.roomPeak) {
    next = { ...next, roomAt: now };
  } else if (change && !inside(change, next.fresh)) {
    // Also a change inside the room but stronger than any it has made: a
    // hand raised where a person has been moving.
    next = {
      ...next, changeAt: now, fresh: union(next.fresh, change), freshPeak: Math.max(next.freshPeak, peak),
    };
  } else if (change) {
    next = { ...next, freshPeak: Math.max(next.freshPeak, peak) };
  }
  const examine = now - next.handAt < keepMs || now - next.fistAt < fistMs || now - next.changeAt < changeKeepMs
    || now - next.examinedAt >= quietMs;
  return { state: examine ? { ...next, examinedAt: now } : next, examine };
}

// After examining the frame at now: hand the frame's hand (landmarks in
// frame units), or null. A hand seen makes the picture's moving part a
// hand's again. Found on a frame examined only because quietMs had passed,
// a hand that is no pose under any mode (a fist, three or four fingers, or
// too small or low to count, pose.mjs) keeps every frame only for fistMs
// unless seen again: the hold has nothing to miss, and a hand that opens
// into a pose changes the picture where it is, which is never the room's.
// In a dimmed room with no hand, a cell now and then shows a hand for one
// frame, nearly always counted 0, 3 or 4, and each brought every frame back
// for keepMs.
export function examined(state, hand, now) {
  if (!hand) return state;
  const quiet = now - state.handAt >= keepMs && now - state.changeAt >= changeKeepMs;
  const seen = quiet && !anyPose(fingers(hand)) ? { fistAt: now } : { handAt: now };
  return {
    ...state, ...seen, handBox: handBox(hand), fresh: null, room: null, freshPeak: 0, roomPeak: 0,
  };
}
