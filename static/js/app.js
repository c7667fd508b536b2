// Entry point: sign-in, the signed-in frame and the screens.

import { api, ApiError, setSignedOutHandler } from './api.js';
import { renderAccounts } from './accounts.js';
import { renderActivity } from './activity.js';
import { clearErrors, clearNotices, h, replaceChildren, showError } from './dom.js';
import { apiKeyProblem } from './keys.js';
import { describeError } from './messages.js';
import { currentRoute, setRenderer } from './router.js';
import { renderUserEditor, renderUserList } from './users.js';

const view = () => document.getElementById('view');
let session = null; // the signed-in user: { username, uuids, admin }
let cleanup = null; // stops timers of the screen being left

function setFrame() {
  const signedIn = session !== null;
  document.getElementById('nav').hidden = !signedIn;
  document.getElementById('whoami').hidden = !signedIn;
  for (const link of document.querySelectorAll('[data-admin-only]')) link.hidden = !session?.admin;
  if (signedIn) {
    replaceChildren(
      document.getElementById('whoami-name'),
      h('span', { class: 'muted' }, 'Signed in as '),
      h('strong', {}, session.username),
      session.admin ? h('span', { class: 'badge' }, 'Administrator') : null,
    );
  }
}

function render() {
  cleanup?.();
  cleanup = null;
  clearErrors();
  setFrame();
  if (session === null) {
    renderSignIn();
    return;
  }
  const route = currentRoute();
  for (const link of document.querySelectorAll('#nav a')) {
    const active = link.dataset.view === (route.view === 'user' ? 'users' : route.view);
    if (active) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  if (route.view === 'activity') {
    cleanup = renderActivity(view(), session);
    document.title = 'Activity · Varnhold';
    return;
  }
  if (route.view !== 'accounts' && !session.admin) {
    replaceChildren(view(), h('h1', {}, 'Users'), h('p', {}, 'Only administrators can manage users.'), h('p', {}, h('a', { href: '#/accounts' }, 'Go to your accounts')));
    return;
  }
  if (route.view === 'users') renderUserList(view());
  else if (route.view === 'user') renderUserEditor(view(), route.name, session, refreshSession);
  else cleanup = renderAccounts(view(), session);
  document.title = `${route.view === 'accounts' ? 'Accounts' : 'Users'} · Varnhold`;
}

function renderSignIn(message = '') {
  document.title = 'Sign in · Varnhold';
  const input = h('input', {
    id: 'api-key-input',
    name: 'api_key',
    type: 'password',
    required: true,
    autocomplete: 'off',
    spellcheck: false,
    'aria-describedby': 'api-key-hint',
  });
  const hint = h('p', { class: 'hint', id: 'api-key-hint' }, 'The key an administrator gave you. The first administrator’s key is printed when the server starts for the first time.');
  const submit = h('button', { type: 'submit', class: 'button primary' }, 'Sign in');
  const form = h(
    'form',
    { class: 'card signin', novalidate: true },
    h('h1', {}, 'Sign in'),
    message ? h('p', { class: 'info', role: 'status' }, message) : null,
    h('div', { class: 'field' }, h('label', { for: 'api-key-input' }, 'API key'), input, hint),
    h('div', { class: 'actions' }, submit),
  );
  replaceChildren(view(), form);
  input.focus();

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const key = input.value.trim();
    const problem = apiKeyProblem(key);
    if (problem) {
      showError(`Could not sign in: ${problem}`);
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      return;
    }
    submit.disabled = true;
    try {
      session = await api.login(key);
    } catch (error) {
      submit.disabled = false;
      input.setAttribute('aria-invalid', 'true');
      showError(describeError(error, 'sign in', { 401: 'this API key was not accepted. Check that you copied all of it.' }));
      input.select();
      return;
    }
    input.value = '';
    clearNotices();
    render();
  });
}

// After the signed-in user changed or removed themselves.
async function refreshSession() {
  try {
    session = await api.session();
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) {
      signedOut('You are signed out.');
      return;
    }
    showError(describeError(error, 'check your session'));
    return;
  }
  render();
}

function signedOut(message) {
  session = null;
  cleanup?.();
  cleanup = null;
  clearNotices();
  setFrame();
  renderSignIn(message);
}

async function signOut() {
  try {
    await api.logout();
  } catch (error) {
    if (!(error instanceof ApiError && error.status === 401)) {
      showError(describeError(error, 'sign out'));
      return;
    }
  }
  signedOut('You are signed out.');
}

async function start() {
  setSignedOutHandler(() => {
    if (session !== null) signedOut('Your session has ended. Please sign in again.');
  });
  setRenderer(render);
  document.getElementById('signout').addEventListener('click', signOut);
  let failure = null;
  try {
    session = await api.session();
  } catch (error) {
    session = null;
    if (!(error instanceof ApiError && error.status === 401)) failure = error;
  }
  render();
  if (failure) {
    showError(describeError(failure, 'check whether you are signed in', { 404: 'this server does not offer web sign-in (HTTP 404).' }));
  }
}

start();
