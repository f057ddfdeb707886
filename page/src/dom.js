// A small DOM builder, so that no screen builds HTML text: values reach the page as text nodes
// and attribute values, never as markup.
//   el('span', { class: 'friend-avatar', style: 'color:red', dataset: { id: 7 }, on: { click: f } },
//      'text', childNode, [more, children])
// Event handlers go through `on` only: attributes named on… and javascript: URLs are refused,
// since the page's content policy blocks both and a value that builds one is a fault.

var URL_ATTRIBUTES = ['href', 'src', 'action', 'formaction', 'xlink:href'];

function appendChildren(parent, children) {
  for (const c of children.flat(Infinity)) {
    if (c == null || c === false) continue;
    parent.append(typeof c === 'object' && typeof c.nodeType === 'number' ? c : document.createTextNode(String(c)));
  }
  return parent;
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value == null || value === false) continue;
    if (key === 'class') {
      node.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value);
    } else if (key === 'style' && typeof value === 'object') {
      for (const [prop, v] of Object.entries(value)) if (v != null) node.style.setProperty(prop, String(v));
    } else if (key === 'dataset') {
      for (const [k, v] of Object.entries(value)) if (v != null) node.dataset[k] = String(v);
    } else if (key === 'on') {
      for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
    } else if (/^on/i.test(key)) {
      throw new Error('Inline event handler attribute refused: ' + key);
    } else {
      const text = value === true ? '' : String(value);
      if (URL_ATTRIBUTES.includes(key.toLowerCase()) && /^javascript:/i.test(text.replace(/[\u0000-\u0020]/g, ''))) {
        throw new Error('A javascript: URL is refused in ' + key);
      }
      node.setAttribute(key, text);
    }
  }
  return appendChildren(node, children);
}

// Replaces every child of `parent` with the given children.
function setChildren(parent, ...children) {
  parent.replaceChildren();
  return appendChildren(parent, children);
}

export {
  el, setChildren,
};
