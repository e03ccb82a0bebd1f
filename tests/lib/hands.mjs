// Synthetic hand landmark sets in the hand-tracking library's numbering
// (0 wrist, 1-4 thumb, 5-8 index, 9-12 middle, 13-16 ring, 17-20 little),
// with x, y normalised to an unmirrored frame, y growing downwards.

// Palm in its own units: u to the index side, v from the wrist towards the
// fingers; the wrist-to-middle-knuckle length is 1.
const knuckles = { 5: [0.35, 0.95], 9: [0, 1], 13: [-0.3, 0.95], 17: [-0.55, 0.85] };
const extended = [[0, 0.45], [0, 0.7], [0, 0.9]];
const curled = [[0, 0.3], [0, 0.15], [0, 0.05]];
const thumbOut = [[0.3, 0.25], [0.5, 0.45], [0.7, 0.6], [0.9, 0.7]];
const thumbTucked = [[0.3, 0.25], [0.5, 0.45], [0.4, 0.6], [0.2, 0.65]];

// up: which of index, middle, ring, little are raised. thumb: "out" or "tucked".
// span: wrist to middle knuckle in frame units. wrist: [x, y] in the frame.
// mirror: the index finger towards smaller x (the other hand, or the back of
// the hand towards the camera). angle: degrees the hand is turned from
// upright, clockwise on screen (180 points the fingers down).
export function hand({
  up = [false, false, false, false], thumb = 'tucked', span = 0.2,
  wrist = [0.5, 0.85], mirror = false, angle = 0,
} = {}) {
  const local = new Array(21);
  local[0] = [0, 0];
  (thumb === 'out' ? thumbOut : thumbTucked).forEach((p, i) => { local[1 + i] = p; });
  [5, 9, 13, 17].forEach((base, f) => {
    const [bu, bv] = knuckles[base];
    local[base] = [bu, bv];
    (up[f] ? extended : curled).forEach(([du, dv], i) => { local[base + 1 + i] = [bu + du, bv + dv]; });
  });
  const flip = mirror ? -1 : 1;
  // No trigonometry at 0 degrees, so boundary cases keep exact coordinates.
  const cos = angle === 0 ? 1 : Math.cos((angle * Math.PI) / 180);
  const sin = angle === 0 ? 0 : Math.sin((angle * Math.PI) / 180);
  return local.map(([u, v]) => {
    const ru = angle === 0 ? u : u * cos - v * sin;
    const rv = angle === 0 ? v : u * sin + v * cos;
    return { x: wrist[0] + flip * span * ru, y: wrist[1] - span * rv };
  });
}

// Poses by the number of raised long fingers; 5 is the open hand.
export function pose(count, options = {}) {
  const up = [count >= 1, count >= 2, count >= 3, count >= 4];
  return hand({ up, thumb: count === 5 ? 'out' : 'tucked', ...options });
}

// A copy of a hand with some landmarks moved: changes = { index: {x?, y?} }.
export function moved(landmarks, changes) {
  return landmarks.map((p, i) => ({ ...p, ...(changes[i] ?? {}) }));
}
