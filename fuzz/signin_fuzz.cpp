// libFuzzer target: the readers of the sign-in services' answers
// (signin/answers, signin/records).
//
// The first byte picks a reader, the rest is its input. Checked:
// - every record reader: an accepted record written with record_text (or,
//   for the read-only answers, rebuilt as JSON from its fields) reads back
//   equal, and writing it again gives the same bytes; read_answer refuses
//   with the decode error naming the URL;
// - parse_rfc3339: an accepted text has a valid calendar date and gives the
//   seconds std::chrono computes from its fields; a formatted time reads back;
// - utf8_lossy and decode_body_text always give valid UTF-8, utf8_lossy keeps
//   valid UTF-8 unchanged and is idempotent;
// - answer_facts keeps the status and only takes code-like OAuth errors.

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/time.hpp"
#include "fuzz_common.hpp"
#include "signin/answers.hpp"
#include "signin/records.hpp"

namespace {
namespace chr = std::chrono;
using varnhold::Result;
using varnhold_fuzz::valid_utf8;

// Since it never returns, callers can dereference a result or read its error right after a failed
// check without another branch.
[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  varnhold_fuzz::die("signin_fuzz", what, detail);
}

// Only a label here: nothing is fetched from it, but read_answer must repeat it in its error text.
constexpr std::string_view kUrl = "https://fuzz.invalid/answer";

// Both entry points read the same text, so they must accept or refuse together, and a refusal from
// read_answer must be a fixed prefix, the URL and then parse_record's own message.
template <class T>
void check_refusal(std::string_view text, const Result<T>& record) {
  const auto answer = varnhold::read_answer<T>(kUrl, text);
  if (answer.has_value() != record.has_value()) die("read_answer differs from parse_record");
  // Reading record.error() is valid here because the line above has shown that both results were
  // refused.
  if (!answer && answer.error().message != "error decoding response body from " +
                                               std::string(kUrl) + ": " + record.error().message) {
    die("read_answer's error text", answer.error().message);
  }
}

// Records that the server writes: record_text then parse_record is identity.
template <class T>
void round_trip(std::string_view text) {
  const auto record = varnhold::parse_record<T>(text);
  check_refusal(text, record);
  // Most fuzzer inputs are not records, so a refusal is a normal end once its text has been
  // compared.
  if (!record) return;
  const auto written = varnhold::record_text(*record);
  if (!written) die("an accepted record cannot be written", written.error().message);
  const auto again = varnhold::parse_record<T>(*written);
  if (!again) die("the written record is refused", again.error().message + "\n" + *written);
  if (!(*again == *record)) die("the written record reads as another", *written);
  // Equal records could still be written in different ways, so the two texts are compared byte for
  // byte. The original input is not compared with them, because JSON allows other spacing for the
  // same record.
  const auto rewritten = varnhold::record_text(*again);
  if (!rewritten || *rewritten != *written) die("writing twice gives other bytes", *written);
}

// Answers that are only read: rebuilt from their fields, they read back equal.
template <class T, class Build>
void rebuild(std::string_view text, Build build) {
  // The build callback turns the accepted record into JSON with the keys the parser reads. A wrong
  // or forgotten key there makes the second parse fail or give another record, so it must follow
  // any change to the type's fields.
  const auto record = varnhold::parse_record<T>(text);
  check_refusal(text, record);
  if (!record) return;
  const std::string rebuilt = build(*record).dump();
  const auto again = varnhold::parse_record<T>(rebuilt);
  if (!again || !(*again == *record)) die("the rebuilt answer reads as another", rebuilt);
}

// The array is put together by hand from single records, which checks the list reader against the
// single-record writer. Two accounts a and b give "[a,b]", and an empty list gives "[]".
void check_list(std::string_view text) {
  const auto list = varnhold::parse_record_list<varnhold::CachedAccount>(text);
  if (!list) return;
  std::string written = "[";
  for (const auto& account : *list) {
    const auto one = varnhold::record_text(account);
    if (!one) die("an accepted account cannot be written");
    // A size above 1 means that something already follows the opening bracket, so a comma goes
    // before each element but the first.
    if (written.size() > 1) written += ',';
    written += *one;
  }
  written += ']';
  const auto again = varnhold::parse_record_list<varnhold::CachedAccount>(written);
  if (!again || *again != *list) die("the written list reads as another", written);
}

// Neither the length nor the characters are checked, so the caller must know that n digits stand
// at this position. For "2024-05", at 5 and n 2, v goes from 0 to 0 and then to 5.
int digits(std::string_view text, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
  return v;
}

void check_rfc3339(std::string_view text) {
  const auto parsed = varnhold::parse_rfc3339(text);
  if (parsed) {
    // The fixed-width head is there when accepted: yyyy-mm-ddThh:mm:ss.
    const chr::year_month_day date{chr::year{digits(text, 0, 4)},
                                   chr::month{static_cast<unsigned>(digits(text, 5, 2))},
                                   chr::day{static_cast<unsigned>(digits(text, 8, 2))}};
    // This has to come before the conversion to sys_days below, whose result is unspecified for a
    // date such as 30 February.
    if (!date.ok()) die("accepted a date that is not in the calendar", text);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2);
    // A leap second counts as the second before it: 23:59:60 is expected to give the same time as
    // 23:59:59.
    const int second = std::min(digits(text, 17, 2), 59);
    std::int64_t offset = 0;
    // Without a Z the text ends in six characters of the form +hh:mm or -hh:mm. "+02:00" gives (2
    // * 60 + 0) * 60 = 7200, which is subtracted below, so 02:00:00+02:00 is midnight UTC.
    const char last = text.back();
    if (last != 'Z' && last != 'z') {
      const std::string_view tail = text.substr(text.size() - 6);
      offset = (digits(tail, 1, 2) * 60 + digits(tail, 4, 2)) * 60;
      if (tail[0] == '-') offset = -offset;
    }
    // A fraction of a second plays no part in the expected value, so the parser must drop it and
    // not round up.
    const std::int64_t expected = chr::sys_days(date).time_since_epoch().count() * 86400 +
                                  hour * 3600 + minute * 60 + second - offset;
    if (*parsed != expected) die("parse_rfc3339 gives another time", text);
  } else if (parsed.error().message.empty()) {
    die("a refusal without a message");
  }

  // Any time from year 0 to 9999, written in the usual form, reads back.
  if (text.size() >= 8) {
    std::uint64_t raw = 0;
    // Copied with memcpy because the input has no alignment that a direct read of a 64-bit integer
    // could rely on.
    std::memcpy(&raw, text.data(), 8);
    // The bounds are the first second of year 0 and the last of year 9999. The remainder is taken
    // unsigned, so it is never negative, and the + 1 makes hi itself reachable.
    constexpr std::int64_t lo = -62167219200, hi = 253402300799;
    const std::int64_t t =
        lo + static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(hi - lo + 1));
    // Division rounds toward zero, so times before 1970 are shifted first to round down. For t =
    // -1 this gives (-1 - 86399) / 86400 = -1, the day 1969-12-31, and rest becomes 86399, which
    // is 23:59:59.
    const chr::sys_days day{chr::days{t >= 0 ? t / 86400 : (t - 86399) / 86400}};
    const std::int64_t rest = t - day.time_since_epoch().count() * 86400;
    const chr::year_month_day date{day};
    char buffer[64];
    // The half second must disappear on reading, before 1970 as well as after, since the result is
    // compared with the whole second t.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.5Z",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    const auto back = varnhold::parse_rfc3339(buffer);
    if (!back || *back != t) die("a formatted time does not read back", buffer);
  }
}

// One input serves two checks: utf8_lossy gets all of it, while decode_body_text gets the first
// line as content type and the rest as body. Without a newline everything is content type and the
// body is empty.
void check_text(std::string_view input) {
  const std::size_t nl = input.find('\n');
  const std::string_view content_type = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  const std::string lossy = varnhold::text::utf8_lossy(input);
  if (!valid_utf8(lossy)) die("utf8_lossy gives invalid UTF-8");
  if (valid_utf8(input) && lossy != input) die("utf8_lossy changed valid UTF-8");
  if (varnhold::text::utf8_lossy(lossy) != lossy) die("utf8_lossy is not idempotent");
  // U+FFFD takes three bytes in UTF-8, so four bad bytes may become twelve at most.
  if (lossy.size() > 3 * input.size()) die("utf8_lossy grew more than one U+FFFD a byte");

  varnhold::HttpsResponse response;
  response.status = 200;
  response.headers.emplace_back("content-type", std::string(content_type));
  response.body = std::string(body);
  const std::string decoded = varnhold::decode_body_text(response);
  if (!valid_utf8(decoded)) die("decode_body_text gives invalid UTF-8", content_type);
  std::string lowered(content_type);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The exact text is required only when "charset" appears nowhere, in any letter case. With a
  // charset, valid UTF-8 is all that is demanded.
  if (lowered.find("charset") == std::string::npos && decoded != varnhold::text::utf8_lossy(body)) {
    die("without a charset the body is not read as UTF-8");
  }
}

void check_facts(std::string_view text) {
  varnhold::HttpsResponse response;
  // The length sets a status from 400 to 499, so that the whole input stays available as body: 250
  // bytes give 450.
  response.status = 400 + static_cast<unsigned>(text.size() % 100);
  response.body = std::string(text);
  const auto facts = varnhold::answer_facts(response);
  if (facts.status != response.status) die("answer_facts changed the status");
  // An empty oauth_error passes this check and the loop below, so a body without a usable code is
  // fine.
  if (facts.oauth_error.size() > 64) die("a long OAuth error kept");
  for (const char c : facts.oauth_error) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) die("an OAuth error that is not a code word");
  }
  if (facts.xerr && text.find("XErr") == std::string_view::npos) die("an XErr from nowhere");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before it is read. An input of one byte is still valid and gives
  // the reader an empty text.
  if (size == 0) return 0;
  const std::string_view text = varnhold_fuzz::as_text(data + 1, size - 1);
  using namespace varnhold;
  // Byte 20 picks case 8. Changing the divisor or the order of the cases gives saved corpus files
  // to other readers, so they would no longer reproduce what they were kept for.
  switch (data[0] % 12) {
    case 0:
      rebuild<DeviceCodeResponse>(text, [](const DeviceCodeResponse& r) {
        return json::Json{{"user_code", r.user_code},
                          {"device_code", r.device_code},
                          {"verification_uri", r.verification_uri},
                          {"expires_in", r.expires_in},
                          {"interval", r.interval}};
      });
      break;
    case 1:
      round_trip<AccessTokenResponse>(text);
      break;
    case 2:
      rebuild<XboxLiveAuthResponse>(text, [](const XboxLiveAuthResponse& r) {
        return json::Json{{"IssueInstant", r.issue_instant},
                          {"NotAfter", r.not_after},
                          {"Token", r.token},
                          {"DisplayClaims", r.display_claims}};
      });
      break;
    case 3:
      round_trip<XboxLiveAuth>(text);
      break;
    case 4:
      round_trip<MinecraftAuthResponse>(text);
      break;
    case 5:
      round_trip<ProfileResponse>(text);
      break;
    case 6:
      round_trip<ExpiringValue<AccessTokenResponse>>(text);
      break;
    case 7:
      round_trip<CachedAccount>(text);
      // The same bytes go to both readers: the record reader gets them as one account, the list
      // reader as an array of accounts.
      check_list(text);
      break;
    case 8:
      check_rfc3339(text);
      break;
    case 9:
    case 10:
      check_text(text);
      break;
    default:
      check_facts(text);
      break;
  }
  return 0;
}
