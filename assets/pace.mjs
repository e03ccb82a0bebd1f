// Where the scan's frames come from, and when. Animation frames show the
// preview's current frame, but a hidden page gets none: a slideshow that
// covers the browser stops them. The camera track's own frames keep coming
// whether the page is seen or not; reading them needs a processor.
//
// One loop hands one frame at a time to the scan step, from whichever
// source is in use; switching the source never lets two steps overlap.
// The browser's objects are passed in, so the loop runs on fakes too.

// A source: next(deliver) asks for one frame, handed to deliver as
// { image, now, release() } (or null once the source has ended); cancel()
// drops the request and ends the source.

// Animation frames of win, when video has a frame not yet examined. The
// frame is delivered inside the animation frame's callback. A camera
// stream's current time moves on at every animation frame, not once per
// camera frame, so where the video reports the frames it presents (video
// frame callbacks, which run just before the animation frames of the same
// rendering) their count tells a new frame; where it does not, a new video
// time does. The callback is asked for again at every animation frame, and
// after a second of animation frames without one a new video time counts
// again: as the preview came back from the float's window, callbacks were
// seen not to come at all, and the scan would have waited for them for good.
export const stillFrames = 60;

export function animationFrames(win, video) {
  const told = typeof video.requestVideoFrameCallback === 'function';
  let presented = -1;
  let quiet = 0;
  let seenFrame = -1;
  let seenTime = -1;
  let handle = 0;
  let watching = 0;
  const watch = (now, { presentedFrames }) => {
    presented = presentedFrames;
    quiet = 0;
    watching = video.requestVideoFrameCallback(watch);
  };
  const rewatch = () => {
    video.cancelVideoFrameCallback(watching);
    watching = video.requestVideoFrameCallback(watch);
  };
  if (told) rewatch();
  return {
    next(deliver) {
      const ask = () => {
        handle = win.requestAnimationFrame((now) => {
          if (told) {
            rewatch();
            quiet += 1;
          }
          const counted = told && quiet <= stillFrames;
          const fresh = counted ? presented !== seenFrame : video.currentTime !== seenTime;
          if (video.readyState >= 2 && fresh) {
            seenFrame = presented;
            seenTime = video.currentTime;
            deliver({ image: video, now, release() {} });
          } else {
            ask();
          }
        });
      };
      ask();
    },
    cancel() {
      win.cancelAnimationFrame(handle);
      if (told) video.cancelVideoFrameCallback(watching);
    },
  };
}

// The camera track's frames, through one processor made for a clone of the
// track and kept until stop(): chromium counts a frame that a cancelled
// processor was about to hand over against the camera's few frames until it
// is garbage collected, and with enough of them no processor on that camera
// gets a frame again. So the float's openings share this one, and a closed
// float only stops reading: one read at most is then still pending, and the
// frame it brings is closed unseen.
//
// source() gives a source for the loop; cancelling it ends that source
// alone. The processor keeps only the newest frame unread, so a slow step
// drops frames rather than falling behind. A frame taken in while the step
// before still ran (or while no source read) is passed over for the next
// one: it is older than the next will be, and examining it at once would
// keep the detector busy back to back, a core's worth of work where
// animation frames leave gaps. Only one is passed over per frame asked for,
// so odd timestamps cannot starve the scan. now() gives the time of a frame
// read (milliseconds); a frame's timestamp is in microseconds.
export function trackFrames(Processor, track, now) {
  const own = track.clone();
  const reader = new Processor({ track: own, maxBufferSize: 1 }).readable.getReader();
  let stopped = false;
  let ended = false;
  let reading = false;
  // The ask of the source in use: { deliver, stale }, or null.
  let wanted = null;
  let last = null;

  const end = () => {
    ended = true;
    const ask = wanted;
    wanted = null;
    ask?.deliver(null);
  };

  const read = () => {
    if (reading || ended || !wanted) return;
    reading = true;
    reader.read().then(({ value, done }) => {
      reading = false;
      const ask = wanted;
      if (stopped || done) {
        value?.close();
        if (!stopped) end();
      } else if (!ask) {
        value.close();
      } else if (ask.stale(value)) {
        value.close();
        ask.stale = () => false;
        read();
      } else {
        wanted = null;
        last = { taken: now(), timestamp: value.timestamp };
        ask.deliver({ image: value, now: last.taken, release: () => value.close() });
      }
    }, () => {
      reading = false;
      if (!stopped) end();
    });
  };

  return {
    source() {
      let mine = null;
      return {
        next(deliver) {
          if (ended) {
            deliver(null);
            return;
          }
          const before = last;
          const busy = before ? now() - before.taken : 0;
          mine = {
            deliver,
            stale: (frame) => before !== null && (frame.timestamp - before.timestamp) / 1000 < busy,
          };
          wanted = mine;
          read();
        },
        cancel() {
          if (wanted === mine) wanted = null;
          mine = null;
        },
      };
    },
    stop() {
      if (stopped) return;
      stopped = true;
      ended = true;
      wanted = null;
      reader.cancel().catch(() => {});
      own.stop();
    },
  };
}

// source, watched: frames counts the frames it brought, and waited() is
// how long (milliseconds by now()) the frame asked of it has been awaited,
// 0 while none is asked.
export function watched(source, now) {
  let since = null;
  return {
    frames: 0,
    next(deliver) {
      since = now();
      source.next((got) => {
        since = null;
        if (got) this.frames += 1;
        deliver(got);
      });
    },
    cancel() {
      since = null;
      source.cancel();
    },
    waited() {
      return since === null ? 0 : now() - since;
    },
  };
}

// Runs step(image, now) on each frame of the source in use. The image is
// only good until step returns: the frame is released then, and whatever
// step still waits for (a reply) it waits for without it; no frame is taken
// meanwhile. Timestamps always increase, also across a switch. A step that
// throws, or whose wait fails, ends the loop and is passed to failed.
export function pacer(step, failed) {
  let source = null;
  let busy = false;
  let stopped = false;
  let last = -Infinity;

  // The detector reads a timestamp as whole microseconds (cut, not rounded)
  // and refuses one that names no later microsecond than the call before. A
  // reading that would is replaced by the next microsecond, given as its
  // middle: a whole number of microseconds in milliseconds may come out a
  // hair short, and be read as the one before.
  const micro = (ms) => Math.floor(ms * 1000);
  const stamp = (now) => {
    last = micro(now) > micro(last) ? now : (micro(last) + 1.5) / 1000;
    return last;
  };

  function stop() {
    stopped = true;
    source?.cancel();
    source = null;
  }

  function fail(error) {
    stop();
    failed(error);
  }

  function ask() {
    if (stopped || busy || !source) return;
    const from = source;
    from.next((got) => take(from, got));
  }

  function take(from, got) {
    if (stopped || from !== source) {
      got?.release();
      return;
    }
    if (!got) return;
    busy = true;
    let rest;
    try {
      rest = step(got.image, stamp(got.now));
    } catch (error) {
      busy = false;
      fail(error);
      return;
    } finally {
      got.release();
    }
    Promise.resolve(rest).then(() => {
      busy = false;
      ask();
    }, (error) => {
      busy = false;
      fail(error);
    });
  }

  return {
    // Takes frames from next from now on; the source before is cancelled.
    use(next) {
      if (stopped) {
        next.cancel();
        return;
      }
      source?.cancel();
      source = next;
      ask();
    },
    stop,
  };
}
