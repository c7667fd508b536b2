#pragma once
// Times as text: RFC 3339 (what JSON answers, the operator log and the outside
// services write) and the HTTP date (IMF-fixdate, Last-Modified and
// If-Modified-Since). All in UTC, on the proleptic Gregorian calendar of
// <chrono>, for the years it holds (-32767 to 32767).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnhold {

// Unix seconds of an RFC 3339 date and time with an offset ("Z" or ±hh:mm)
// and an optional fraction, which is dropped. A leap second (:60) counts as
// the second before it. The error text is the parser's message.
Result<std::int64_t> parse_rfc3339(std::string_view text);

// "2025-03-01T12:00:00Z": a Unix second in UTC.
std::string rfc3339_utc(std::int64_t unix_seconds);

// "2025-03-01T12:00:00.123Z": a Unix millisecond in UTC.
std::string rfc3339_utc_ms(std::int64_t unix_ms);

// "20250301T120000Z": a Unix second in UTC in ISO 8601's basic form, which a
// file name can hold.
std::string compact_utc(std::int64_t unix_seconds);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and back; parsing accepts
// only that form, surrounded by optional whitespace, and gives none otherwise.
// The weekday is not checked, and fields past their range carry over as a
// C library's timegm carries them (31 Feb is 3 Mar, 23:59:60 the next minute).
std::string http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace varnhold
