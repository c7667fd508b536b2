// Small DOM helpers. Text always goes in as text nodes, never as markup.

export const AVATAR_ORIGIN = 'https://mc-heads.net';

// h('button', {class: 'x', onclick: fn}, 'Label', child, …)
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
    else if (name === 'class') el.className = value;
    else if (name in el && !name.includes('-') && name !== 'list') el[name] = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function replaceChildren(el, ...children) {
  el.replaceChildren();
  append(el, children);
}

// Notices above the view: errors stay until dismissed or replaced, successes
// fade after a while.
const notices = () => document.getElementById('notices');

export function clearNotices() {
  notices().replaceChildren();
}

export function clearErrors() {
  for (const notice of notices().querySelectorAll('.notice.error')) notice.remove();
}

export function showError(text) {
  return addNotice('error', text);
}

export function showSuccess(text) {
  return addNotice('success', text);
}

function addNotice(kind, text) {
  const box = notices();
  for (const old of box.querySelectorAll(`.notice.${kind}`)) {
    if (old.dataset.text === text) old.remove();
  }
  const close = h('button', { type: 'button', class: 'notice-close', 'aria-label': 'Dismiss' }, '×');
  const notice = h(
    'div',
    { class: `notice ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('p', {}, text),
    close,
  );
  notice.dataset.text = text;
  close.addEventListener('click', () => notice.remove());
  box.append(notice);
  if (kind === 'success') setTimeout(() => notice.remove(), 8000);
  return notice;
}

// Copies text; falls back to selecting it when the clipboard is not available.
export function copyButton(text, label = 'Copy', describedBy = '') {
  const button = h(
    'button',
    { type: 'button', class: 'button secondary small copy', 'aria-label': describedBy ? `${label} ${describedBy}` : label },
    label,
  );
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = 'Copied';
      button.classList.add('done');
    } catch {
      button.textContent = 'Select and copy by hand';
    }
    setTimeout(() => {
      button.textContent = label;
      button.classList.remove('done');
    }, 2000);
  });
  return button;
}

// Asks with the page's modal dialog; resolves true when confirmed.
export function confirmAction({ title, text, confirmLabel }) {
  const dialog = document.getElementById('confirm');
  document.getElementById('confirm-title').textContent = title;
  document.getElementById('confirm-text').textContent = text;
  document.getElementById('confirm-ok').textContent = confirmLabel;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    document.getElementById('confirm-cancel').focus();
  });
}

// The player's head from the avatar service, or a coloured initial when the
// image cannot be loaded (offline, blocked, unknown player).
export function avatar(uuid, name, size = 64) {
  const fallback = h('span', { class: 'avatar avatar-fallback', 'aria-hidden': 'true' }, (name || '?').charAt(0).toUpperCase());
  fallback.style.setProperty('--hue', String(parseInt(uuid.slice(0, 6), 16) % 360 || 0));
  const img = h('img', {
    class: 'avatar',
    src: `${AVATAR_ORIGIN}/avatar/${encodeURIComponent(uuid)}/${size}`,
    alt: '',
    width: size,
    height: size,
    loading: 'lazy',
    referrerPolicy: 'no-referrer',
  });
  const frame = h('span', { class: 'avatar-frame' }, fallback, img);
  img.addEventListener('error', () => img.remove());
  img.addEventListener('load', () => fallback.remove());
  return frame;
}
