// The accounts screen: the accounts the signed-in user may use; for
// administrators also adding (Microsoft device-code sign-in, followed through
// the server's list of sign-ins), removing, and the sign-ins of the last day.

import { api } from './api.js';
import { avatar, clearNotices, confirmAction, copyButton, h, replaceChildren, showError, showSuccess } from './dom.js';
import { describeError } from './messages.js';

// Device codes last about 15 minutes; the server does not tell the exact time.
const CODE_LIFETIME_MS = 15 * 60 * 1000;
const POLL_INTERVAL_MS = 5000;

const STATE_LABELS = {
  waiting: 'Waiting for the code',
  signing_in: 'Signing in',
  added: 'Added',
  failed: 'Failed',
  expired: 'Expired',
};

// A reason (the server gives them in lower case, without a full stop) as the
// end of a sentence, or capitalised as a sentence of its own.
function withStop(text) {
  const trimmed = String(text).trim();
  return /[.!?]$/.test(trimmed) ? trimmed : `${trimmed}.`;
}
function sentence(text) {
  const ended = withStop(text);
  return ended.charAt(0).toUpperCase() + ended.slice(1);
}

export function renderAccounts(view, session) {
  const list = h('ul', { class: 'accounts', 'aria-label': 'Accounts' });
  const addPanel = h('div', { class: 'add-panel', hidden: true });
  const addButton = session.admin
    ? h('button', { type: 'button', class: 'button primary', id: 'add-account' }, 'Add account')
    : null;
  const watcher = { timers: [], stop() { this.timers.forEach(clearInterval); this.timers = []; } };
  const recent = session.admin
    ? h('section', { class: 'recent-signins', 'aria-labelledby': 'recent-signins-title', hidden: true })
    : null;

  replaceChildren(
    view,
    h('div', { class: 'view-head' }, h('h1', {}, 'Accounts'), addButton),
    h(
      'p',
      { class: 'lead' },
      session.admin
        ? 'All Minecraft accounts held by this server. Users can use the accounts an administrator gives them.'
        : 'The Minecraft accounts you may use through this server.',
    ),
    addPanel,
    list,
    recent,
  );

  let known = [];

  async function load() {
    try {
      known = await api.getAccounts();
    } catch (error) {
      showError(describeError(error, 'load the accounts'));
      replaceChildren(list, h('li', { class: 'empty' }, 'The accounts could not be loaded.'));
      return null;
    }
    drawList();
    return known;
  }

  function drawList() {
    if (known.length === 0) {
      replaceChildren(
        list,
        h(
          'li',
          { class: 'empty' },
          session.admin
            ? 'No accounts yet. Use “Add account” to sign in a Microsoft account that owns Minecraft.'
            : 'No accounts have been given to you yet. Ask an administrator.',
        ),
      );
      return;
    }
    replaceChildren(list, known.map((account) => accountItem(account)));
  }

  function accountItem(account) {
    const uuidId = `uuid-${account.uuid}`;
    return h(
      'li',
      { class: 'account card', 'data-uuid': account.uuid },
      avatar(account.uuid, account.name),
      h(
        'div',
        { class: 'account-text' },
        h('span', { class: 'account-name' }, account.name),
        h(
          'span',
          { class: 'uuid-line' },
          h('code', { id: uuidId, class: 'uuid', title: 'Account UUID' }, account.uuid),
          copyButton(account.uuid, 'Copy', `UUID of ${account.name}`),
        ),
      ),
      session.admin
        ? h(
            'button',
            {
              type: 'button',
              class: 'button danger small',
              'aria-label': `Remove ${account.name}`,
              onclick: () => removeAccount(account),
            },
            'Remove',
          )
        : null,
    );
  }

  async function removeAccount(account) {
    const ok = await confirmAction({
      title: `Remove ${account.name}?`,
      text: 'The server forgets this account and its tokens, and every user loses access to it. To use it again it has to be added anew.',
      confirmLabel: 'Remove account',
    });
    if (!ok) return;
    try {
      await api.removeAccount(account.uuid);
      clearNotices();
      await load();
      showSuccess(`Removed ${account.name}.`);
      return;
    } catch (error) {
      showError(
        describeError(error, `remove ${account.name}`, {
          404: 'the server no longer has this account. The list has been refreshed.',
          409: 'the server could not save the change to its files. Check its disk and permissions, then try again.',
        }),
      );
    }
    await load();
  }

  // The server's sign-ins of the last day, newest first; null when they
  // cannot be read (then the page watches the account list instead).
  async function loadSignIns() {
    if (!session.admin) return null;
    let entries;
    try {
      entries = await api.signIns();
    } catch {
      return null;
    }
    if (!Array.isArray(entries)) return null;
    drawRecent(entries);
    return entries;
  }

  function drawRecent(entries) {
    if (!recent) return;
    recent.hidden = entries.length === 0;
    replaceChildren(
      recent,
      h('h2', { id: 'recent-signins-title' }, 'Sign-ins in the last 24 hours'),
      h('ul', { class: 'signins' }, entries.map((entry) => signInItem(entry))),
    );
  }

  function signInItem(entry) {
    const when = new Date(entry.started_at);
    const time = Number.isNaN(when.getTime())
      ? entry.started_at
      : when.toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });
    const detail =
      entry.state === 'added' ? `Added ${entry.player_name}` : entry.reason ? sentence(entry.reason) : '';
    return h(
      'li',
      { class: `signin-entry card state-${entry.state}`, 'data-id': entry.id },
      h('span', { class: `badge state ${entry.state}` }, STATE_LABELS[entry.state] || entry.state),
      h('span', { class: 'signin-meta muted' }, h('time', { datetime: entry.started_at }, time), ` by ${entry.started_by}`),
      detail ? h('span', { class: 'signin-detail' }, detail) : null,
    );
  }

  // This page's own sign-in: the newest one by this user that was not there before.
  async function ownSignIn(earlier) {
    if (!earlier) return null;
    const entries = await loadSignIns();
    if (!entries) return null;
    return entries.find((e) => e.started_by === session.username && !earlier.has(e.id)) || null;
  }

  async function startAdding() {
    watcher.stop();
    addButton.disabled = true;
    replaceChildren(addPanel, h('p', {}, 'Asking Microsoft for a sign-in code…'));
    addPanel.hidden = false;
    const before = new Set(known.map((a) => a.uuid));
    const earlier = await loadSignIns().then((entries) => (entries ? new Set(entries.map((e) => e.id)) : null));
    let link;
    try {
      link = await api.addAccount();
    } catch (error) {
      addPanel.hidden = true;
      addButton.disabled = false;
      // The server keeps the reason of a sign-in that failed before any code was shown.
      const mine = await ownSignIn(earlier);
      if (mine?.reason) {
        showError(`Could not start adding an account: ${withStop(mine.reason)}`);
        return;
      }
      showError(
        describeError(error, 'start adding an account', {
          500: 'the server could not get a sign-in code from Microsoft. Check that it can reach the internet, then try again.',
          502: 'the server could not get a sign-in code from Microsoft. Try again in a moment.',
          404: 'this server does not offer adding accounts.',
          429: error.detail ? sentence(error.detail) : undefined,
        }),
      );
      return;
    }
    const mine = await ownSignIn(earlier);
    showSignIn(String(link).trim(), before, mine ? mine.id : null);
  }

  function showSignIn(link, before, signInId) {
    let code = '';
    try {
      code = new URL(link).searchParams.get('otc') || '';
    } catch {
      // Not a URL we can read; the link is still shown as it is.
    }
    const deadline = Date.now() + CODE_LIFETIME_MS;
    const countdown = h('p', { class: 'countdown', 'aria-live': 'off' });
    const status = h('p', { class: 'watch-status', role: 'status' }, 'Waiting for the sign-in to finish…');
    const cancel = h('button', { type: 'button', class: 'button secondary' }, 'Stop waiting');
    const stepsList = h(
      'ol',
      { class: 'steps' },
      h('li', {}, 'Open the sign-in page (on any device).'),
      h('li', {}, 'Enter the code if asked, then sign in with the Microsoft account that owns Minecraft.'),
      h('li', {}, 'Come back here: the new account shows up in the list by itself.'),
    );
    const codeBox = code
      ? h(
          'div',
          { class: 'code-box' },
          h('span', { class: 'code-label', id: 'code-label' }, 'Code'),
          h('output', { class: 'code', id: 'signin-code', 'aria-labelledby': 'code-label' }, code),
          copyButton(code, 'Copy', 'code'),
        )
      : null;
    const linkLine = h(
      'p',
      { class: 'link-line' },
      h('a', { class: 'button primary', href: link, target: '_blank', rel: 'noopener noreferrer', id: 'signin-link' }, 'Open sign-in page'),
      h('code', { class: 'link' }, link),
      copyButton(link, 'Copy link'),
    );
    replaceChildren(
      addPanel,
      h('h2', {}, 'Add an account'),
      stepsList,
      codeBox,
      linkLine,
      countdown,
      status,
      h('div', { class: 'actions' }, cancel),
    );

    const finish = () => {
      watcher.stop();
      addButton.disabled = false;
    };
    cancel.addEventListener('click', () => {
      finish();
      addPanel.hidden = true;
    });
    // The code is of no more use: the sign-in has moved on or ended.
    const dropCode = () => {
      countdown.textContent = '';
      codeBox?.remove();
      linkLine.remove();
      stepsList.remove();
    };
    const ended = (text) => {
      finish();
      dropCode();
      status.textContent = text;
      status.classList.add('expired');
      cancel.textContent = 'Close';
    };
    const succeeded = (names) => {
      finish();
      addPanel.hidden = true;
      showSuccess(`Added ${names}.`);
    };

    let confirmed = false;
    const tick = () => {
      if (confirmed) return;
      const left = Math.max(0, deadline - Date.now());
      const minutes = Math.floor(left / 60000);
      const seconds = String(Math.floor((left % 60000) / 1000)).padStart(2, '0');
      countdown.textContent = `The code is valid for about ${minutes}:${seconds} more.`;
      // Without the server's word (an older server), the page's own estimate ends it.
      if (left === 0 && signInId === null) {
        ended('The code has expired and no new account arrived. Start again with “Add account” to get a new code.');
      }
    };
    const follow = async (entry) => {
      if (entry.state === 'signing_in' && !confirmed) {
        confirmed = true;
        dropCode();
        status.textContent = 'Code confirmed. Signing in to Xbox Live and Minecraft…';
      } else if (entry.state === 'added') {
        await load();
        succeeded(entry.player_name);
      } else if (entry.state === 'failed') {
        ended(`Adding the account failed: ${withStop(entry.reason || 'the server gave no reason')}`);
      } else if (entry.state === 'expired') {
        ended(`The code has expired: ${withStop(entry.reason || 'nobody confirmed it in time')} Start again with “Add account” to get a new code.`);
      }
    };
    const poll = async () => {
      if (signInId !== null) {
        const entries = await loadSignIns();
        const entry = entries?.find((e) => e.id === signInId);
        if (entry) {
          await follow(entry);
          return;
        }
      }
      const accounts = await load();
      if (!accounts) return;
      const fresh = accounts.filter((a) => !before.has(a.uuid));
      if (fresh.length > 0) succeeded(fresh.map((a) => a.name).join(', '));
    };
    tick();
    watcher.timers.push(setInterval(tick, 1000), setInterval(poll, POLL_INTERVAL_MS));
    document.getElementById('signin-link').focus();
  }

  addButton?.addEventListener('click', startAdding);
  load();
  loadSignIns();
  return () => watcher.stop();
}
