// The activity screen: the server's record of what happened, newest first, a
// page at a time, with a chart of the last two weeks' joins that this code
// draws as SVG (no inline styles: the page's policy forbids them, so colours
// come from classes in app.css).

import { api, ApiError } from './api.js';
import { h, replaceChildren, showError } from './dom.js';
import { describeError } from './messages.js';

const SVG = 'http://www.w3.org/2000/svg';
const DAY_MS = 86400000;
const CHART_DAYS = 14;
const PAGE = 50;
// Pages of joins read for the chart at most (500 events each).
const CHART_PAGES = 20;

const FILTERS = [
  ['', 'Everything'],
  ['join', 'Joins'],
  ['token-renewed,token-renewal-failed', 'Token renewals'],
  ['sign-in-started,sign-in-added,sign-in-failed,sign-in-expired', 'Adding accounts'],
  ['user-added,user-changed,user-removed,account-removed', 'Changes of users and accounts'],
  ['login,login-failed,logout', 'Web sign-ins'],
];

const pad = (n) => String(n).padStart(2, '0');

// "2025-03-01 12:00:00" in the viewer's own time zone.
function localTime(iso) {
  const t = new Date(iso);
  return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ${pad(t.getHours())}:${pad(t.getMinutes())}:${pad(t.getSeconds())}`;
}

const failed = (event) =>
  (event.kind === 'join' && !String(event.outcome || '').endsWith(' OK')) ||
  ['token-renewal-failed', 'sign-in-failed', 'sign-in-expired', 'login-failed'].includes(event.kind);

// One sentence for people; names come in as text, never as markup.
function sentence(e) {
  const who = e.user || 'someone';
  const account = e.account_name || e.account_uuid || 'an account';
  switch (e.kind) {
    case 'join':
      return `${who} joined a server as ${account}`;
    case 'token-renewed':
      return `${account}'s tokens were renewed for ${who}`;
    case 'token-renewal-failed':
      return `${account}'s tokens could not be renewed for ${who}`;
    case 'sign-in-started':
      return `${who} started adding an account (sign-in ${e.sign_in_id})`;
    case 'sign-in-added':
      return `${who} added ${account} (sign-in ${e.sign_in_id})`;
    case 'sign-in-failed':
      return `Adding an account failed for ${who} (sign-in ${e.sign_in_id})`;
    case 'sign-in-expired':
      return `Nobody confirmed ${who}'s sign-in ${e.sign_in_id} in time`;
    case 'user-added':
      return `${who} added the user ${e.subject_user}`;
    case 'user-changed':
      return `${who} changed the user ${e.subject_user}`;
    case 'user-removed':
      return `${who} removed the user ${e.subject_user}`;
    case 'account-removed':
      return `${who} removed ${account}`;
    case 'login':
      return `${who} signed in to the web page`;
    case 'login-failed':
      return 'A web sign-in was refused';
    case 'logout':
      return `${who} signed out of the web page`;
    default:
      return e.kind;
  }
}

function detail(label, value) {
  if (value === undefined || value === null || value === '') return null;
  return h('span', { class: 'event-detail' }, h('span', { class: 'muted' }, `${label} `), h('span', { class: 'mono' }, String(value)));
}

function eventItem(e) {
  const bad = failed(e);
  const outcome = e.outcome && e.kind !== 'user-added' && e.kind !== 'user-changed' ? e.outcome : '';
  return h(
    'li',
    { class: `card event${bad ? ' failed' : ''}`, 'data-kind': e.kind, 'data-id': String(e.id) },
    h(
      'div',
      { class: 'event-head' },
      h('time', { datetime: e.time, class: 'muted' }, localTime(e.time)),
      h('span', { class: 'event-text' }, sentence(e)),
      outcome ? h('span', { class: `badge outcome${bad ? ' bad' : ' good'}` }, outcome) : null,
      e.committed === false ? h('span', { class: 'badge', title: 'Not yet written to disk' }, 'just now') : null,
    ),
    e.reason ? h('p', { class: 'event-reason' }, e.reason) : null,
    h(
      'div',
      { class: 'event-details' },
      detail('server id', e.server_id),
      detail('server', e.server_address),
      detail('from', e.client_address),
      detail('took', e.duration_ms !== undefined ? `${e.duration_ms} ms` : ''),
      detail('for', e.request),
      detail(e.kind.startsWith('user-') ? 'now' : '', e.kind.startsWith('user-') ? e.outcome : ''),
      detail('join', e.join_id),
    ),
  );
}

function svg(tag, attributes = {}, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, String(value));
  for (const child of children) el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return el;
}

// Stacked bars, one per UTC day: joins that worked, joins that did not.
// `width` in the chart's own units: a narrow one keeps the labels legible
// on a phone, where the drawing is scaled down to the screen.
export function joinChart(days, width = 700) {
  const height = 180;
  const top = 12;
  const bottom = 26;
  const left = 34;
  const slot = (width - left) / days.length;
  const most = Math.max(1, ...days.map((d) => d.ok + d.failed));
  const scale = (n) => (n / most) * (height - top - bottom);
  const total = days.reduce((sum, d) => ({ ok: sum.ok + d.ok, failed: sum.failed + d.failed }), { ok: 0, failed: 0 });
  const summary = `Joins in the last ${days.length} days: ${total.ok} worked, ${total.failed} did not.`;
  const chart = svg(
    'svg',
    { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-labelledby': 'join-chart-title', class: 'join-chart' },
    svg('title', { id: 'join-chart-title' }, summary),
  );
  const base = height - bottom;
  chart.append(svg('line', { x1: left, y1: base, x2: width, y2: base, class: 'axis' }));
  chart.append(svg('text', { x: left - 6, y: top + 4, class: 'axis-label end' }, most));
  chart.append(svg('text', { x: left - 6, y: base, class: 'axis-label end' }, 0));
  days.forEach((d, i) => {
    const x = left + i * slot + slot * 0.15;
    const w = slot * 0.7;
    const okHeight = scale(d.ok);
    const failedHeight = scale(d.failed);
    const label = `${d.label}: ${d.ok} worked, ${d.failed} did not`;
    const group = svg('g', { class: 'day' }, svg('title', {}, label));
    if (d.ok > 0) group.append(svg('rect', { x, y: base - okHeight, width: w, height: okHeight, class: 'bar ok' }));
    if (d.failed > 0) {
      group.append(svg('rect', { x, y: base - okHeight - failedHeight, width: w, height: failedHeight, class: 'bar failed' }));
    }
    chart.append(group);
    if (i % 2 === days.length % 2 || days.length <= 7) {
      chart.append(svg('text', { x: x + w / 2, y: height - 8, class: 'axis-label middle' }, d.label.slice(5)));
    }
  });
  return { chart, summary, total };
}

// The last CHART_DAYS UTC days' joins the viewer may see, counted per day.
async function countJoins(now) {
  const today = Math.floor(now / DAY_MS) * DAY_MS;
  const first = today - (CHART_DAYS - 1) * DAY_MS;
  const days = [];
  for (let i = 0; i < CHART_DAYS; i++) {
    days.push({ label: new Date(first + i * DAY_MS).toISOString().slice(0, 10), ok: 0, failed: 0 });
  }
  const since = new Date(first).toISOString().replace(/\.\d{3}Z$/, 'Z');
  let cursor = null;
  let complete = false;
  for (let page = 0; page < CHART_PAGES; page++) {
    const query = { kind: 'join', since, limit: '500' };
    if (cursor) query.cursor = cursor;
    const answer = await api.activity(query);
    for (const e of answer.events) {
      const day = Math.floor((Date.parse(e.time) - first) / DAY_MS);
      if (day < 0 || day >= CHART_DAYS) continue;
      if (failed(e)) days[day].failed++;
      else days[day].ok++;
    }
    cursor = answer.next_cursor;
    if (!cursor) {
      complete = true;
      break;
    }
  }
  return { days, complete };
}

function healthLine(record, admin) {
  if (!record || (record.writable && !record.dropped && !record.write_failures && !record.lost)) return null;
  const parts = [];
  if (!record.writable) parts.push('the server cannot write its record right now');
  if (record.write_failures) parts.push(`${record.write_failures} attempts to write failed`);
  if (record.dropped) parts.push(`${record.dropped} events were dropped`);
  if (record.lost) parts.push(`${record.lost} events were lost`);
  let text = `The record is incomplete: ${parts.join(', ')}.`;
  if (admin && record.last_error) text += ` Last error: ${record.last_error}`;
  return text;
}

// Draws the screen into `view`; returns what stops its work when it is left.
export function renderActivity(view, session) {
  let left = false;
  let cursor = null;
  let kinds = '';
  const list = h('ol', { class: 'events', 'aria-label': 'Events, newest first' });
  const more = h('button', { type: 'button', class: 'button secondary', id: 'activity-more', hidden: true }, 'Show older events');
  const health = h('p', { class: 'record-health notice error', role: 'status', hidden: true });
  const figure = h('figure', { class: 'card chart-card', id: 'join-chart' }, h('p', { class: 'loading' }, 'Counting joins…'));
  const select = h(
    'select',
    { id: 'activity-kind', name: 'kind' },
    FILTERS.map(([value, label]) => h('option', { value }, label)),
  );
  replaceChildren(
    view,
    h('div', { class: 'view-head' }, h('h1', {}, 'Activity')),
    h(
      'p',
      { class: 'lead' },
      session.admin
        ? 'Everything that happened on this server, newest first.'
        : 'What you did, and what happened with the accounts you may use, newest first.',
    ),
    figure,
    health,
    h('div', { class: 'field filter' }, h('label', { for: 'activity-kind' }, 'Show'), select),
    list,
    h('div', { class: 'actions' }, more),
  );

  const showHealth = (record) => {
    const text = healthLine(record, session.admin);
    health.hidden = !text;
    health.textContent = text || '';
  };

  async function load(reset) {
    if (reset) {
      cursor = null;
      replaceChildren(list, h('li', { class: 'empty' }, 'Loading…'));
    }
    more.disabled = true;
    const query = { limit: String(PAGE) };
    if (kinds) query.kind = kinds;
    if (cursor) query.cursor = cursor;
    let answer;
    try {
      answer = await api.activity(query);
    } catch (error) {
      if (left) return;
      more.disabled = false;
      if (error instanceof ApiError && error.status === 404) {
        replaceChildren(list, h('li', { class: 'empty' }, 'This server keeps no activity record. An administrator can switch it on with activity = true in config.toml.'));
        figure.hidden = true;
        return;
      }
      showError(describeError(error, 'load the activity'));
      if (reset) replaceChildren(list, h('li', { class: 'empty' }, 'The activity could not be loaded.'));
      return;
    }
    if (left) return;
    if (reset) list.replaceChildren();
    for (const e of answer.events) list.append(eventItem(e));
    if (list.children.length === 0) list.append(h('li', { class: 'empty' }, 'Nothing yet.'));
    cursor = answer.next_cursor;
    more.hidden = !cursor;
    more.disabled = false;
    showHealth(answer.record);
  }

  async function drawChart() {
    let counted;
    try {
      counted = await countJoins(Date.now());
    } catch (error) {
      if (left) return;
      if (!(error instanceof ApiError && error.status === 404)) {
        replaceChildren(figure, h('p', { class: 'muted' }, 'The joins could not be counted.'));
      }
      return;
    }
    if (left) return;
    const { chart, summary } = joinChart(counted.days, figure.clientWidth < 560 ? 380 : 700);
    replaceChildren(
      figure,
      chart,
      h(
        'figcaption',
        {},
        h('span', { class: 'legend ok' }, 'worked'),
        h('span', { class: 'legend failed' }, 'did not'),
        h('span', { class: 'muted' }, counted.complete ? summary : `${summary} (the first ${CHART_PAGES * 500} only)`),
      ),
    );
  }

  select.addEventListener('change', () => {
    kinds = select.value;
    load(true);
  });
  more.addEventListener('click', () => load(false));
  load(true);
  drawChart();
  return () => {
    left = true;
  };
}
