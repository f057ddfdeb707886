// ---------------------------------------------------------------- ring tones
// `CallSounds`: the incoming ring and the outgoing ringback, drawn with Web Audio oscillators.
// One audio context is made on first use and kept; where none can be made every tone is silent.
// Between rings it is suspended, so that it gives its output stream back to the sound server.

var CallSounds = (function () {
  let ctx = null;
  let ctxFailed = false;
  let idleTimer = null;
  let ringTimer = null;
  let ringSecondBeep = null;
  let ringing = false;
  let ringbackTimer = null;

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

  function awake(c) {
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

  function ringCycle() {
    if (ringSecondBeep) clearTimeout(ringSecondBeep);
    beep(800, 0.4, 0.22);
    ringSecondBeep = setTimeout(() => {
      ringSecondBeep = null;
      if (ringing) beep(800, 0.4, 0.22);
    }, 450);
  }

  function ringbackPulse() {
    const c = context();
    if (!c) return;
    const now = c.currentTime;
    for (const at of [0.02, 0.40]) {
      tone(c, 440, now + at, 0.16, 0.055);
      tone(c, 480, now + at, 0.16, 0.055);
    }
  }

  // Once nothing rings and the last tone has died away (the longest lasts 0.4 s).
  function rest() {
    if (idleTimer) clearTimeout(idleTimer);
    idleTimer = setTimeout(() => {
      idleTimer = null;
      if (ringing || ringbackTimer || !ctx || ctx.state !== 'running' || typeof ctx.suspend !== 'function') return;
      try { Promise.resolve(ctx.suspend()).catch(() => {}); } catch (_) { /* stays running */ }
    }, 1000);
  }

  function stopRing() {
    ringing = false;
    if (ringTimer) clearInterval(ringTimer);
    if (ringSecondBeep) clearTimeout(ringSecondBeep);
    ringTimer = null;
    ringSecondBeep = null;
    rest();
  }

  function startRing() {
    stopRing();
    awake(context());
    ringing = true;
    ringCycle();
    ringTimer = setInterval(ringCycle, 2200);
  }

  function stopOutgoingRing() {
    if (ringbackTimer) clearInterval(ringbackTimer);
    ringbackTimer = null;
    rest();
  }

  function startOutgoingRing() {
    stopOutgoingRing();
    awake(context());
    ringbackPulse();
    ringbackTimer = setInterval(ringbackPulse, 3600);
  }

  function stopAll() {
    stopRing();
    stopOutgoingRing();
  }

  return {
    startRing, stopRing, startOutgoingRing, stopOutgoingRing, stopAll,
    get ringing() { return ringing; },
    get ringingBack() { return ringbackTimer !== null; },
  };
})();

export {
  CallSounds,
};
