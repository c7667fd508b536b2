// libFuzzer target: the bytes as users.toml, through parse_users_file and the
// steps the users store runs on a loaded document.
//
// Whatever the parser accepts must survive serialize → parse unchanged (a
// plain `api_key` included), since the store rewrites the file from the
// parsed document. After the load steps (key migration, UUID normalisation,
// validation) the document must still round-trip and normalising again must
// change nothing. Any break aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "users/api_keys.hpp"
#include "users/users_file.hpp"

namespace {
using varnhold::UsersFile;

[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "users_file_fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// serialize → parse must give `document` back; returns the text.
std::string round_trip(const UsersFile& document, const char* stage) {
  auto text = varnhold::serialize_users_file(document);
  if (!text) die(stage, text.error().message);
  auto again = varnhold::parse_users_file(*text);
  if (!again) die(stage, "the written file is refused: " + again.error().message + "\n" + *text);
  if (*again != document) die(stage, "the written file reads as another document:\n" + *text);
  return std::move(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = varnhold::parse_users_file(text);
  if (!parsed) return 0;

  UsersFile document = std::move(*parsed);
  round_trip(document, "as parsed");
  // The rules on the raw document too: most inputs stop before they would
  // reach validation on the load path.
  (void)varnhold::validate_users(document);

  // The load path of the users store, in its order.
  if (!varnhold::migrate_api_keys(document)) return 0;
  if (!varnhold::normalize_user_uuids(document)) return 0;
  (void)varnhold::validate_users(document);

  round_trip(document, "after the load steps");
  auto again = varnhold::normalize_user_uuids(document);
  if (!again) die("normalised UUIDs are refused", again.error().message);
  if (*again) die("normalising twice changes the list");
  return 0;
}
