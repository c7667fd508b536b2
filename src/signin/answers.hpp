#pragma once
// Reading the answers of the outside services: the chain never looks at the
// HTTP status, only at whether the body reads as the record it expects.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/https_client.hpp"
#include "signin/errors.hpp"
#include "signin/records.hpp"

namespace varnhold {

// "error decoding response body from <url>: <reason>", code ChainErrc::decode.
Error decode_error(std::string_view url, const Error& reason);

// Reads `body` as a T; a body that is not one is a decode error naming `url`.
template <class T>
Result<T> read_answer(std::string_view url, std::string_view body) {
  auto record = parse_record<T>(body);
  if (!record) return std::unexpected(decode_error(url, record.error()));
  return record;
}

// The status of an answer that was not the expected record, and the refusal
// codes its body names, if it is a JSON object: `XErr` (a number, or digits
// in a string) and an OAuth `error` made of lower-case letters and '_'.
AnswerFacts answer_facts(const HttpsResponse& response);

// The body as text, decoded with the character set named in the answer's
// Content-Type (UTF-8 when none is named, the name is empty or unknown); bytes that
// do not decode become U+FFFD.
std::string decode_body_text(const HttpsResponse& response);

}  // namespace varnhold
