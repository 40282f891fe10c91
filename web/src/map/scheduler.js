// Redraw scheduling: however many changes arrive, at most one draw per animation
// frame. Each draw is timed; a benchmark that installs a probe array on the page
// reads the times from it (nothing is kept otherwise). A request that schedules a
// frame is recorded as well, so a reader of the probe can tell that the canvas shows
// every change so far: the last of the two records is a frame.

import { probe } from './probe.js';

export function createRedrawScheduler(draw, requestFrame = (cb) => globalThis.requestAnimationFrame(cb), cancelFrame = (id) => globalThis.cancelAnimationFrame(id)) {
  let pending = false;
  let handle = null;
  let stopped = false;

  function frame() {
    pending = false;
    handle = null;
    if (stopped) return;
    const t0 = performance.now();
    draw();
    probe('frame', performance.now() - t0);
  }

  return {
    get pending() {
      return pending;
    },
    request() {
      if (pending || stopped) return;
      pending = true;
      probe('request', 0);
      handle = requestFrame(frame);
    },
    /** No draw after this (the view is gone). */
    stop() {
      stopped = true;
      if (handle !== null) cancelFrame(handle);
      handle = null;
      pending = false;
    },
  };
}
