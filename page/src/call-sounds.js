// ---------------------------------------------------------------- ring tones
// `CallSounds`: when the incoming ring and the outgoing ringback sound (their tones are drawn by
// call-tones.js). The ring is two beeps every 2.2 s, the ringback a pair of pulses every 3.6 s.
import { beep, restTones, ringbackPulse, wakeTones } from './call-tones.js';

var CallSounds = (function () {
  let ringTimer = null;
  let ringSecondBeep = null;
  let ringing = false;
  let ringbackTimer = null;

  function ringCycle() {
    if (ringSecondBeep) clearTimeout(ringSecondBeep);
    beep(800, 0.4, 0.22);
    ringSecondBeep = setTimeout(() => {
      ringSecondBeep = null;
      if (ringing) beep(800, 0.4, 0.22);
    }, 450);
  }

  // Once nothing rings and the last tone has died away.
  function rest() {
    restTones(() => ringing || !!ringbackTimer);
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
    wakeTones();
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
    wakeTones();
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
