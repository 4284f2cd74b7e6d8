'use strict';
// Counting, in the page, the animation frames without a playing frame around
// clip switches: used by the seamless test and by the soak benchmarks. Pass
// measure to addInitScript, or evaluate it in a loaded page; the counters are
// in window.__seam.

// Runs in the page before its own script (test-only). A frame counts as
// playing when exactly one element carries "on", it holds a decoded picture,
// it is neither paused nor ended, and its position moved since the last frame.
function measure() {
  const m = window.__seam = {
    frames: 0,        // animation frames since the first clip appeared
    switches: 0,      // changes of the visible element
    noPicture: 0,     // no single visible element with a decoded picture: black or transparent
    held: 0,          // the visible element paused or ended: the next start not done yet
    startStill: 0,    // a clip just shown whose picture does not move yet (its playback starting)
    endStill: 0,      // a clip run out to its end still on screen: the next one not shown yet
    midStill: 0,      // the position of a playing clip not moving anywhere else
    slowFrames: 0,    // frames of a visible clip playing its tail slower (the next one starting)
    slowSwitches: 0,  // switches after such a slower tail
    maxGapMs: 0,      // longest time between two newly presented video frames on screen
    cut: [],          // per switch: seconds left of the clip taken off the screen, as of the frame before
    skipped: [],      // per switch: position of the clip that came on when it appeared
    starts: [],       // per start of a clip: when, and how much the visible clip still had to run
    lost: [],         // per frame counted above (at most 200): when, which counter, both elements
    firstShownAt: 0,  // wall clock (ms) of the first frame with a clip on
    reopened: [],     // per end of a closed period: wall clock (ms) it ended and the first clip came on
    stop: false,
  };
  // Per element, when it last presented a new video frame (the browser calls
  // back only for an element it draws) and how many it has presented: a
  // frame counted below with a picture presented within the last video frame
  // was a still clock reading, not a still picture.
  const shown = new Map();
  const state = (v, now) => {
    const p = shown.get(v);
    return { id: v.id, on: v.classList.contains('on'), pos: +v.currentTime.toFixed(3),
      dur: +(v.duration || 0).toFixed(3), paused: v.paused, ended: v.ended, ready: v.readyState,
      presented: p ? p.frames : 0, sincePresentedMs: p ? Math.round(now - p.at) : null,
      presentedPos: p ? +p.mediaTime.toFixed(3) : null };
  };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (!m.stop && m.frames) {
      const shown = [...document.querySelectorAll('#area video')].find((v) => v.classList.contains('on'));
      m.starts.push({ t: Math.round(performance.now()), id: this.id,
        left: shown ? +(shown.duration - shown.currentTime).toFixed(3) : null });
    }
    return play.apply(this, arguments);
  };
  const lose = (kind, now, vids) => {
    m[kind]++;
    if (m.lost.length < 200) {
      m.lost.push({ t: Math.round(now), frame: m.frames, kind, vids: vids.map((v) => state(v, now)) });
    }
  };
  let lastEl = null;
  let lastPos = -1;
  let lastDur = 0;
  let shownAt = 0;
  let slowed = false;
  let lastPresented = 0;
  // Before the page's own script (an init script) or into a page already
  // loaded (the soak joins the player's running page).
  const begin = () => {
    const vids = [...document.querySelectorAll('#area video')];
    for (const v of vids) {
      const onFrame = (now, meta) => {
        shown.set(v, { at: now, frames: meta.presentedFrames, mediaTime: meta.mediaTime });
        if (!m.stop && v.classList.contains('on') && !document.documentElement.classList.contains('closed')) {
          if (lastPresented) m.maxGapMs = Math.max(m.maxGapMs, now - lastPresented);
          lastPresented = now;
        }
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    }
    // While the point is closed by its hours the screen is black on
    // purpose: nothing is counted, and the first clip after the opening
    // starts afresh like the first of all.
    let closedSince = 0;
    let reopenedAt = 0;
    const tick = (now) => {
      const on = vids.filter((v) => v.classList.contains('on'));
      const closed = document.documentElement.classList.contains('closed');
      if (closed && !closedSince) {
        closedSince = Date.now();
        lastEl = null;
        lastPresented = 0;
      } else if (!closed && closedSince) {
        closedSince = 0;
        reopenedAt = Date.now();
      }
      if (reopenedAt && on.length) {
        m.reopened.push({ at: reopenedAt, shownAt: Date.now() });
        reopenedAt = 0;
      }
      if (on.length && !m.firstShownAt) m.firstShownAt = Date.now();
      if (!m.stop && !closedSince && !reopenedAt && (m.frames || on.length)) {
        m.frames++;
        const v = on.length === 1 ? on[0] : null;
        if (!v || v.readyState < 2 || v.error || !v.videoWidth) {
          lose('noPicture', now, vids);
        } else {
          if (v !== lastEl) shownAt = now;
          if (lastEl && v !== lastEl) {
            m.switches++;
            if (slowed) m.slowSwitches++;
            slowed = false;
            m.cut.push(lastDur - lastPos);
            m.skipped.push(v.currentTime);
          }
          if (v.playbackRate < 1) {
            m.slowFrames++;
            slowed = true;
          }
          if (v.paused || v.ended) lose('held', now, vids);
          else if (v === lastEl && v.currentTime === lastPos) {
            if (now - shownAt < 300) lose('startStill', now, vids);
            else if (v.currentTime > v.duration - 0.05) lose('endStill', now, vids);
            else m.midStill++;
          }
          lastEl = v;
          lastPos = v.currentTime;
          lastDur = v.duration;
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', begin);
  else begin();
}

module.exports = { measure };
