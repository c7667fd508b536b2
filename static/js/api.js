// Calls to the server's JSON API. The session cookie travels by itself
// (same origin, path /api); the page never keeps the API key.

export class ApiError extends Error {
  constructor(status, detail = '') {
    super(status === 0 ? 'network error' : `HTTP ${status}`);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }
}

let onSignedOut = () => {};

// Called when a request that needs a session is answered 401.
export function setSignedOutHandler(handler) {
  onSignedOut = handler;
}

async function request(method, path, { json, query, signedOutOn401 = true } = {}) {
  let url = `/api/${path}`;
  if (query) url += `?${new URLSearchParams(query)}`;
  const init = { method, credentials: 'same-origin', headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (error) {
    throw new ApiError(0, String(error));
  }
  if (!response.ok) {
    const detail = await response.text().catch(() => '');
    if (response.status === 401 && signedOutOn401) onSignedOut();
    throw new ApiError(response.status, detail);
  }
  const type = response.headers.get('content-type') || '';
  if (type.includes('application/json')) return response.json();
  return response.text();
}

export const api = {
  login: (apiKey) =>
    request('POST', 'login', { json: { api_key: apiKey }, signedOutOn401: false }),
  session: () => request('GET', 'session', { signedOutOn401: false }),
  logout: () => request('POST', 'logout', { signedOutOn401: false }),
  getAccounts: () => request('GET', 'get_accounts'),
  addAccount: () => request('POST', 'add_account', { json: {} }),
  signIns: () => request('GET', 'sign_ins'),
  removeAccount: (uuid) => request('DELETE', 'remove_account', { query: { uuid } }),
  getUsers: () => request('GET', 'get_users'),
  getUser: (name) => request('GET', 'get_user', { query: { name } }),
  saveUser: (payload) => request('POST', 'add_user', { json: payload }),
  removeUser: (name) => request('DELETE', 'remove_user', { query: { name } }),
  activity: (query) => request('GET', 'activity', { query }),
};
