// Count extended non-thumb fingers on an upright hand. A separate thumb extension selects open palm.

// Landmark numbering of the hand-tracking library: 0 wrist, 4 thumb tip,
// 5/9/17 index/middle/little knuckles, 6/10/14/18 middle joints, 8/12/16/20 tips.
const tips = [8, 12, 16, 20];

// The smallest hand counted: wrist to middle knuckle, in frame units. Smaller
// ones are at the back of the room, not the presenter's.
export const countable = 0.035;

// hand: 21 landmarks with x, y normalised to the unmirrored frame (y grows downwards).
export function fingers(hand) {
  const wrist = hand[0];
  const middleKnuckle = hand[9];
  const span = Math.hypot(middleKnuckle.x - wrist.x, middleKnuckle.y - wrist.y);
  // Too small in the picture to judge, or not held upright.
  if (span < countable || middleKnuckle.y >= wrist.y) return 0;

  let up = 0;
  for (const tip of tips) {
    if (hand[tip].y + 0.18 * span < hand[tip - 2].y) up += 1;
  }

  // Signed, so the thumb test works for either hand, palm or back to the camera.
  const knuckleWidth = hand[5].x - hand[17].x;
  const outward = (hand[4].x - hand[5].x) * Math.sign(knuckleWidth);
  const width = Math.abs(knuckleWidth);
  if (up === 4 && width > 0.015 && outward > 0.35 * width) return 5;
  return up;
}

const actions = {
  media: { 5: 'play' },
  slides: { 1: 'previous', 2: 'next' },
  volume: { 1: 'down', 2: 'up' },
};

// The action word for a finger count under a mode, or '' when none applies.
export function actionFor(mode, count) {
  const table = Object.hasOwn(actions, mode) ? actions[mode] : {};
  return Object.hasOwn(table, count) ? table[count] : '';
}

// Whether a finger count is a pose under any mode.
export const anyPose = (count) => Object.values(actions).some((table) => Object.hasOwn(table, count));
