// Turns a failed API call into one short sentence for people.

import { ApiError } from './api.js';

// `action` completes "Could not …", e.g. "remove the account Steve".
// `reasons` maps a status (400, 404, 409, …) to the likely cause.
export function describeError(error, action, reasons = {}) {
  if (!(error instanceof ApiError)) {
    return `Could not ${action}: something went wrong in the page (${error?.message || error}).`;
  }
  const status = error.status;
  if (reasons[status]) return `Could not ${action}: ${reasons[status]}`;
  switch (status) {
    case 0:
      return `Could not ${action}: the server cannot be reached. Check that it is running and try again.`;
    case 401:
      return `Could not ${action}: you are signed out. Please sign in again.`;
    case 403:
      return `Could not ${action}: you are not allowed to. Only administrators can do this.`;
    case 404:
      return `Could not ${action}: it no longer exists.`;
    case 409:
      return `Could not ${action}: the server refused the change because it conflicts with the current state.`;
    case 400:
    case 413:
    case 415:
    case 422:
      return `Could not ${action}: the server refused the request as invalid (HTTP ${status}).`;
    case 405:
      return `Could not ${action}: this server does not offer it (HTTP 405).`;
    case 429:
      return `Could not ${action}: too many requests right now. Wait a moment and try again.`;
    default:
      if (status >= 500) {
        return `Could not ${action}: the server ran into a problem (HTTP ${status}). Try again later.`;
      }
      return `Could not ${action} (HTTP ${status}).`;
  }
}
