// Page controller: camera and hand detector on the user's command, one action
// request per held pose, and the outcome on the status line.
import { canFloat, openFloat } from './float.mjs';
import { addMarks, holdShare } from './overlay.mjs';
import {
  animationFrames, decodedFrames, pacer, trackFrames, watched,
} from './pace.mjs';
import { actionFor, fingers } from './pose.mjs';
import {
  frameStep, hintConfidence, startStep, stepCanvases,
} from './step.mjs';
import { FilesetResolver, HandLandmarker } from './vision_bundle.mjs';

const holdMs = 800;
const releaseMs = 350;
// The heartbeat's ticks come from heartbeat.js, one a second; a request
// still unanswered at the second tick after its own is abandoned.
const heartbeatLimitTicks = 2;
// A source that has brought no frame for this long is deaf: the float's
// tries another, and where the camera itself sent nothing either the
// status line says recognition waits for it.
const floatDeafMs = 1000;
const detectorOptions = {
  baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' },
  runningMode: 'VIDEO',
  numHands: 1,
};

const text = {
  stopped: '摄像头已关闭。',
  loading: '摄像头已启用，正在加载本地模型。',
  ready: '识别已启用。',
  done: '已执行，请放下手。',
  notInFront: '请先将 PowerPoint 放映窗口置于前台。',
  unavailable: '本机控制暂不可用。',
  hostGone: '本机控制服务已停止。',
  interrupted: '识别中断，摄像头已关闭。',
  startFailed: '未能启用摄像头或本地模型，请检查浏览器授权与设备。',
  exited: '已退出，请关闭窗口。',
  closeFloat: '关闭悬浮预览',
  floatDeaf: '悬浮预览收不到摄像头画面，识别已暂停。',
  noPicture: '摄像头没有送来画面，识别已暂停。',
};

const modeSelect = document.getElementById('mode');
const startButton = document.getElementById('start');
const stopButton = document.getElementById('stop');
const exitButton = document.getElementById('exit');
const statusLine = document.getElementById('status');
const video = document.querySelector('video');
const floatButton = document.getElementById('float');

const session = location.hash.slice(1);
// Keep the token out of the address bar and the history.
history.replaceState(null, '', location.pathname);

let generation = 0;
// The detector that only ever sees whole frames (views.mjs).
let whole = null;
let stream = null;
let pace = null;
let floating = null;
// The camera track's frames for the float, one processor per start (see
// pace.mjs), and the source in use, watched; the frames the preview had
// decoded when the source last brought one.
let camera = null;
let feed = null;
let feedIsCamera = false;
let feedFrames = 0;
let cameraFrames;
// The hand and the hold, marked over the float's preview while it is open.
let marks = null;
let held = '';
let since = 0;
let latched = false;
let heartbeat = null;
// The second detector, for magnified cells of the frame (views.mjs), made
// only once the scan first wants one, so a presenter who stays near never
// waits for it or pays for its memory.
let files = null;
let crop = null;
let cropAsked = false;
// With it, the one that examines only where a hand is hinted on a dark
// frame (views.mjs), at a lower confidence.
let hint = null;
// The scan's own state (step.mjs), from its first frame of a start.
let step = null;
const canvases = stepCanvases();

function show(message) {
  statusLine.textContent = message;
}

function stopTracks(media) {
  for (const track of media.getTracks()) track.stop();
}

function stop(message = text.stopped) {
  generation += 1;
  heartbeat?.stop();
  heartbeat = null;
  pace?.stop();
  pace = null;
  camera?.stop();
  camera = null;
  feed = null;
  floating?.close();
  floating = null;
  floatButton.disabled = true;
  if (stream) stopTracks(stream);
  video.srcObject = null;
  stream = null;
  for (const closing of [hint, crop, whole]) {
    try {
      closing?.close();
    } catch {
      // A detector that failed may fail to close too; it is dropped either way.
    }
  }
  crop = null;
  hint = null;
  whole = null;
  cropAsked = false;
  step = null;
  held = '';
  latched = false;
  startButton.disabled = false;
  stopButton.disabled = true;
  show(message);
}

// Resolves with the reply, whatever its status; rejects on a network error.
function control(word) {
  return fetch('/control', {
    method: 'POST',
    headers: { 'X-Revazov-Session': session },
    body: word,
  });
}

function replyText(reply) {
  if (reply.ok) return text.done;
  if (reply.status === 409) return text.notInFront;
  return text.unavailable;
}

// Each tick asks /alive and abandons the requests that have had their time;
// only the first failure acts, stop() moves the counter on.
function startHeartbeat(current) {
  const ticker = new Worker('heartbeat.js');
  const pending = new Set();
  const failed = () => {
    if (generation === current) stop(text.hostGone);
  };
  ticker.addEventListener('message', () => {
    if (generation !== current) return;
    watchFeed();
    for (const request of pending) {
      request.ticks += 1;
      if (request.ticks >= heartbeatLimitTicks) request.abort.abort();
    }
    const request = { ticks: 0, abort: new AbortController() };
    pending.add(request);
    fetch('/alive', { signal: request.abort.signal })
      .then((reply) => {
        if (!reply.ok) throw new Error(`alive answered ${reply.status}`);
      })
      .catch(failed)
      .finally(() => pending.delete(request));
  });
  // Without its clock the page would never notice the host going.
  ticker.addEventListener('error', failed);
  return {
    stop() {
      ticker.terminate();
      for (const request of pending) request.abort.abort();
    },
  };
}

// A crop detector that cannot be made leaves the whole frame to go on alone.
async function makeCrop(current) {
  cropAsked = true;
  try {
    const made = await HandLandmarker.createFromOptions(files, detectorOptions);
    if (generation !== current) {
      made.close();
      return;
    }
    crop = made;
  } catch {
    // recognition goes on without cells
    return;
  }
  try {
    const made = await HandLandmarker.createFromOptions(files, { ...detectorOptions, ...hintConfidence });
    if (generation !== current) {
      made.close();
      return;
    }
    hint = made;
  } catch {
    // the cells go on without hints
  }
}

// Whether the pose held since since has lasted ms at now. The frames' times
// are whole microseconds on a clock laid on the scan's time (pace.mjs), so
// they are compared to the microsecond: in milliseconds a difference of
// exactly 800 may come out a hair short.
const lasted = (now, ms) => Math.round((now - since) * 1000) >= ms * 1000;

// One examined frame; image (the preview or a camera frame) is used only
// before the first wait.
async function scan(current, image, now) {
  if (generation !== current) return;
  try {
    const seen = frameStep(step ?? startStep(now), { whole, crop, hint }, image, now, canvases);
    step = seen.state;
    if (seen.wantsCrop && !cropAsked) makeCrop(current);
    const { hand } = seen;
    const action = hand ? actionFor(modeSelect.value, fingers(hand)) : '';
    if (action !== held) {
      held = action;
      since = now;
    }
    if (action === '' && lasted(now, releaseMs)) latched = false;
    marks?.show(hand, holdShare({
      action, since, latched, now, holdMs,
    }));
    if (action !== '' && !latched && lasted(now, holdMs)) {
      latched = true;
      const reply = await control(action);
      if (generation !== current) return;
      show(replyText(reply));
    }
  } catch {
    if (generation === current) stop(text.interrupted);
  }
}

async function start() {
  generation += 1;
  const current = generation;
  startButton.disabled = true;
  stopButton.disabled = false;
  try {
    const media = await navigator.mediaDevices.getUserMedia({
      video: { width: { ideal: 640 }, height: { ideal: 480 } },
      audio: false,
    });
    if (generation !== current) {
      stopTracks(media);
      return;
    }
    stream = media;
    video.srcObject = media;
    await video.play();
    show(text.loading);
    files = await FilesetResolver.forVisionTasks('/wasm');
    const made = await HandLandmarker.createFromOptions(files, detectorOptions);
    if (generation !== current) {
      made.close();
      return;
    }
    whole = made;
    show(text.ready);
  } catch {
    if (generation === current) stop(text.startFailed);
    return;
  }
  heartbeat = startHeartbeat(current);
  pace = pacer((image, now) => scan(current, image, now), () => {
    if (generation === current) stop(text.interrupted);
  });
  feedFrom(animationFrames(window, video), false);
  floatButton.disabled = false;
}

// While the float is open, the scan reads the camera's own frames: the page
// may be covered by the slideshow, and then gets no animation frames.
async function floatPreview() {
  if (!pace || floating) return;
  const current = generation;
  floatButton.disabled = true;
  let opened;
  try {
    opened = await openFloat(window, [video, statusLine], {
      width: 360,
      height: 360,
      styles: ['style.css', 'float.css'],
      closeText: text.closeFloat,
      onClosed: () => floatClosed(current),
    });
  } catch {
    // No window (refused, or no user gesture): recognition goes on as it was.
    if (generation === current) floatButton.disabled = false;
    return;
  }
  if (generation !== current) {
    opened.close();
    return;
  }
  floating = opened;
  marks = addMarks(opened.window.document, video);
  video.play().catch(() => {});
  const [track] = stream.getVideoTracks();
  camera ??= trackFrames(MediaStreamTrackProcessor, track, () => performance.now());
  feedFrom(camera.source(), true);
}

function feedFrom(source, fromCamera) {
  feed = watched(source, () => performance.now());
  feedIsCamera = fromCamera;
  feedFrames = 0;
  cameraFrames = decodedFrames(video);
  pace.use(feed);
}

// Run on each heartbeat tick: the clock of a covered page is slowed, the
// ticker's is not. A source that brings nothing for a second while the
// preview decoded no frame either has a camera that sends none: the status
// line says so, and the first frame brings it back. A float whose source
// brings nothing for a second while the camera sends falls back to the
// float window's animation frames, which come while the float is seen; if
// those bring nothing either, the status line says so and the camera's
// frames are tried again, and so on each second until one of them brings a
// frame.
function watchFeed() {
  if (!feed) return;
  if (feed.frames !== feedFrames) {
    feedFrames = feed.frames;
    cameraFrames = decodedFrames(video);
    if ([text.floatDeaf, text.noPicture].includes(statusLine.textContent)) show(text.ready);
    return;
  }
  if (feed.waited() < floatDeafMs) return;
  if (stream.getVideoTracks().every((track) => track.readyState !== 'live')) return;
  const decoded = decodedFrames(video);
  if (decoded !== undefined && decoded === cameraFrames) {
    show(text.noPicture);
    return;
  }
  cameraFrames = decoded;
  if (!floating) return;
  if (feedIsCamera) {
    feedFrom(animationFrames(floating.window, video), false);
  } else {
    show(text.floatDeaf);
    feedFrom(camera.source(), true);
  }
}

function floatClosed(current) {
  floating = null;
  feed = null;
  marks?.remove();
  marks = null;
  if (generation !== current) return;
  // The page's own frames pace the scan again. A video frame callback
  // pending as the float closed is lost, and with it the video's later ones
  // (pace.mjs): a new player, which the same stream given again makes,
  // starts them afresh.
  if (statusLine.textContent === text.floatDeaf) show(text.ready);
  video.srcObject = stream;
  video.play().catch(() => {});
  feedFrom(animationFrames(window, video), false);
  floatButton.disabled = false;
}

async function exit() {
  stop();
  try {
    await control('exit');
  } catch {
    return;
  }
  show(text.exited);
}

startButton.addEventListener('click', start);
stopButton.addEventListener('click', () => stop());
exitButton.addEventListener('click', exit);
floatButton.hidden = !canFloat(window);
floatButton.addEventListener('click', floatPreview);
window.addEventListener('pagehide', () => stop());
modeSelect.addEventListener('change', () => {
  held = '';
  latched = true;
});
