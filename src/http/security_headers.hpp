#pragma once
// The five headers that every answer of the server carries. Each replaces any
// value already present under its name, so a handler's own `cache-control`
// ends up as "no-store" alone.

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/router.hpp"

namespace varnhold::http {

// The content-security policy, allowing images from `avatar_origin` as well.
std::string content_security_policy(std::string_view avatar_origin);

// Sets the five headers on `headers` (a Response, or the header block of any
// other Beast message such as a WebSocket 101), `csp` being the policy text
// from content_security_policy().
void apply_security_headers(bhttp::fields& headers, std::string_view csp);

// The five headers as one block (for `Response::appended_headers`), the same
// names, values and order that apply_security_headers sets.
HeaderBlock security_header_block(std::string_view csp);

// The layer that wraps the whole route table. Over HTTP/1.1 the answer
// carries the block, written once by the connection after the answer's own
// fields (from which it removes the five names); over HTTP/2 the five are set
// as fields.
Layer security_headers(std::string_view avatar_origin);

}  // namespace varnhold::http
