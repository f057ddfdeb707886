// Emergency update notice: independent of main.js, so that a release whose main script fails to
// start can still be replaced. Shows a download layer when a newer version exists and main.js has
// not reported itself within 2500 ms.
(function () {
  'use strict';
  const cfg = window.APP_CONFIG;
  if (!cfg || !cfg.serverUrl) return;
  const base = String(cfg.serverUrl).replace(/\/$/, '');
  const started = Date.now();
  let manifest = null;
  let deadlinePassed = false;

  function parts(v) {
    const p = String(v == null ? '' : v).split('.');
    const out = [];
    for (let i = 0; i < 3; i++) {
      const s = p[i];
      out.push(s !== undefined && /^\d+$/.test(s) ? Number(s) : 0);
    }
    return out;
  }

  function newer(latest, current) {
    const a = parts(latest);
    const b = parts(current);
    for (let i = 0; i < 3; i++) {
      if (a[i] !== b[i]) return a[i] > b[i];
    }
    return false;
  }

  function show(m) {
    if (window._mainJsLoaded || document.getElementById('emergency-update-overlay')) return;
    const plat = m.platforms && m.platforms['windows-x86_64'];
    const href = (plat && plat.url) || base + '/releases/Quillamar_' + m.version + '_x64-setup.exe';
    const layer = document.createElement('div');
    layer.id = 'emergency-update-overlay';
    const box = document.createElement('div');
    box.className = 'emergency-update-box';
    const h = document.createElement('h2');
    h.textContent = 'Nauja versija ' + m.version;
    const p = document.createElement('p');
    p.textContent = 'Atsisiųsk ir įdiek – programėlė gali neveikti teisingai.';
    const a = document.createElement('a');
    a.className = 'emergency-update-link';
    a.textContent = 'Atsisiųsti naują versiją';
    a.setAttribute('href', String(href));
    a.setAttribute('target', '_blank');
    a.setAttribute('rel', 'noopener noreferrer');
    const small = document.createElement('small');
    small.textContent = 'Arba atidaryk naršyklėje: ' + base;
    box.append(h, p, a, small);
    layer.appendChild(box);
    (document.body || document.documentElement).appendChild(layer);
  }

  fetch(base + '/latest.json', { cache: 'no-store' })
    .then((r) => r.json())
    .then((m) => {
      if (deadlinePassed || !m || typeof m !== 'object') return;
      if (newer(m.version, cfg.version)) manifest = m;
    })
    .catch(() => {});

  setTimeout(() => {
    deadlinePassed = true;
    if (manifest && !window._mainJsLoaded) show(manifest);
  }, Math.max(0, 2500 - (Date.now() - started)));

  window.__emergencyUpdate = { parts, newer };
})();
