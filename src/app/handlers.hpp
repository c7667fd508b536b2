#pragma once
// The handlers of the JSON API. Each takes the application state, held by the
// route table, which outlives every request (anything that must outlive the
// request copies what it needs), and the request; the protected ones read the
// caller attached by `auth_layer`. Extraction happens in a fixed order before a handler decides
// anything: the caller, then the query string, then the JSON body.

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "app/app_state.hpp"
#include "http/message.hpp"
#include "users/user.hpp"

namespace varnhold {

using HandlerResult = boost::asio::awaitable<http::Response>;

// Login sessions.
HandlerResult login(const AppState& state, http::Request& request);            // POST /api/login
HandlerResult logout(const AppState& state, http::Request& request);           // POST /api/logout
HandlerResult current_session(const AppState& state, http::Request& request);  // GET /api/session

// User administration.
HandlerResult get_users(const AppState& state, http::Request& request);  // GET /api/get_users
HandlerResult get_user(const AppState& state, http::Request& request);   // GET /api/get_user?name=
HandlerResult add_user(const AppState& state, http::Request& request);   // POST /api/add_user
// DELETE /api/remove_user?name=
HandlerResult remove_user(const AppState& state, http::Request& request);

// Accounts.
HandlerResult get_accounts(const AppState& state, http::Request& request);  // GET /api/get_accounts
HandlerResult remove_account(const AppState& state,
                             http::Request& request);  // DELETE /api/remove_account?uuid=
// Answers at once with the sign-in link; the sign-in finishes in a task of its own.
HandlerResult add_account(const AppState& state, http::Request& request);  // POST /api/add_account
HandlerResult certificates(const AppState& state,
                           http::Request& request);  // POST /api/certificates?uuid=
HandlerResult sign_ins(const AppState& state, http::Request& request);  // GET /api/sign_ins

// Largest player-certificates answer body relayed, in bytes.
inline constexpr std::size_t max_certificates_body = 1048576;

}  // namespace varnhold
