// A video element of a page (an app's or a Chromium page's: anything with `evaluate`) as a test
// sees it: its state, its frame counter, the mean brightness of its picture drawn on a small
// canvas, and the width it is shown at.
import assert from 'node:assert/strict';
import { waitFor } from './page-browser.mjs';

const js = (v) => JSON.stringify(v);

export const probeVideo = (page, id) => page.evaluate(`(() => {
  const v = document.getElementById(${js(id)});
  if (!v) return null;
  const q = typeof v.getVideoPlaybackQuality === 'function' ? v.getVideoPlaybackQuality() : null;
  let luma = null;
  if (v.readyState >= 2 && v.videoWidth > 0) {
    const c = document.createElement('canvas');
    c.width = 64; c.height = 36;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let s = 0;
    for (let i = 0; i < d.length; i += 4) s += 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
    luma = s / (d.length / 4);
  }
  const box = v.getBoundingClientRect();
  return { readyState: v.readyState, width: v.videoWidth, height: v.videoHeight, paused: v.paused, hasStream: !!v.srcObject,
    frames: q ? q.totalVideoFrames : null, time: v.currentTime, luma, shownWidth: Math.round(box.width) };
})()`);

// Plays: a picture with a size whose frames and time keep advancing over a second. Answers the
// later probe with the frames of that second as `fps`.
export async function videoPlaying(page, id, what) {
  const first = await waitFor(async () => {
    const p = await probeVideo(page, id);
    return p && p.readyState >= 2 && p.width > 0 && p.frames > 0 && p;
  }, what + ' plays', 30000);
  // Frames over one second: the time is what is measured.
  await new Promise((r) => setTimeout(r, 1000));
  const later = await probeVideo(page, id);
  assert.ok(later.frames > first.frames + 5, `${what}: frames do not advance ${js([first, later])}`);
  assert.ok(later.time > first.time, `${what}: time does not advance ${js([first, later])}`);
  return { ...later, fps: later.frames - first.frames };
}
