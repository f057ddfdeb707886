// ---------------------------------------------------------------- windowed message lists
// A chat's list holds a window of its history, not all of it: the rows in view and a margin on
// each side. A page fetched above (older) or below (newer) goes in at that edge, and the rows that
// are then far on the other side are dropped, whole entries at a time (a row, a date separator or
// a block of rows), so the list never holds many more than WINDOW_ROWS rows however far the user
// scrolls. The list's edges say what is left out: data-older-before (the id of its oldest message,
// when the service holds older ones) and data-newer-after (the id of its newest message, when rows
// after it were dropped; empty while the list reaches the chat's newest message, which is when new
// messages go in at its bottom).
//
// A block's height is measured by the engine when it is first rendered and kept (its
// contain-intrinsic-size is `auto`); until then it is estimated from the mean height of the rows
// drawn so far (messages.js historyRowPx). Rows dropped above the view move it by the height
// they took, measured as they go, so that what the user looks at stays where it was.
import { appendDateSeparator, drawHistoryAbove, finishMessageHistory, getDateKey, historyBlockEl, historyRowPx, isMessageContinuation, isMessageHistoryPending, planMessageHistory } from './messages.js';

var WINDOW_ROWS = 300;        // rows kept at the least before any is dropped
var WINDOW_MARGIN_PX = 1500;  // beyond the view, on each side, before an entry may go
var WINDOW_PAGE = 100;
// A page is fetched when the view comes this near an open edge: far enough ahead that, scrolled
// at a steady pace, the page is there (and going in a block a frame) before the view is at the edge.
var WINDOW_EDGE_PX = 2000;
// A page goes in as blocks of this many rows, each rendered only while near the view: a block is
// laid out and painted at once when the view comes near it, and a whole page's worth of rows in
// one frame is more work than a frame has room for.
var WINDOW_BLOCK_ROWS = 20;

// What may be dropped: entries the service gives back when they are fetched again. Anything else
// (a live file card, a message not sent yet, a hint) stops the dropping at that edge.
function droppable(node) {
  const c = node.classList;
  if (c.contains('message')) return !!node.dataset.messageId && !c.contains('message-unsent');
  return c.contains('date-separator') || c.contains('message-history-chunk') || c.contains('group-welcome-in-messages');
}

function rowsIn(node) {
  return node.classList.contains('message') ? 1 : node.querySelectorAll('.message').length;
}

function messageRows(list) {
  return list.querySelectorAll('.message[data-message-id]');
}

// The top of `node` in the scroller's content, in px.
function contentTop(node, scroller, boxTop) {
  return node.getBoundingClientRect().top - boxTop + scroller.scrollTop;
}

// A list not shown (a chat switched away from while its page was on the way) has no layout to
// go by: nothing is dropped from it.
function canMeasure(list, scroller) {
  return !!(list && scroller && scroller.clientHeight && list.isConnected && !list.closest('.hidden'));
}

// The index of the first of `nodes` whose top lies below `y` in the scroller's content (their
// tops go down in order), found with few measurements: nothing changes the layout meanwhile.
function firstBelow(nodes, y, scroller) {
  const boxTop = scroller.getBoundingClientRect().top;
  let lo = 0;
  let hi = nodes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (contentTop(nodes[mid], scroller, boxTop) > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Drops the entries at the end of `list` that lie further below the view than the margin while
// more than WINDOW_ROWS rows stay. Answers whether any went.
function dropRowsBelow(list, scroller) {
  if (!canMeasure(list, scroller)) return false;
  let rows = list.querySelectorAll('.message').length;
  if (rows <= WINDOW_ROWS) return false;
  const nodes = [...list.children];
  const from = firstBelow(nodes, scroller.scrollTop + scroller.clientHeight + WINDOW_MARGIN_PX, scroller);
  let cut = nodes.length;
  while (cut > from && droppable(nodes[cut - 1])) {
    const count = rowsIn(nodes[cut - 1]);
    if (rows - count < WINDOW_ROWS) break;
    rows -= count;
    cut--;
  }
  if (cut === nodes.length) return false;
  for (let i = cut; i < nodes.length; i++) nodes[i].remove();
  const kept = messageRows(list);
  const last = kept.length ? kept[kept.length - 1] : null;
  list.dataset.newerAfter = last ? last.dataset.messageId : '';
  return true;
}

// Drops the entries at the start of `list` that end further above the view than the margin
// while more than WINDOW_ROWS rows stay, and moves the view up by the height they took. The first
// row left gets its day's date separator above it. Answers whether any went.
function dropRowsAbove(list, scroller) {
  if (!canMeasure(list, scroller)) return false;
  let rows = list.querySelectorAll('.message').length;
  if (rows <= WINDOW_ROWS) return false;
  const nodes = [...list.children];
  // An entry ends above the line when the next one starts above it.
  const ends = firstBelow(nodes, scroller.scrollTop - WINDOW_MARGIN_PX, scroller) - 1;
  let cut = 0;
  while (cut < ends && droppable(nodes[cut])) {
    const count = rowsIn(nodes[cut]);
    if (rows - count < WINDOW_ROWS) break;
    rows -= count;
    cut++;
  }
  if (!cut) return false;
  const height = scroller.scrollHeight;
  const top = scroller.scrollTop;
  for (let i = 0; i < cut; i++) nodes[i].remove();
  const first = messageRows(list)[0];
  if (first) {
    list.dataset.olderBefore = first.dataset.messageId;
    const lead = list.querySelector('.date-separator, .message');
    if (lead === first && first.dataset.timestamp) {
      const sep = appendDateSeparator(document.createDocumentFragment(), first.dataset.timestamp);
      if (sep) first.before(sep);
    }
  }
  scroller.scrollTop = top - (height - scroller.scrollHeight);
  return true;
}

// The entries of `frag` (rows, their date separators, anything above them) put in blocks of
// WINDOW_BLOCK_ROWS rows for `list`, but for the last `plainRows` rows, which stay as they are. A
// separator starts a block with the row after it.
function inBlocks(frag, list, plainRows) {
  const nodes = [...frag.childNodes];
  const rows = nodes.filter((n) => n.classList && n.classList.contains('message')).length;
  const blocked = rows - plainRows;
  const rowPx = historyRowPx(list);
  const out = document.createDocumentFragment();
  let block = null;
  let inBlock = 0;
  let seen = 0;
  const close = () => {
    if (block) out.append(historyBlockEl(block, inBlock, list, rowPx));
    block = null;
  };
  for (const node of nodes) {
    const c = node.classList;
    const row = !!c && c.contains('message');
    if (seen >= blocked) {
      close();
      out.append(node);
      continue;
    }
    if (!block || (inBlock >= WINDOW_BLOCK_ROWS && (row || (c && c.contains('date-separator'))))) {
      close();
      block = document.createDocumentFragment();
      inBlock = 0;
    }
    block.append(node);
    if (row) {
      inBlock++;
      seen++;
    }
  }
  close();
  return out;
}

// The last row of `list` as isMessageContinuation takes it, and its day.
function lastRowState(list) {
  const rows = messageRows(list);
  const last = rows.length ? rows[rows.length - 1] : null;
  if (!last) return { prev: null, lastKey: null };
  const d = last.dataset;
  return { prev: { authorId: d.authorId || '', author: d.author || '', timestamp: d.timestamp || '' }, lastKey: getDateKey(d.timestamp) };
}

var pagesAbove = new WeakSet();  // lists with a page still going in above

// Whether the view is a screen or more below the top of `list`'s rows, shown: rows going in above
// can wait a frame or two. Not so at the top, where the user waits for them, nor for a list not
// shown, where no frame comes.
function roomAbove(list, scroller) {
  return canMeasure(list, scroller) && scroller.scrollTop >= scroller.clientHeight;
}

// Draws `messages` (oldest first) above the rows of `list`, keeping the view: the block nearest
// the view at once, the older ones a block a frame (drawHistoryAbove); once all are in, drops what
// is far below, and looks again whether the view is near an open edge (it may have come to the
// top meanwhile, with no scroll to come). makeRow(msg, continuation) answers a finished row.
// head: a node to go above the page (a group's welcome block once its first message is in).
function putPageAbove(list, scroller, messages, makeRow, head) {
  const items = messages.map((m) => ({ t: Number(m.timestamp) || 0, msg: m }));
  if (head) items.unshift({ t: 0, head });
  const drawEntry = ({ item, continuation }, into) => into.append(item.head || makeRow(item.msg, continuation));
  pagesAbove.add(list);
  drawHistoryAbove(list, planMessageHistory(items), drawEntry, {
    scroller, rowPx: historyRowPx(list), chunk: WINDOW_BLOCK_ROWS, slice: roomAbove(list, scroller) ? WINDOW_BLOCK_ROWS : items.length,
    onDone: () => {
      pagesAbove.delete(list);
      dropRowsBelow(list, scroller);
      if (canMeasure(list, scroller) && (nearOlderEdge(list, scroller) || nearNewerEdge(list, scroller))) scroller.dispatchEvent(new Event('scroll'));
    },
  });
}

// The view at the top of a page still going in above (the user waits for its rows): the rest of
// it drawn at once. Answers whether the list is free for the next page.
function finishPageAbove(list, scroller) {
  if (pagesAbove.has(list) && !roomAbove(list, scroller)) finishMessageHistory(list);
  return !isMessageHistoryPending(list);
}

// Draws `messages` (oldest first) below the rows of `list` (the view stays: nothing
// above it changes), then drops what is far above. The block goes on from the list's last row:
// no second separator for its day, continuation rows where the same author goes on.
function putPageBelow(list, scroller, messages, makeRow) {
  const frag = document.createDocumentFragment();
  let { prev, lastKey } = lastRowState(list);
  for (const m of messages) {
    const key = getDateKey(m.timestamp);
    let separated = false;
    if (key && key !== lastKey) {
      appendDateSeparator(frag, m.timestamp);
      lastKey = key;
      separated = true;
    }
    const continuation = !separated && isMessageContinuation(m, prev, prev && prev.timestamp);
    frag.append(makeRow(m, continuation));
    prev = m;
  }
  // In blocks while newer rows are still to come; once the list reaches the chat's newest message,
  // its last rows stay rows of the list's own, where new messages go on after them.
  const newest = holdsNewest(list);
  list.append(inBlocks(frag, list, newest ? WINDOW_BLOCK_ROWS : 0));
  const last = list.lastElementChild;
  if (newest && last && last.classList.contains('message-history-chunk')) last.replaceWith(...last.childNodes);
  dropRowsAbove(list, scroller);
}

// Whether the view is near the list's open bottom edge (rows after it were dropped).
function nearNewerEdge(list, scroller) {
  return !!(list && list.dataset.newerAfter && scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - WINDOW_EDGE_PX);
}

function nearOlderEdge(list, scroller) {
  return !!(list && list.dataset.olderBefore && scroller.scrollTop <= WINDOW_EDGE_PX);
}

// True while the list reaches the chat's newest message: new messages go in at its bottom.
function holdsNewest(list) {
  return !!list && !list.dataset.newerAfter;
}

// Ids of the messages the list holds.
function drawnMessageIds(list) {
  return new Set([...messageRows(list)].map((row) => row.dataset.messageId));
}

export {
  WINDOW_EDGE_PX, WINDOW_MARGIN_PX, WINDOW_PAGE, WINDOW_ROWS, drawnMessageIds, dropRowsAbove, dropRowsBelow, finishPageAbove, holdsNewest,
  nearNewerEdge, nearOlderEdge, putPageAbove, putPageBelow,
};
