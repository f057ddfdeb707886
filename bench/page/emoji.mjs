// Emoji picker figures of the page, in the real app and in Debian's Chromium with the stub bridge,
// each against a local service of its own: signed in, a direct chat open, the interface in
// Lithuanian,
//   - opening the picker from the composer until it is painted: the first opening after a page
//     load (and until the emoji font has loaded and its glyphs are painted), then later openings;
//   - a keystroke in its search field until the results are painted, for each letter of a
//     Lithuanian and an English word (the first keystroke of a page also starts loading the
//     language's search words).
// Prints a table; asserts nothing.
//   DISPLAY=:N QUILLAMAR_APP_BUILD=build/app node bench/page/emoji.mjs [page loads]
import {
  sleep, quantile, median, measureEach, appAvailable, serviceApi, signIn, signedIn, openChat, printTable, ms, ratio,
} from './runners.mjs';

const LOADS = Number(process.argv[2] || 5);
const LATER = 10;
const WORDS = ['širdis', 'smile'];

const PICKER_PAINTED = `() => {
  const p = document.getElementById('emoji-picker');
  return !p.classList.contains('hidden') && __bench.onScreen(p.querySelector('.emoji-section[data-category="smileys"] .emoji-cell'), null);
}`;

// Opens the picker as the composer's emoji button does; answers the time to it painted, and on
// request also to the emoji font's glyphs painted.
const timeOpening = (withFont) => `(async () => {
  const input = document.getElementById('friends-chat-input');
  const button = document.getElementById('friends-emoji-btn');
  const t0 = performance.now();
  showEmojiPicker(input, button, () => {});
  const t1 = await __bench.painted(${PICKER_PAINTED});
  if (!${withFont}) return [t1 - t0];
  await document.fonts.ready;
  await new Promise((r) => requestAnimationFrame(r));
  await __bench.afterPaint();
  const face = [...document.fonts].find((f) => /emoji/i.test(f.family) && f.status === 'loaded');
  return [t1 - t0, performance.now() - t0, !!face];
})()`;

// One letter typed into the search field: the value grows and the field's input event fires, as
// a key press does; answers the time to the results for the new text painted.
const typeLetter = (letter) => `(async () => {
  const search = document.getElementById('emoji-picker-search');
  const t0 = performance.now();
  search.value += ${JSON.stringify(letter)};
  search.dispatchEvent(new InputEvent('input', { bubbles: true, data: ${JSON.stringify(letter)}, inputType: 'insertText' }));
  const want = search.value.toLowerCase().trim();
  const t1 = await __bench.painted(() => emojiPickerState && emojiPickerState.query === want &&
    !document.getElementById('emoji-search-results').classList.contains('hidden'));
  return [t1 - t0, document.getElementById('emoji-search-grid').childElementCount];
})()`;

const clearSearch = `(() => {
  const search = document.getElementById('emoji-picker-search');
  search.value = '';
  search.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContent' }));
  return true;
})()`;

async function measure(runner) {
  const api = serviceApi(runner.service.base);
  const u = await api.register('austeja', 'Austėja');
  const f = await api.register('benas', 'Benas');
  await api.befriend(u, f);
  await api.send(f, u, 'Labas! 👋');
  await api.markRead(u, f);
  const w = await runner.openWindow();
  await w.evaluate(`(localStorage.setItem('quillamar_lang', 'lt'), true)`);
  await signIn(w, u);
  const out = { first: [], font: [], fontLoaded: true, later: [], firstKey: [], keys: [], hits: {} };
  for (let load = 0; load < LOADS; load++) {
    await w.reload();
    await signedIn(w);
    await openChat(w, f);
    await sleep(300);
    const [open, font, loaded] = await w.evaluate(timeOpening(true));
    out.first.push(open);
    out.font.push(font);
    out.fontLoaded &&= loaded;
    for (const word of WORDS) {
      for (const letter of word) {
        const [t, hits] = await w.evaluate(typeLetter(letter));
        if (word === WORDS[0] && letter === word[0]) out.firstKey.push(t);
        else out.keys.push(t);
        out.hits[word] = hits;
        await sleep(30);
      }
      await w.evaluate(clearSearch);
      await sleep(50);
    }
    for (let i = 0; i < LATER; i++) {
      await w.evaluate(`(closeEmojiPicker(), true)`);
      await sleep(50);
      out.later.push((await w.evaluate(timeOpening(false)))[0]);
    }
    await w.evaluate(`(closeEmojiPicker(), true)`);
    out.lang = await w.evaluate(`getCurrentLang()`);
    out.cells = await w.evaluate(`(showEmojiPicker(null, null, () => {}), document.querySelectorAll('#emoji-scroll .emoji-cell').length)`);
    await w.evaluate(`(closeEmojiPicker(), true)`);
  }
  out.size = await w.size();
  return out;
}

const results = await measureEach(measure);

const figures = (f) => [median(f.first), median(f.font), median(f.later), quantile(f.later, 0.9), median(f.firstKey), median(f.keys), Math.max(...f.keys)];
const rows = results.map(([name, f]) => [name, ...figures(f).map(ms)]);
const app = results.find(([n]) => n === 'Quillamar app');
const ref = results.find(([n]) => n === 'Chromium + stub bridge');
if (app && ref) {
  const [x, y] = [figures(app[1]), figures(ref[1])];
  rows.push(['app / Chromium', ...x.map((v, i) => ratio(v, y[i]))]);
}
printTable(`emoji picker (ms), median over ${LOADS} page loads; later openings ${LATER} a load`,
  ['runner', 'first open', 'first, font drawn', 'later open p50', 'p90', 'first key', 'key p50', 'key max'], rows, [
    'open: from showEmojiPicker (the composer\'s button handler) to the first frame with the picker\'s cells painted.',
    'font drawn: until the emoji font\'s pending loads ended and a frame was painted after them.',
    `keys: each letter of ${WORDS.map((x) => '"' + x + '"').join(' and ')} typed into the search field, to the results painted; first key: the first of a page load.`,
    ...results.map(([n, f]) => `${n}: ${f.rounds} rounds, interleaved; window ${f.size[0]}×${f.size[1]} at ${f.size[2]}×, language ${f.lang}, ${f.cells} cells, emoji font ${f.fontLoaded ? 'loaded' : 'NOT loaded'}, hits ${Object.entries(f.hits).map(([k, v]) => k + ' ' + v).join(', ')}`),
    ...(appAvailable() ? [] : ['(no app build or display: the app row is missing)']),
  ]);
process.exit(0);
