// ---------------------------------------------------------------- tone synthesis
// The sounds of a call drawn with Web Audio oscillators. One audio context is made on first use
// and kept; where none can be made every tone is silent. Once the sounds are idle it is
// suspended, so that it gives its output stream back to the sound server.

let ctx = null;
let ctxFailed = false;
let idleTimer = null;

function context() {
  if (ctx || ctxFailed) return ctx;
  const AC = window.AudioContext || window.webkitAudioContext;
  try {
    ctx = AC ? new AC() : null;
  } catch (_) {
    ctx = null;
  }
  if (!ctx) ctxFailed = true;
  return ctx;
}

// Before a sound starts: the context made (or found) and running.
function wakeTones() {
  const c = context();
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
  if (c && c.state === 'suspended' && typeof c.resume === 'function') {
    try { Promise.resolve(c.resume()).catch(() => {}); } catch (_) { /* stays suspended */ }
  }
}

// One sine whose gain starts at `gain` and falls exponentially to 0.001 over `seconds`.
function tone(c, freq, start, seconds, gain) {
  try {
    const osc = c.createOscillator();
    const g = c.createGain();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(freq, start);
    g.gain.setValueAtTime(gain, start);
    g.gain.exponentialRampToValueAtTime(0.001, start + seconds);
    osc.connect(g);
    g.connect(c.destination);
    osc.start(start);
    osc.stop(start + seconds);
  } catch (_) { /* a tone that cannot play stays silent */ }
}

function beep(freq, seconds, gain) {
  const c = context();
  if (!c) return;
  tone(c, freq, c.currentTime, seconds, gain);
}

// Two short pulses of the 440 + 480 Hz pair.
function ringbackPulse() {
  const c = context();
  if (!c) return;
  const now = c.currentTime;
  for (const at of [0.02, 0.40]) {
    tone(c, 440, now + at, 0.16, 0.055);
    tone(c, 480, now + at, 0.16, 0.055);
  }
}

// Suspends the context a second after the last sound (the longest tone lasts 0.4 s), unless
// busy() says a sound is going on by then.
function restTones(busy) {
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    idleTimer = null;
    if (busy() || !ctx || ctx.state !== 'running' || typeof ctx.suspend !== 'function') return;
    try { Promise.resolve(ctx.suspend()).catch(() => {}); } catch (_) { /* stays running */ }
  }, 1000);
}

export {
  beep, restTones, ringbackPulse, wakeTones,
};
