// ---------------------------------------------------------------- title bar and dialogs
import { $, invoke } from './bridge.js';
import { bindUpdateButton, closeUpdateModal, installUpdate } from './updates.js';

(function bindTitlebar() {
  const bind = (id, cmd) => {
    const el = $(id);
    if (el) el.addEventListener('click', () => { invoke(cmd, {}).catch(() => {}); });
  };
  bind('titlebar-minimize', 'window_minimize');
  bind('titlebar-maximize', 'window_maximize');
  bind('titlebar-close', 'window_close');
  const modal = $('update-modal');
  $('update-skip') && $('update-skip').addEventListener('click', closeUpdateModal);
  if (modal) modal.addEventListener('click', (e) => { if (e.target === modal) closeUpdateModal(); });
  $('update-install') && $('update-install').addEventListener('click', () => installUpdate());
  bindUpdateButton();
})();
