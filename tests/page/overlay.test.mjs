// The marks over the float's preview: where the hand's frame goes on the
// mirrored picture, how full the hold bar is, and what is written per frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addMarks, holdShare, markBox, pad,
} from '../../assets/overlay.mjs';
import { pose } from '../lib/hands.mjs';

const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} against ${b}`);

test('the hand\'s frame is mirrored as the preview is, padded and kept inside it', () => {
  const cases = [
    // landmarks' x and y extent in the frame, the box in percent of the preview
    [[0.1, 0.3], [0.4, 0.8], { left: 65, top: 30, width: 30, height: 60 }],
    [[0.6, 0.7], [0.2, 0.4], { left: 27.5, top: 15, width: 15, height: 30 }],
    // At the frame's edge the box stops at the preview's.
    [[0.0, 0.2], [0.8, 1.0], { left: 75, top: 75, width: 25, height: 25 }],
  ];
  for (const [[x0, x1], [y0, y1], want] of cases) {
    const hand = [{ x: x0, y: y1 }, { x: x1, y: y0 }, { x: (x0 + x1) / 2, y: (y0 + y1) / 2 }];
    const got = markBox(hand);
    for (const k of Object.keys(want)) close(got[k], want[k], `${k} of ${JSON.stringify([x0, x1, y0, y1])}`);
  }
  assert.equal(pad, 0.25, 'the cases above assume a quarter');
  assert.equal(markBox(null), null);
  // A right hand on the left of the frame is on the right of the mirror.
  const b = markBox(pose(2, { span: 0.1, wrist: [0.2, 0.8] }));
  assert.ok(b.left > 50, `left ${b.left}`);
});

test('the hold bar fills over the hold, stays full once sent, and is empty without an action', () => {
  const holdMs = 800;
  const cases = [
    // action, since, latched, now, share
    ['', 0, false, 500, 0],
    ['', 0, true, 5000, 0],
    ['next', 1000, false, 1000, 0],
    ['next', 1000, false, 1200, 0.25],
    ['next', 1000, false, 1600, 0.75],
    ['next', 1000, false, 1800, 1],
    ['next', 1000, true, 1800, 1], // sent on this frame
    ['next', 1000, true, 4000, 1], // held on after it was sent
    ['play', 1000, true, 1300, 0], // latched by a mode change: must be lowered first
  ];
  for (const [action, since, latched, now, share] of cases) {
    close(holdShare({
      action, since, latched, now, holdMs,
    }), share, JSON.stringify({ action, since, latched, now }));
  }
});

function fakeDoc() {
  const make = (name) => {
    const el = {
      name, children: [], style: {}, hidden: false, className: '', parentNode: null,
      append(...nodes) {
        for (const n of nodes) {
          n.parentNode = el;
          el.children.push(n);
        }
      },
      insertBefore(node, ref) {
        node.parentNode = el;
        el.children.splice(ref ? el.children.indexOf(ref) : el.children.length, 0, node);
      },
      remove() {
        el.parentNode.children.splice(el.parentNode.children.indexOf(el), 1);
        el.parentNode = null;
      },
      get nextSibling() {
        const c = el.parentNode.children;
        return c[c.indexOf(el) + 1] ?? null;
      },
    };
    return el;
  };
  const doc = { createElement: make };
  doc.body = make('body');
  return doc;
}

test('the marks leave the float\'s content as it is, follow the hand, and are written only when they change', () => {
  const doc = fakeDoc();
  const main = doc.createElement('main');
  const video = doc.createElement('video');
  const status = doc.createElement('p');
  main.append(video, status);
  doc.body.append(main);
  const marks = addMarks(doc, video);
  assert.deepEqual(main.children.map((c) => c.name), ['video', 'p'], 'the float\'s own content untouched');
  const [, layer] = doc.body.children;
  assert.equal(layer.className, 'seen');
  assert.equal(layer.hidden, true, 'nothing shown before a hand');
  const [box, bar] = layer.children;
  const hand = pose(1, { span: 0.1, wrist: [0.6, 0.8] });
  Object.assign(video, { videoWidth: 640, videoHeight: 480 });
  marks.show(hand, 0.5);
  assert.equal(layer.hidden, false);
  assert.equal(layer.style.aspectRatio, '640 / 480', 'sized as the camera\'s frame');
  const want = markBox(hand);
  assert.equal(box.style.left, `${want.left}%`);
  assert.equal(box.style.height, `${want.height}%`);
  assert.equal(bar.style.top, `${want.top + want.height}%`, 'the bar under the hand');
  assert.equal(bar.children[0].style.transform, 'scaleX(0.5)');
  // The same again writes nothing.
  box.style.left = 'untouched';
  marks.show(hand, 0.5);
  assert.equal(box.style.left, 'untouched');
  marks.show(hand, 1);
  assert.equal(bar.children[0].style.transform, 'scaleX(1)');
  marks.show(null, 0);
  assert.equal(layer.hidden, true, 'no hand, no marks');
  marks.remove();
  assert.deepEqual(doc.body.children.map((c) => c.name), ['main']);
});
