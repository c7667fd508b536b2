// Hash routes: #/accounts, #/activity, #/users, #/users/new, #/users/<name>.

let renderer = () => {};

export function setRenderer(render) {
  renderer = render;
  window.addEventListener('hashchange', () => renderer());
}

// Goes to `hash`, drawing the screen again when it is already there.
export function go(hash) {
  if (location.hash === hash) renderer();
  else location.hash = hash;
}

export function currentRoute() {
  const parts = location.hash.replace(/^#\/?/, '').split('/');
  const [view, rest] = [parts[0] || 'accounts', parts.slice(1).join('/')];
  if (view === 'activity') return { view: 'activity' };
  if (view === 'users') {
    if (rest === '') return { view: 'users' };
    if (rest === 'new') return { view: 'user', name: null };
    return { view: 'user', name: decodeURIComponent(rest) };
  }
  return { view: 'accounts' };
}
