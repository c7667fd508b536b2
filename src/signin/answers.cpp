#include "signin/answers.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "core/text.hpp"
#include "signin/records.hpp"

namespace varnhold {

Error decode_error(std::string_view url, const Error& reason) {
  std::string text = "error decoding response body from ";
  text += url;
  text += ": ";
  text += reason.message;
  return Error{std::move(text), make_error_code(ChainErrc::decode)};
}

AnswerFacts answer_facts(const HttpsResponse& response) {
  AnswerFacts facts;
  facts.status = response.status;
  // Refusals are read leniently (repeated keys, any shape): they only add
  // detail to a readable reason. Deep nesting is cut short all the same.
  struct TooDeep {};
  json::Json body;
  try {
    body = json::Json::parse(
        response.body,
        [](int depth, json::Json::parse_event_t event, json::Json&) {
          const bool opens = event == json::Json::parse_event_t::object_start ||
                             event == json::Json::parse_event_t::array_start;
          if (opens && depth >= json::max_nesting) throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    return facts;
  }
  if (!body.is_object()) return facts;
  if (auto xerr = body.find("XErr"); xerr != body.end()) {
    if (xerr->is_number_unsigned()) {
      facts.xerr = xerr->get<std::uint64_t>();
    } else if (xerr->is_string()) {
      const auto& digits = xerr->get_ref<const std::string&>();
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc{} && end == digits.data() + digits.size()) facts.xerr = value;
    }
  }
  if (auto error = body.find("error"); error != body.end() && error->is_string()) {
    const auto& code = error->get_ref<const std::string&>();
    // Only a code-like word: nothing else of the body reaches any output.
    const bool word = !code.empty() && code.size() <= 64 && std::ranges::all_of(code, [](char c) {
      return (c >= 'a' && c <= 'z') || c == '_';
    });
    if (word) facts.oauth_error = code;
  }
  return facts;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The charset parameter of a Content-Type value, lower-cased, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    std::size_t next = rest.find(';');
    std::string_view param = text::trim_ows(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        text::ascii_lower(text::trim_ows(param.substr(0, eq))) == "charset") {
      std::string_view value = text::trim_ows(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return text::ascii_lower(value);
    }
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

// Converts with iconv; none when the character set is unknown.
std::optional<std::string> convert_to_utf8(const std::string& charset, std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: an undecodable or truncated sequence; skip a byte.
      out += kReplacement;
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_body_text(const HttpsResponse& response) {
  std::optional<std::string> charset;
  if (auto type = response.header("Content-Type")) charset = charset_of(*type);
  // An empty name names no character set: UTF-8, never the process locale
  // (which is what iconv would take an empty name for).
  if (!charset || charset->empty() || *charset == "utf-8" || *charset == "utf8") {
    return text::utf8_lossy(response.body);
  }
  if (auto converted = convert_to_utf8(*charset, response.body)) return std::move(*converted);
  return text::utf8_lossy(response.body);
}

}  // namespace varnhold
