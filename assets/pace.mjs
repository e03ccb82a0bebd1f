// Where the scan's frames come from, and when. Animation frames show the
// preview's current frame, but a hidden page gets none: a slideshow that
// covers the browser stops them. The camera track's own frames keep coming
// whether the page is seen or not; reading them needs a processor.
//
// One loop hands one frame at a time to the scan step, from whichever
// source is in use; switching the source never lets two steps overlap.
// The browser's objects are passed in, so the loop runs on fakes too.

// A source: next(deliver) asks for one frame, handed to deliver as
// { image, now, time, clock, release() } (or null once the source has
// ended): now the rendering's time, time the frame's own where it has one
// (see pacer); cancel() drops the request and ends the source.

// Animation frames of win, when video has a frame not yet examined. The
// frame is delivered inside the animation frame's callback. A camera
// stream's current time moves on at every animation frame, not once per
// camera frame, so it never tells a new frame; evidence that one came does:
// the video frame callbacks (which run just before the animation frames of
// the same rendering) with the count of frames presented and the frame's
// media time, or, where they do not come, the count of frames the video
// decoded. A frame told by a callback carries its media time (time, on the
// clock "media"); one told by the count only the rendering's time.
//
// Chromium runs a video's frame callbacks in the document the video is in
// when a frame is presented; a callback pending as the float's window
// closes with the video in it is lost, and with it every later callback of
// that video, until its player is reset (a new srcObject). So the count
// takes over once it has moved on by stillFrames with no callback, and the
// callbacks again when one comes: the count at that callback tells whether
// its frame was the one examined last.
export const stillFrames = 3;

// The frames video has decoded, or undefined where the browser does not say.
export function decodedFrames(video) {
  const quality = video.getVideoPlaybackQuality?.();
  return quality ? quality.totalVideoFrames : video.webkitDecodedFrameCount;
}

export function animationFrames(win, video) {
  const told = typeof video.requestVideoFrameCallback === 'function';
  // The latest callback: its frame's count and media time (ms), and the
  // decoded count when it ran.
  let presented = -1;
  let media = 0;
  let countAt = decodedFrames(video);
  let called = false;
  // What was examined last, by either evidence.
  let seenPresented = -1;
  let seenCount;
  let byCount = !told;
  let handle = 0;
  let watching = 0;
  const watch = (now, { presentedFrames, mediaTime }) => {
    presented = presentedFrames;
    // Whole microseconds, as chromium keeps it, so that steps between
    // frames come out exact.
    media = Math.round(mediaTime * 1e6) / 1000;
    countAt = decodedFrames(video);
    called = true;
    watching = video.requestVideoFrameCallback(watch);
  };
  if (told) watching = video.requestVideoFrameCallback(watch);

  // The frame to examine at this animation frame, { time, clock, count },
  // or null.
  const fresh = () => {
    const count = decodedFrames(video);
    if (byCount && called) {
      byCount = false;
      if (countAt === seenCount) seenPresented = presented;
    }
    if (!byCount) {
      if (presented !== seenPresented) return { time: media, clock: 'media', count };
      if (count === undefined || countAt === undefined || count - countAt < stillFrames) return null;
      byCount = true;
    }
    called = false;
    if (count === undefined || count === seenCount) return null;
    return { time: undefined, clock: 'render', count };
  };

  return {
    next(deliver) {
      const ask = () => {
        handle = win.requestAnimationFrame((now) => {
          const frame = video.readyState >= 2 ? fresh() : null;
          if (frame) {
            seenPresented = presented;
            seenCount = frame.count;
            deliver({
              image: video, now, time: frame.time, clock: frame.clock, release() {},
            });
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
// read (milliseconds); a frame's timestamp is in microseconds, and is its
// time (on the clock "track").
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
        ask.deliver({
          image: value, now: last.taken, time: value.timestamp / 1000, clock: 'track', release: () => value.close(),
        });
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
// meanwhile. A step that throws, or whose wait fails, ends the loop and is
// passed to failed.
//
// A frame may carry its own time (time, in ms, on a clock named by clock:
// a capture time), else the rendering's time (now) stands for it. now given
// to step is the scan's time: each clock in turn is laid on it from its
// first frame (at that frame's now, or just after the last stamp if that is
// later), so a clock of any origin follows on from the one before, and
// within a clock the steps are the frames' own. A frame whose own time does
// not advance on its clock changes nothing and is passed over; one whose
// time goes back starts its clock again. Timestamps always increase, also
// across a switch.
export function pacer(step, failed) {
  let source = null;
  let busy = false;
  let stopped = false;
  let last = -Infinity;
  // The clock in use: its source and name, the newest own time and the
  // offset onto the scan's time.
  let clock = null;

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

  // The scan's time of a frame from from, or null if it changes nothing.
  const place = (from, { now, time, clock: name = 'render' }) => {
    const own = time ?? now;
    const kind = time === undefined ? 'render' : name;
    if (clock === null || clock.from !== from || clock.kind !== kind || (time !== undefined && own < clock.own)) {
      clock = {
        from, kind, own, offset: Math.max(now, last) - own,
      };
    } else if (time !== undefined && own === clock.own) {
      return null;
    }
    clock.own = own;
    return own + clock.offset;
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
    const at = place(from, got);
    if (at === null) {
      got.release();
      ask();
      return;
    }
    busy = true;
    let rest;
    try {
      rest = step(got.image, stamp(at));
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
