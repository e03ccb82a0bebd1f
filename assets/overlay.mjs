// What the floating preview shows over the camera picture: a frame around
// the hand the scan sees, and under it a bar that fills during the hold, so
// a presenter at the back of a room can tell whether they are seen and how
// long to hold. Only the float has it; the page's own preview stays plain.
//
// The scan only writes a few style values per frame (no layout is read), so
// the marks never hold it up; the browser draws them when it draws the
// float.

import { handBox } from './views.mjs';

// Room left around the landmarks, a share of the hand's size: the
// landmarks are joints, the skin lies beyond them.
export const pad = 0.25;

// The frame around hand (landmarks in unmirrored frame units), in percent of
// the preview, which is shown mirrored: { left, top, width, height }, or
// null without a hand.
export function markBox(hand) {
  if (!hand) return null;
  const box = handBox(hand);
  const [x0, x1, y0, y1] = [box.x, box.x + box.w, box.y, box.y + box.h];
  const px = pad * box.w;
  const py = pad * box.h;
  const clamp = (v) => Math.min(1, Math.max(0, v));
  const left = clamp(1 - (x1 + px));
  const right = clamp(1 - (x0 - px));
  const top = clamp(y0 - py);
  const bottom = clamp(y1 + py);
  return { left: 100 * left, top: 100 * top, width: 100 * (right - left), height: 100 * (bottom - top) };
}

// How full the hold bar is, 0 to 1: action the pose's action word ('' for
// none), since the time it was first seen, latched whether it was sent (or
// may not be yet), now the frame's time.
export function holdShare({ action, since, latched, now, holdMs }) {
  if (!action) return 0;
  if (latched) return now - since >= holdMs ? 1 : 0;
  return Math.min(1, Math.max(0, (now - since) / holdMs));
}

// The marks' elements in the float's document doc, laid over video: a layer
// of the body that float.css puts where the preview is (the float's first
// thing), sized as the camera's frame, so the float's own content stays as
// it is. Returns { show(hand, share), remove() }.
export function addMarks(doc, video) {
  const layer = doc.createElement('div');
  layer.className = 'seen';
  const box = doc.createElement('div');
  box.className = 'hand';
  const bar = doc.createElement('div');
  bar.className = 'hold';
  const fill = doc.createElement('div');
  bar.append(fill);
  layer.append(box, bar);
  layer.hidden = true;
  doc.body.append(layer);
  let last = '';
  let sized = false;
  return {
    show(hand, share) {
      const b = markBox(hand);
      // Written only when it changes: most frames repeat the last.
      const key = b ? `${b.left.toFixed(1)} ${b.top.toFixed(1)} ${b.width.toFixed(1)} ${b.height.toFixed(1)} ${share.toFixed(2)}` : '';
      if (key === last) return;
      last = key;
      layer.hidden = !b;
      if (!b) return;
      if (!sized && video.videoWidth > 0) {
        layer.style.aspectRatio = `${video.videoWidth} / ${video.videoHeight}`;
        sized = true;
      }
      Object.assign(box.style, { left: `${b.left}%`, top: `${b.top}%`, width: `${b.width}%`, height: `${b.height}%` });
      Object.assign(bar.style, { left: `${b.left}%`, top: `${b.top + b.height}%`, width: `${b.width}%` });
      fill.style.transform = `scaleX(${share})`;
    },
    remove() {
      layer.remove();
    },
  };
}
