// Browser module: a scripted stand-in for the hand-tracking library's bundle,
// answered to the page's request for vision_bundle.mjs by the browser tests.
// It offers the calls the page makes and reports whatever hand the test has
// put "in front of the camera".
//
// The test drives it through window.standin:
//   hand           landmarks ([{x, y}] x 21) that detections report, or null
//   holdCreation   while true, createFromOptions stays pending until release()
//   failCreation   createFromOptions rejects
//   throwOnDetect  the next detectForVideo throws
//   duringDetect   a function the next detectForVideo calls before it
//                  answers (to make something happen in the middle of one)
//   calls          every call made, in order; a detection notes whether it was
//                  shown the video or a cell drawn from it
//   detections     how many detections ran
//   lastVideoTime  the video time the latest detection saw (of the video
//                  a cell was drawn from, for a cell)
//   lastTimestamp  the timestamp the latest detection was given
//   frames         the camera frames (VideoFrame) detections were shown, so
//                  a test can see each was closed after
const s = {
  hand: null,
  holdCreation: false,
  failCreation: false,
  throwOnDetect: false,
  duringDetect: null,
  calls: [],
  detections: 0,
  lastVideoTime: -1,
  lastTimestamp: -Infinity,
  frames: [],
  pending: [],
  release() {
    for (const resolve of s.pending.splice(0)) resolve();
  },
};
window.standin = s;

function makeDetector(id) {
  let last = -Infinity;
  let closed = false;
  return {
    detectForVideo(image, timestamp) {
      // The preview may be in the floating window.
      const video = document.querySelector('video')
        ?? window.documentPictureInPicture?.window?.document.querySelector('video');
      const frame = typeof VideoFrame === 'function' && image instanceof VideoFrame;
      const source = image === video ? 'video' : frame ? 'frame' : 'cell';
      s.calls.push({ call: 'detectForVideo', id, timestamp, videoTime: video.currentTime, source });
      if (closed) throw new Error('detector used after close');
      // A closed frame has no format; a detector shown one would fail.
      if (frame && image.format === null) throw new Error('detector shown a closed frame');
      if (frame) s.frames.push(image);
      // The real detector refuses timestamps that do not increase.
      if (!(timestamp > last)) throw new Error('timestamp must be monotonically increasing');
      last = timestamp;
      s.detections += 1;
      s.lastVideoTime = video.currentTime;
      s.lastTimestamp = timestamp;
      const during = s.duringDetect;
      s.duringDetect = null;
      during?.();
      if (s.throwOnDetect) {
        s.throwOnDetect = false;
        throw new Error('scripted detector failure');
      }
      const hand = s.hand;
      return {
        landmarks: hand ? [hand.map(({ x, y }) => ({ x, y, z: 0, visibility: 0 }))] : [],
        worldLandmarks: [],
        handedness: [],
      };
    },
    close() {
      s.calls.push({ call: 'close', id });
      closed = true;
    },
  };
}

let made = 0;

export const FilesetResolver = {
  async forVisionTasks(basePath) {
    s.calls.push({ call: 'forVisionTasks', basePath });
    return {
      wasmLoaderPath: `${basePath}/vision_wasm_internal.js`,
      wasmBinaryPath: `${basePath}/vision_wasm_internal.wasm`,
    };
  },
};

export const HandLandmarker = {
  async createFromOptions(fileset, options) {
    made += 1;
    const id = made;
    s.calls.push({ call: 'createFromOptions', id, fileset, options: JSON.parse(JSON.stringify(options)) });
    if (s.holdCreation) await new Promise((resolve) => s.pending.push(resolve));
    if (s.failCreation) throw new Error('scripted model failure');
    s.calls.push({ call: 'created', id });
    return makeDetector(id);
  },
};
