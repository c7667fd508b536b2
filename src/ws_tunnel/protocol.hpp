#pragma once
// The tunnel's wire facts, shared by the server and varnhold-relay: the
// result lines and the limits both sides hold each other to. The one header
// of the server that the relay includes, so it holds nothing but the standard
// library and links nothing.
//
// The exchange: the relay opens GET /api/authenticate?uuid=…&server_id=… as
// a WebSocket; binary messages carry the TLS bytes between the server and the
// session server, and one text message, the result line, ends the join.

#include <cstddef>
#include <string_view>

namespace varnhold {

// The result lines sent to the relay.
inline constexpr std::string_view result_ok = "VARNHOLD/1 OK";
inline constexpr std::string_view result_handshake = "VARNHOLD/1 ERROR handshake";
inline constexpr std::string_view result_timeout = "VARNHOLD/1 ERROR timeout";
inline constexpr std::string_view result_write = "VARNHOLD/1 ERROR write";
inline constexpr std::string_view result_read = "VARNHOLD/1 ERROR read";
inline constexpr std::string_view result_status = "VARNHOLD/1 ERROR status";

// Longest accepted `server_id`, in bytes (at least one is required).
inline constexpr std::size_t max_server_id_bytes = 128;

// Largest WebSocket message and frame either side accepts from the other.
inline constexpr std::size_t max_tunnel_message = 65536;

// The largest reply accepted from the session server; one byte more is read
// to tell a reply of exactly this size from a larger one.
inline constexpr std::size_t max_join_reply = 65536;

}  // namespace varnhold
