#pragma once
// The status line and header block of an HTTP/1.1 answer, written in one
// piece: laid out byte for byte as Beast's serializer writes them, but as one
// text that goes out with the body in one call, instead of a buffer sequence
// assembled field by field (which costs more than the bytes themselves).

#include <string>

#include "http/message.hpp"

namespace varnhold::http {

// Appends the head of `response` to `out`, its appended headers after its
// fields (a connection reuses one text for every answer). A header value holding CR or LF would
// split the header block; none may reach here (checked in debug builds).
void append_head(const Response& response, std::string& out);

// The head of `response` as a text of its own.
std::string serialize_head(const Response& response);

}  // namespace varnhold::http
