// The theme's values as the page must compute them: variables, the fixed colours that carry a
// meaning, the frame's sizes and the stacking order of the floating layers. `themeMismatches`
// runs in the page (the real app or Chromium) and answers every value that differs.

// [what, selector or probe, CSS property or variable, expected computed value]
// A probe ("probe:" followed by classes, with ">" between nested elements) is made for the check
// and removed after it, for layers the page only builds when they are opened.
export const THEME = [
  // variables on the document root
  ['font', ':root', '--font', '"Segoe UI", system-ui, -apple-system, BlinkMacSystemFont, sans-serif'],
  ['emoji font', ':root', '--font-emoji', '"Noto Color Emoji", "Segoe UI Emoji", "Apple Color Emoji", sans-serif'],
  ['ground', ':root', '--bg', '#1a1a1e'],
  ['side ground', ':root', '--bg-side', '#222226'],
  ['panel ground', ':root', '--bg-panel', '#222226'],
  ['input ground', ':root', '--bg-input', '#2a2a2e'],
  ['user bar ground', ':root', '--bg-user-bar', '#2a2a2e'],
  ['accent', ':root', '--accent', '#00c853'],
  ['text', ':root', '--text', '#e0e0e0'],
  ['dim text', ':root', '--text-dim', '#888'],
  ['border', ':root', '--border', '#333'],
  ['scrollbar size', ':root', '--scrollbar-size', '8px'],
  ['scrollbar thumb', ':root', '--scrollbar-thumb', '#4a4a4f'],
  ['scrollbar thumb hover', ':root', '--scrollbar-thumb-hover', '#5a5a5f'],
  ['scrollbar track', ':root', '--scrollbar-track', 'transparent'],
  ['header row height', ':root', '--header-row-height', '56px'],
  ['new-chat search height', ':root', '--new-chat-search-min-height', '40px'],
  ['new-chat search padding', ':root', '--new-chat-search-padding', '8px 12px'],
  ['new-chat tag gap', ':root', '--new-chat-tag-gap', '4px'],
  ['new-chat input padding', ':root', '--new-chat-input-padding-y', '6px'],
  ['sidebar width', '.app', '--sidebar-width', '370px'],
  ['call stage height unset', '#dm-call-stage', 'height', '280px'],

  // fixed colours
  ['online dot', 'probe:status-dot online', 'background-color', 'rgb(34, 197, 94)'],
  ['offline dot', 'probe:status-dot offline', 'background-color', 'rgb(107, 114, 128)'],
  ['unread badge', 'probe:badge', 'background-color', 'rgb(229, 57, 53)'],
  ['request badge', 'probe:friend-item-badge', 'background-color', 'rgb(229, 57, 53)'],
  ['muted slash', 'probe:icon-btn muted', '::after background-color', 'rgb(229, 57, 53)'],
  ['log-out text', 'probe:settings-logout', 'color', 'rgb(229, 57, 53)'],
  ['reject button', 'probe:call-reject', 'background-color', 'rgb(198, 40, 40)'],
  ['end-call button', 'probe:icon-btn dm-call-end', 'background-color', 'rgb(198, 40, 40)'],
  ['voice disconnect', '#voice-leave-btn', 'background-color', 'rgb(198, 40, 40)'],
  ['remove-friend button', '#remove-friend-modal-confirm', 'background-color', 'rgb(237, 66, 69)'],
  ['destructive menu item', 'probe:context-menu-item danger', 'color', 'rgb(229, 115, 115)'],
  ['microphone on', 'probe:call-mini-mic active', 'background-color', 'rgb(34, 197, 94)'],
  ['microphone off', 'probe:call-bar-mic inactive', 'background-color', 'rgb(239, 68, 68)'],
  ['outgoing-call title', 'probe:call-modal-outgoing>modal-title', 'color', 'rgb(34, 197, 94)'],
  ['selected friend row', 'probe:friend-item selected', 'background-color', 'rgb(58, 58, 63)'],
  ['call stage ground', '#dm-call-stage', 'background-color', 'rgb(10, 10, 12)'],
  ['emoji picker ground', '#emoji-picker', 'background-color', 'rgb(47, 49, 54)'],
  ['transfer sent', 'probe:p2p-file-sent>p2p-sender-status', 'color', 'rgb(74, 222, 128)'],
  ['transfer interrupted', 'probe:p2p-file-interrupted>p2p-file-stats', 'color', 'rgb(239, 68, 68)'],

  // the frame
  ['title bar height', '.titlebar', 'height', '32px'],
  ['title bar ground', '.titlebar', 'background-color', 'rgb(34, 34, 38)'],
  ['window button width', '#titlebar-close', 'width', '46px'],
  ['window button height', '#titlebar-close', 'height', '32px'],
  ['update button width', '#update-btn', 'width', '28px'],
  ['update button height', '#update-btn', 'height', '24px'],
  ['close glyph size', 'probe:app-close', 'font-size', '12px'],
  ['resize handle', '#sidebar-resize-handle', 'width', '6px'],
  ['server rail', '#server-rail', 'width', '60px'],
  ['body text', 'body', 'font-size', '13px'],
  ['members sidebar', '#group-members-sidebar', 'width', '320px'],
  ['user-card sidebar', '#user-card-sidebar', 'width', '320px'],

  // stacking order
  ['language drop-down', 'probe:lang-dropdown-panel', 'z-index', '100'],
  ['remove-friend popover', 'probe:user-card-remove-popover', 'z-index', '100'],
  ['skin-tone button', 'probe:emoji-skin-btn', 'z-index', '11'],
  ['skin-tone menu', 'probe:emoji-skin-menu', 'z-index', '10'],
  ['dialog overlay', 'probe:modal-overlay', 'z-index', '1000'],
  ['image preview', '#image-preview-modal', 'z-index', '1000'],
  ['incoming-call card', '#call-modal', 'z-index', '1000'],
  ['image preview toolbar', 'probe:image-preview-toolbar', 'z-index', '1001'],
  ['image preview close', 'probe:image-preview-close', 'z-index', '1001'],
  ['avatar editor open', 'probe:modal-overlay avatar-edit-modal visible', 'z-index', '1001'],
  ['image preview menu', 'probe:image-preview-menu', 'z-index', '1002'],
  ['emoji picker', '#emoji-picker', 'z-index', '2000'],
  ['context menu', '#message-context-menu', 'z-index', '2000'],
  ['audio popup', '#audio-popup', 'z-index', '2000'],
  ['sign-in screen', '#auth-overlay', 'z-index', '5000'],
  ['drop overlay', '#drop-overlay-full', 'z-index', '9999'],
  ['toast', '#toast', 'z-index', '10000'],
  ['settings dialog', '#settings-modal', 'z-index', '12000'],
  ['emergency update notice', 'probe:emergency', 'z-index', '999999'],
];

// The page-side check, as an expression for `evaluate`.
export function themeCheckExpression(table = THEME) {
  return `(${pageCheck.toString()})(${JSON.stringify(table)})`;
}

/* global document, getComputedStyle */
function pageCheck(table) {
  const out = [];
  for (const [what, target, prop, want] of table) {
    let el = null;
    let made = null;
    if (target === 'probe:emergency') {
      made = el = document.createElement('div');
      el.id = 'emergency-update-overlay';
      if (document.getElementById(el.id)) { made = null; el = document.getElementById(el.id); } else document.body.append(el);
    } else if (target.startsWith('probe:')) {
      let parent = document.body;
      for (const classes of target.slice(6).split('>')) {
        const e = document.createElement(classes.includes('icon-btn') || classes.includes('menu-item') ? 'button' : 'div');
        e.className = classes;
        parent.append(e);
        if (!made) made = e;
        parent = el = e;
      }
    } else {
      el = document.querySelector(target === ':root' ? 'html' : target);
    }
    if (!el) {
      out.push({ what, target, prop, want, got: 'no element' });
      continue;
    }
    let got;
    if (prop.startsWith('::')) {
      const [pseudo, p] = prop.split(' ');
      got = getComputedStyle(el, pseudo).getPropertyValue(p);
    } else got = getComputedStyle(el).getPropertyValue(prop);
    got = got.trim();
    if (got !== want) out.push({ what, target, prop, want, got });
    if (made) made.remove();
  }
  return out;
}
