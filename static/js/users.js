// The users screens (administrators only): list, view and edit, create, remove.

import { api } from './api.js';
import { clearNotices, confirmAction, copyButton, h, replaceChildren, showError, showSuccess } from './dom.js';
import { generateApiKey } from './keys.js';
import { go } from './router.js';
import { describeError } from './messages.js';

const userPath = (name) => `#/users/${encodeURIComponent(name)}`;

export function renderUserList(view) {
  const list = h('ul', { class: 'users', 'aria-label': 'Users' }, h('li', { class: 'empty' }, 'Loading…'));
  replaceChildren(
    view,
    h(
      'div',
      { class: 'view-head' },
      h('h1', {}, 'Users'),
      h('a', { class: 'button primary', href: '#/users/new', id: 'new-user' }, 'New user'),
    ),
    h('p', { class: 'lead' }, 'People and programs that may use this server, each with their own API key.'),
    list,
  );
  (async () => {
    let names;
    try {
      names = await api.getUsers();
    } catch (error) {
      showError(describeError(error, 'load the users'));
      replaceChildren(list, h('li', { class: 'empty' }, 'The users could not be loaded.'));
      return;
    }
    let failure = null;
    const users = await Promise.all(
      names.map((name) =>
        api.getUser(name).catch((error) => {
          failure = error;
          return { username: name };
        }),
      ),
    );
    if (failure) showError(describeError(failure, 'load the details of every user', { 404: 'a user was removed meanwhile.' }));
    replaceChildren(
      list,
      users.map((user) =>
        h(
          'li',
          { class: 'card user-row' },
          h('a', { href: userPath(user.username), class: 'user-link' }, user.username),
          h(
            'span',
            { class: 'user-meta' },
            user.admin ? h('span', { class: 'badge' }, 'Administrator') : null,
            Array.isArray(user.uuids) ? accountCount(user.uuids.length) : null,
          ),
        ),
      ),
    );
  })();
}

function accountCount(n) {
  return h('span', { class: 'muted' }, n === 1 ? '1 account' : `${n} accounts`);
}

// `name` is null for a new user. `onSelfChanged` refreshes the page's idea of
// the signed-in user after they changed or removed themselves.
export function renderUserEditor(view, name, session, onSelfChanged) {
  const isNew = name === null;
  replaceChildren(view, h('p', { class: 'loading' }, 'Loading…'));

  (async () => {
    let user = { username: '', uuids: [], admin: false };
    let accounts = [];
    try {
      const userPromise = isNew ? Promise.resolve(user) : api.getUser(name);
      [user, accounts] = await Promise.all([userPromise, api.getAccounts()]);
    } catch (error) {
      showError(describeError(error, isNew ? 'prepare the new user' : `load the user ${name}`, { 404: 'there is no user of that name.' }));
      replaceChildren(view, h('p', {}, h('a', { href: '#/users' }, 'Back to the users')));
      return;
    }
    drawForm(view, user, accounts, isNew, session, onSelfChanged);
  })();
}

function drawForm(view, user, accounts, isNew, session, onSelfChanged) {
  const nameInput = h('input', {
    id: 'user-name',
    name: 'username',
    type: 'text',
    required: true,
    autocomplete: 'off',
    spellcheck: false,
    'aria-describedby': 'user-name-hint',
  });
  const nameHint = h('p', { class: 'hint', id: 'user-name-hint' }, '1 to 64 characters, no spaces at the start or end. Cannot be changed later.');
  const adminBox = h('input', { id: 'user-admin', name: 'admin', type: 'checkbox', checked: user.admin });

  // Every account of the server, plus any the user holds that the server no
  // longer has (kept unless unticked).
  const known = new Set(accounts.map((a) => a.uuid));
  const choices = [
    ...accounts,
    ...user.uuids.filter((u) => !known.has(u)).map((uuid) => ({ uuid, name: 'Unknown account' })),
  ];
  const accountBoxes = choices.map((account) => {
    const box = h('input', { type: 'checkbox', name: 'uuids', value: account.uuid, checked: user.uuids.includes(account.uuid), id: `acc-${account.uuid}` });
    return h(
      'li',
      {},
      box,
      h('label', { for: `acc-${account.uuid}` }, h('span', { class: 'account-name' }, account.name), ' ', h('code', { class: 'uuid' }, account.uuid)),
    );
  });

  let newKey = isNew ? generateApiKey() : null;
  const keyArea = h('div', { class: 'key-area' });
  const drawKey = () => {
    if (newKey === null) {
      replaceChildren(
        keyArea,
        h('p', { class: 'hint' }, 'The current API key stays valid. A new key ends the user’s web sessions and the old key stops working.'),
        h('button', { type: 'button', class: 'button secondary', id: 'new-key', onclick: () => { newKey = generateApiKey(); drawKey(); } }, 'Give a new API key'),
      );
      return;
    }
    replaceChildren(
      keyArea,
      h('label', { for: 'api-key' }, 'New API key'),
      h(
        'div',
        { class: 'key-line' },
        h('input', { id: 'api-key', type: 'text', readOnly: true, value: newKey, class: 'key', spellcheck: false, autocomplete: 'off' }),
        copyButton(newKey, 'Copy', 'API key'),
      ),
      h('p', { class: 'hint' }, 'Made in this page. It is shown again once after saving, then never: the server keeps only a hash of it.'),
      h(
        'div',
        { class: 'actions' },
        h('button', { type: 'button', class: 'button secondary small', onclick: () => { newKey = generateApiKey(); drawKey(); } }, 'Generate another'),
        isNew ? null : h('button', { type: 'button', class: 'button secondary small', onclick: () => { newKey = null; drawKey(); } }, 'Keep the current key'),
      ),
    );
  };
  drawKey();

  const saveButton = h('button', { type: 'submit', class: 'button primary', id: 'save-user' }, isNew ? 'Create user' : 'Save changes');
  const removeButton = isNew
    ? null
    : h('button', { type: 'button', class: 'button danger', id: 'remove-user' }, 'Remove user');

  const form = h(
    'form',
    { class: 'card form', novalidate: true },
    isNew
      ? h('div', { class: 'field' }, h('label', { for: 'user-name' }, 'Name'), nameInput, nameHint)
      : null,
    h('div', { class: 'field check' }, adminBox, h('label', { for: 'user-admin' }, 'Administrator'), h('p', { class: 'hint' }, 'Administrators see every account and manage accounts and users.')),
    h(
      'fieldset',
      { class: 'field' },
      h('legend', {}, 'Accounts this user may use'),
      choices.length ? h('ul', { class: 'choices' }, accountBoxes) : h('p', { class: 'hint' }, 'The server has no accounts yet.'),
    ),
    h('fieldset', { class: 'field' }, h('legend', {}, 'API key'), keyArea),
    h('div', { class: 'actions' }, saveButton, h('a', { class: 'button secondary', href: '#/users' }, 'Cancel'), removeButton),
  );

  replaceChildren(
    view,
    h('p', { class: 'crumbs' }, h('a', { href: '#/users' }, '← Users')),
    h('h1', {}, isNew ? 'New user' : user.username),
    form,
  );

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const username = isNew ? nameInput.value : user.username;
    if (isNew) {
      const problem = nameProblem(username);
      nameInput.setAttribute('aria-invalid', problem ? 'true' : 'false');
      if (problem) {
        nameHint.textContent = problem;
        nameHint.classList.add('invalid');
        nameInput.focus();
        return;
      }
    }
    const payload = {
      username,
      uuids: [...form.querySelectorAll('input[name="uuids"]:checked')].map((box) => box.value),
      admin: adminBox.checked,
    };
    if (newKey !== null) payload.api_key = newKey;
    saveButton.disabled = true;
    try {
      await api.saveUser(payload);
    } catch (error) {
      saveButton.disabled = false;
      showError(describeError(error, `save the user ${username}`, { 400: saveRefusal(user, payload, isNew) }));
      return;
    }
    clearNotices();
    const self = username === session.username;
    if (newKey !== null) {
      showKeyOnce(view, username, newKey, isNew);
    } else {
      showSuccess(`Saved ${username}.`);
      go(userPath(username));
    }
    if (self) onSelfChanged();
  });

  removeButton?.addEventListener('click', async () => {
    const ok = await confirmAction({
      title: `Remove ${user.username}?`,
      text: 'Their API key stops working at once and their web sessions end. Accounts are not affected.',
      confirmLabel: 'Remove user',
    });
    if (!ok) return;
    try {
      await api.removeUser(user.username);
    } catch (error) {
      showError(
        describeError(error, `remove ${user.username}`, {
          404: 'there is no user of that name any more.',
          409: 'the server refused, most likely because this is the last administrator (make someone else an administrator first), or because it could not write its users file.',
        }),
      );
      return;
    }
    clearNotices();
    showSuccess(`Removed ${user.username}.`);
    go('#/users');
    if (user.username === session.username) onSelfChanged();
  });
}

function nameProblem(name) {
  const bytes = new TextEncoder().encode(name).length;
  if (bytes === 0) return 'Enter a name.';
  if (name.trim() !== name) return 'Remove the spaces at the start or end of the name.';
  if (bytes > 64) return 'The name is too long: at most 64 bytes (fewer for letters outside English).';
  return null;
}

function saveRefusal(user, payload, isNew) {
  const reasons = [];
  if (!isNew && user.admin && !payload.admin) reasons.push('it would leave the server without an administrator');
  if (payload.api_key) reasons.push('the API key is already used by another user');
  if (isNew) reasons.push('the name is not allowed');
  reasons.push('the server could not write its users file');
  return `the server refused it. Likely ${reasons.length > 1 ? 'reasons' : 'reason'}: ${reasons.join('; or ')}.`;
}

function showKeyOnce(view, username, key, isNew) {
  replaceChildren(
    view,
    h('p', { class: 'crumbs' }, h('a', { href: '#/users' }, '← Users')),
    h('h1', {}, isNew ? `Created ${username}` : `Saved ${username}`),
    h(
      'section',
      { class: 'card key-once', 'aria-labelledby': 'key-once-title' },
      h('h2', { id: 'key-once-title' }, `API key for ${username}`),
      h('p', {}, 'Copy it now and hand it over safely. It will not be shown again.'),
      h('div', { class: 'key-line' }, h('code', { class: 'key', id: 'key-once' }, key), copyButton(key, 'Copy', 'API key')),
      h('div', { class: 'actions' }, h('button', { type: 'button', class: 'button primary', id: 'key-done', onclick: () => go(userPath(username)) }, 'Done')),
    ),
  );
  document.getElementById('key-done').focus();
}
