// A camera the test drives, in place of the page's getUserMedia: a canvas's
// capture stream that sends a frame only when asked (captureStream(0) and
// requestFrame), so it can run at any rate, stall and come back. Each frame
// is painted a colour of its own, so no two are alike.
//
// Installed with page.addInitScript(canvasCamera, { fps }); driven through
// window.camera:
//   fps        frames a second while running (0: only frame() sends)
//   stall()    sends nothing until run(); run(fps) starts again
//   frame()    sends one frame now
//   sent       frames sent, and sentAt their times (performance.now())
export function canvasCamera({ fps = 30, width = 640, height = 480 } = {}) {
  const cam = {
    fps,
    sent: 0,
    sentAt: [],
    track: null,
    timer: 0,
    paint: null,
    frame() {
      cam.paint?.();
    },
    stall() {
      clearTimeout(cam.timer);
      cam.timer = 0;
    },
    run(rate = cam.fps) {
      cam.stall();
      cam.fps = rate;
      if (!(rate > 0) || !cam.paint) return;
      // Each frame is due at a whole number of intervals from the first, so
      // late timers do not slow the camera down.
      const from = performance.now();
      let n = 0;
      const next = () => {
        cam.frame();
        n += 1;
        cam.timer = setTimeout(next, Math.max(0, from + (n * 1000) / rate - performance.now()));
      };
      next();
    },
  };
  window.camera = cam;
  const open = async () => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    const stream = canvas.captureStream(0);
    [cam.track] = stream.getVideoTracks();
    cam.paint = () => {
      cam.sent += 1;
      g.fillStyle = `hsl(${(cam.sent * 47) % 360} 40% 50%)`;
      g.fillRect(0, 0, width, height);
      cam.sentAt.push(performance.now());
      cam.track.requestFrame();
    };
    cam.run(cam.fps);
    return stream;
  };
  Object.defineProperty(navigator.mediaDevices, 'getUserMedia', { value: open, configurable: true });
}
