// Finding the delay of known bursts in a recording: the bursts (exponential sweeps), and the
// peak of the normalised cross-correlation of each fed burst with what was heard.
export const RATE = 48000;
export const CHIRP_S = 0.25;
const MIN_NCC = 0.3;           // a burst whose best match is weaker than this counts as lost

// An exponential sweep 200 Hz .. 7 kHz (falling when `down`) with 10 ms raised-cosine edges:
// wide-band, with one sharp correlation peak, barely like its reverse, and loud enough that
// voice-activity gates pass it.
export function chirp(down) {
  const n = Math.round(CHIRP_S * RATE);
  const f0 = 200;
  const k = 7000 / f0;
  const edge = RATE / 100;
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const t = i / RATE;
    const phase = (2 * Math.PI * f0 * CHIRP_S / Math.log(k)) * (Math.pow(k, t / CHIRP_S) - 1);
    const w = i < edge ? 0.5 - 0.5 * Math.cos(Math.PI * i / edge) : i >= n - edge ? 0.5 - 0.5 * Math.cos(Math.PI * (n - 1 - i) / edge) : 1;
    out[down ? n - 1 - i : i] = 12000 * w * Math.sin(phase);
  }
  return out;
}

// In-place radix-2 complex FFT (inverse when `inv`, unscaled).
export function fft(re, im, inv) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = ((inv ? 2 : -2) * Math.PI) / len;
    const wr = Math.cos(ang);
    const wi = Math.sin(ang);
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr; im[b] = im[a] - ti;
        re[a] += tr; im[a] += ti;
        const nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

// Best lag of `s` inside `o` by normalised cross-correlation: { lag, ncc }.
export function bestLag(s, o) {
  let n = 1;
  while (n < s.length + o.length) n <<= 1;
  const ar = new Float64Array(n); const ai = new Float64Array(n);
  const br = new Float64Array(n); const bi = new Float64Array(n);
  ar.set(o); br.set(s);
  fft(ar, ai, false); fft(br, bi, false);
  for (let i = 0; i < n; i++) {
    const r = ar[i] * br[i] + ai[i] * bi[i];   // O * conj(S)
    const m = ai[i] * br[i] - ar[i] * bi[i];
    ar[i] = r; ai[i] = m;
  }
  fft(ar, ai, true);
  let es = 0;
  for (const v of s) es += v * v;
  const prefix = new Float64Array(o.length + 1);
  for (let i = 0; i < o.length; i++) prefix[i + 1] = prefix[i] + o[i] * o[i];
  let best = { lag: -1, ncc: 0 };
  for (let lag = 0; lag + s.length <= o.length; lag++) {
    const eo = prefix[lag + s.length] - prefix[lag];
    if (eo <= 0) continue;
    const ncc = ar[lag] / n / Math.sqrt(es * eo);
    if (ncc > best.ncc) best = { lag, ncc };
  }
  return best;
}

// Where each burst begins in the clean recording of the feed (the reference itself, written
// digitally: any sample above the noise floor after a silence starts one).
function burstStarts(x) {
  const starts = [];
  let quietSince = 0;
  for (let i = 0; i < x.length; i++) {
    if (Math.abs(x[i]) > 200) {
      if (i - quietSince > RATE * 0.3) starts.push(i);
      quietSince = i;
    }
  }
  return starts;
}

// Delay of every burst of `ref` found in `heard`, in ms.
export function delays(ref, heard, maxDelayMs) {
  const pre = RATE / 100;
  const len = Math.round(CHIRP_S * RATE) + 2 * pre;
  const found = [];
  let lost = 0;
  for (const i of burstStarts(ref.x)) {
    const s0 = i - pre;
    if (s0 < 0 || s0 + len > ref.x.length) continue;
    const t = ref.timeOf(s0);
    const o0 = heard.indexAt(t - 20);
    const olen = len + Math.round(((maxDelayMs + 20) * RATE) / 1000);
    if (o0 < 0 || o0 + olen > heard.x.length) continue;
    const r = bestLag(ref.x.subarray(s0, s0 + len), heard.x.subarray(o0, o0 + olen));
    if (r.ncc < MIN_NCC) { lost++; continue; }
    found.push({ ms: heard.timeOf(o0 + r.lag) - t, ncc: r.ncc });
  }
  return { found, lost };
}
