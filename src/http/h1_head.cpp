/*
 * Measures a response head first, then appends status line, fields and closing blank line to the
 * caller's string, so one reservation covers all the writes.
 */
#include "http/h1_head.hpp"

#include <cassert>
#include <string_view>

namespace varnhold::http {

namespace {

[[maybe_unused]] bool holds_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

void append_head(const Response& response, std::string& out) {
  const auto& header = response.base();
  const unsigned code = header.result_int();
  std::string_view reason = header.reason();
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  // 13 is the nine-character version prefix, three status digits and a space; 4 is the CRLF after
  // the reason plus the final blank line's.
  std::size_t size = 13 + reason.size() + 4;
  for (const auto& field : header) size += field.name_string().size() + field.value().size() + 4;
  const HeaderBlock* appended = response.appended_headers;
  if (appended != nullptr) size += appended->text.size();
  out.reserve(out.size() + size);
  out += header.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // The modulo keeps each place to one digit: 404 gives 4, 0, 4.
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& field : header) {
    assert(!holds_line_break(field.name_string()) && "a header name holds CR or LF");
    assert(!holds_line_break(field.value()) && "a header value holds CR or LF");
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  // Copied verbatim, so the block must end its own lines with CRLF; only the blank line follows.
  if (appended != nullptr) out += appended->text;
  out += "\r\n";
}

std::string serialize_head(const Response& response) {
  std::string head;
  append_head(response, head);
  return head;
}

}  // namespace varnhold::http
