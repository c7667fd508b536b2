// accounts_cache.json with its tokens sealed: a real store over real files in
// temporary directories, loaded and written as at start-up and on changes.

#include "accounts/cache_sealing.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "accounts/accounts_store.hpp"
#include "core/base64url.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
// Named, so that its helpers stay apart from the store test's when both are
// compiled in one batch.
namespace cache_sealing_test {
namespace fs = std::filesystem;
using test::run_async;
using test::TempDir;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";

// Every token the tests put into a record, so that a file can be searched for all of them.
std::set<std::string>& tokens_used() {
  // Grows over the whole run, so a file is also searched for tokens made by earlier tests in the
  // same process.
  static std::set<std::string> tokens;
  return tokens;
}

// A record whose tokens are distinct and carry `tag`.
CachedAccount account(const std::string& hex, const std::string& cache_key,
                      const std::string& tag) {
  // The user hash and the role are not secret here and must stay readable in a sealed file.
  CachedAccount a;
  a.cache_key = cache_key;
  a.msa = {100, {"bearer", 3600, "scope", "MsaAccess-" + tag, "MsaRefresh-" + tag, "user"}};
  a.xbl = {200, {"XblToken-" + tag, "uhs-" + tag}};
  a.mca = {300, {"mc", {"role"}, "McaAccess-" + tag, "Bearer", 86400}};
  a.profile.id = *Uuid::parse(hex);
  a.profile.name = "Name" + tag;
  a.profile.skins = {json::Json{{"url", "u"}}};
  // These four are the fields that get sealed. expect_sealed_form_of lists the same ones, and the
  // lists have to change together.
  for (const std::string* t : {&a.msa.data.access_token, &a.msa.data.refresh_token,
                               &a.xbl.data.token, &a.mca.data.access_token}) {
    tokens_used().insert(*t);
  }
  return a;
}

// The clear form of the file, joined record by record, against which unsealed writes are compared
// byte for byte.
std::string file_text(const std::vector<CachedAccount>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += record_text(list[i]).value();
  }
  return out + "]";
}

// Fills the key with consecutive values from the seed, wrapping at 256, so different seeds give
// different keys and each run gets the same ones.
std::shared_ptr<const SealKey> make_key(std::uint8_t seed) {
  SealKey::Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return std::make_shared<const SealKey>(bytes);
}
// In the prepared files key_a is the key that sealed them. The other two serve as new, previous or
// wrong keys.
const auto key_a = make_key(1);
const auto key_b = make_key(2);
const auto key_c = make_key(3);

// With no arguments beyond a null key this means no sealing at all. `previous` is a second key
// that may open a file, and `unseal` asks for the file to be written back in clear.
CacheSealing with(std::shared_ptr<const SealKey> key, std::shared_ptr<const SealKey> previous = {},
                  bool unseal = false) {
  return CacheSealing{std::move(key), std::move(previous), unseal};
}

// Hands the Result on instead of throwing, because many tests here expect the load to be refused.
Result<AccountsStore> load(const fs::path& path, CacheSealing sealing) {
  return run_async(AccountsStore::load(path, std::move(sealing)));
}

// No token the tests used appears anywhere in `text`.
void expect_no_clear_token(const std::string& text) {
  // Guards against an empty search, which would pass without having checked anything.
  ASSERT_FALSE(tokens_used().empty());
  for (const std::string& token : tokens_used()) {
    EXPECT_EQ(text.find(token), std::string::npos) << token << " found in " << text;
  }
}

// The records as the file holds them, sealed fields as their text.
std::vector<CachedAccount> raw_records(const std::string& text) {
  // Parses without any key, so a sealed field comes back as its sealed text. It throws when the
  // text is not a list of records.
  return parse_record_list<CachedAccount>(text).value();
}

// Each secret field of each record in `text` is sealed; everything else reads
// as in `clear`.
void expect_sealed_form_of(const std::string& text, const std::vector<CachedAccount>& clear) {
  // Checks that the four secret fields are sealed, blanks them on both sides and compares what is
  // left as whole records. A field added to the record is thus covered by the comparison without a
  // change here.
  auto raw = raw_records(text);
  // Has to stop the helper on a mismatch, since the loop indexes `clear` by the positions in
  // `raw`.
  ASSERT_EQ(raw.size(), clear.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    CachedAccount r = raw[i];
    for (std::string* field : {&r.msa.data.access_token, &r.msa.data.refresh_token,
                               &r.xbl.data.token, &r.mca.data.access_token}) {
      EXPECT_TRUE(is_sealed(*field)) << *field;
      *field = "";
    }
    CachedAccount c = clear[i];
    for (std::string* field : {&c.msa.data.access_token, &c.msa.data.refresh_token,
                               &c.xbl.data.token, &c.mca.data.access_token}) {
      *field = "";
    }
    EXPECT_EQ(r, c);  // names, UUIDs, expiry times, hashes: readable and unchanged
  }
  expect_no_clear_token(text);
}

// A clear two-account file in `dir`, sealed with `key` by loading it.
struct SealedFile {
  std::vector<CachedAccount> clear;
  std::string clear_text;
  std::string sealed_text;
};
// The sealing is a side effect of the load: a clear file opened with a key is rewritten at once.
// The store is then dropped and only the texts are kept. Failure throws, as the function returns a
// value.
SealedFile sealed_file(const TempDir& dir, std::shared_ptr<const SealKey> key) {
  SealedFile out;
  out.clear = {account(kA, "cacheKeyOfA", "a"), account(kB, "cacheKeyOfB", "b")};
  out.clear_text = file_text(out.clear);
  dir.write("accounts_cache.json", out.clear_text);
  auto store = load(dir / "accounts_cache.json", with(std::move(key)));
  if (!store) throw std::runtime_error(store.error().message);
  out.sealed_text = dir.read("accounts_cache.json");
  return out;
}

TEST(SealedCache, FirstLoadWithAKeySealsAClearFileInOneWrite) {
  TempDir dir;
  const std::vector<CachedAccount> clear = {account(kA, "k1", "first"),
                                            account(kB, "k2", "second")};
  dir.write("accounts_cache.json", file_text(clear));

  auto store = load(dir / "accounts_cache.json", with(key_a));
  ASSERT_TRUE(store.has_value()) << store.error().message;
  // Sealing concerns the file only, and callers of the store never see sealed text.
  EXPECT_EQ(*store->snapshot(), clear);  // memory holds the clear tokens
  // Two records with four tokens each are sealed together in a single write.
  EXPECT_EQ(store->write_count(), 1u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"accounts_cache.json"});
  const std::string sealed = dir.read("accounts_cache.json");
  expect_sealed_form_of(sealed, clear);

  // The next start finds it sealed with its key and writes nothing.
  auto again = load(dir / "accounts_cache.json", with(key_a));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again->snapshot(), clear);
  EXPECT_EQ(again->write_count(), 0u);
  // Equal bytes confirm that nothing was resealed, since sealing again would use new nonces and
  // change the text.
  EXPECT_EQ(dir.read("accounts_cache.json"), sealed);
}

TEST(SealedCache, NothingToSealWritesNothing) {
  // The null pointer stands for no file at all. The casts give both elements one type, without
  // which the braced list could not be deduced.
  for (const char* contents : {static_cast<const char*>("[]"), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(contents ? contents : "no file");
    TempDir dir;
    if (contents) dir.write("accounts_cache.json", contents);
    auto store = load(dir / "accounts_cache.json", with(key_a));
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_EQ(store->write_count(), 0u);
    if (contents) {
      EXPECT_EQ(dir.read("accounts_cache.json"), contents);
    } else {
      // Having a key is no reason to create the file.
      EXPECT_TRUE(dir.entries().empty());
    }
  }
}

TEST(SealedCache, WithoutAKeyAClearFileIsReadAndWrittenAsAlways) {
  TempDir dir;
  const std::vector<CachedAccount> clear = {account(kA, "k1", "plain")};
  dir.write("accounts_cache.json", file_text(clear));
  // An empty CacheSealing carries no keys, so both the load and the later write keep the plain
  // format.
  auto store = load(dir / "accounts_cache.json", {});
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->write_count(), 0u);
  const CachedAccount added = account(kB, "k2", "plainAdded");
  ASSERT_TRUE(run_async(store->set_account(added)).has_value());
  EXPECT_EQ(dir.read("accounts_cache.json"), file_text({clear[0], added}));
}

TEST(SealedCache, EveryWriteSealsAfreshAndLoadsBack) {
  TempDir dir;
  auto file = sealed_file(dir, key_a);
  auto store = load(dir / "accounts_cache.json", with(key_a));
  ASSERT_TRUE(store.has_value());

  // Adding one record rewrites the whole list, so the two older accounts must come out sealed
  // again as well.
  const CachedAccount added = account(kC, "k3", "added");
  ASSERT_TRUE(run_async(store->set_account(added)).has_value());
  const std::string first = dir.read("accounts_cache.json");
  expect_sealed_form_of(first, {file.clear[0], file.clear[1], added});

  // The same list written again: other nonces, so other bytes.
  const CachedAccount replaced = account(kC, "k3", "replaced");
  // Changes the record and then puts it back, so the list equals the one behind `first`. Any
  // difference in the bytes can come only from the sealing.
  ASSERT_TRUE(run_async(store->set_account(replaced)).has_value());
  ASSERT_TRUE(run_async(store->set_account(added)).has_value());
  const std::string second = dir.read("accounts_cache.json");
  EXPECT_NE(second, first);
  expect_sealed_form_of(second, {file.clear[0], file.clear[1], added});

  // Shows that the freshly sealed text also opens, and does not merely look sealed.
  auto reloaded = load(dir / "accounts_cache.json", with(key_a));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message;
  EXPECT_EQ(*reloaded->snapshot(),
            (std::vector<CachedAccount>{file.clear[0], file.clear[1], added}));
}

// A sealed file loaded with every combination of keys: opened (and rewritten
// when its form must change) or refused with the file left as it was.
TEST(SealedCache, LoadingASealedFile) {
  const std::string account_a = kA;
  struct Case {
    const char* name;
    CacheSealing sealing;
    std::string error;  // whole text; empty: loads
    bool rewrites;
    // After a rewrite: the key that alone opens the file now (none: clear).
    std::shared_ptr<const SealKey> now_opens_with;
  };
  // Each file here was sealed with key_a. Errors name the access token of account kA because it is
  // the first sealed field of the first record, and they say "keys" when a previous key was tried
  // too. A file opened with the previous key is rewritten under the current one. If the current
  // key opens it, nothing is written.
  const Case cases[] = {
      {"its key", with(key_a), "", false, key_a},
      {"its key, another previous key", with(key_a, key_b), "", false, key_a},
      {"no key", with(nullptr),
       "accounts_cache.json holds sealed tokens, and config.toml sets no "
       "seal_key_file",
       false, nullptr},
      {"a wrong key", with(key_b),
       "accounts_cache.json: msa.data.access_token of account " + account_a +
           " does not open with the seal key (a wrong key, or the file was altered)",
       false, nullptr},
      {"two wrong keys", with(key_b, key_c),
       "accounts_cache.json: msa.data.access_token of account " + account_a +
           " does not open with the seal keys (a wrong key, or the file was altered)",
       false, nullptr},
      {"rotation: a new key, its key as the previous", with(key_b, key_a), "", true, key_b},
      {"unseal with its key", with(key_a, nullptr, true), "", true, nullptr},
      {"unseal after a rotation", with(key_b, key_a, true), "", true, nullptr},
      {"unseal with a wrong key", with(key_b, nullptr, true),
       "accounts_cache.json: msa.data.access_token of account " + account_a +
           " does not open with the seal key (a wrong key, or the file was altered)",
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Every case starts from its own new file, as some of them rewrite it.
    const SealedFile file = sealed_file(dir, key_a);
    auto store = load(dir / "accounts_cache.json", c.sealing);
    const std::string after = dir.read("accounts_cache.json");
    // Holds for refusals as well as rewrites: no temporary file remains.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"accounts_cache.json"});
    if (!c.error.empty()) {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().message, c.error);
      EXPECT_EQ(after, file.sealed_text);  // untouched
      continue;
    }
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_EQ(*store->snapshot(), file.clear);
    // Both rotation and unsealing cost exactly one write, whatever the number of tokens.
    EXPECT_EQ(store->write_count(), c.rewrites ? 1u : 0u);
    if (!c.rewrites) {
      EXPECT_EQ(after, file.sealed_text);
      continue;
    }
    if (!c.now_opens_with) {
      EXPECT_EQ(after, file.clear_text);  // byte for byte the clear file it was
      continue;
    }
    expect_sealed_form_of(after, file.clear);
    // Loads with the new key and no previous one, which proves that every field was moved to it
    // and none still depends on the old key.
    auto alone = load(dir / "accounts_cache.json", with(c.now_opens_with));
    ASSERT_TRUE(alone.has_value()) << alone.error().message;
    EXPECT_EQ(*alone->snapshot(), file.clear);
    // Reached only after a rewrite under a key, which in this table means key_b. A new case that
    // rewrites with key_a would need this check changed.
    EXPECT_FALSE(load(dir / "accounts_cache.json", with(key_a)).has_value())
        << "the old key no longer opens it";
  }
}

TEST(SealedCache, UnsealedStoreWritesClearFromThenOn) {
  TempDir dir;
  const SealedFile file = sealed_file(dir, key_a);
  // The key is given only to open the file. After that the store must act as one without a key, so
  // the later set_account writes all three records in clear.
  auto store = load(dir / "accounts_cache.json", with(key_a, nullptr, true));
  ASSERT_TRUE(store.has_value());
  const CachedAccount added = account(kC, "k3", "afterUnseal");
  ASSERT_TRUE(run_async(store->set_account(added)).has_value());
  EXPECT_EQ(dir.read("accounts_cache.json"), file_text({file.clear[0], file.clear[1], added}));
  // And it loads without any key.
  EXPECT_TRUE(load(dir / "accounts_cache.json", {}).has_value());
}

// Changes to the sealed file: each one is refused by the right key and the file
// stays as it was found.
TEST(SealedCache, AlteredValuesAreRefused) {
  using Edit = std::function<void(std::vector<CachedAccount>&)>;
  // Changes one bit of a sealed value and encodes it again, so prefix and length stay as they
  // were. The first four characters are the prefix "vh1:" and the rest is base64url. Index 0 from
  // the end means the last raw byte, raw.size() - 1. An index outside the value throws.
  auto flip = [](std::string& value, std::size_t raw_index_from_start, bool from_end) {
    auto raw = base64url_decode(std::string_view(value).substr(4)).value();
    const std::size_t at = from_end ? raw.size() - 1 - raw_index_from_start : raw_index_from_start;
    raw.at(at) ^= 0x20;
    value = "vh1:" + base64url_encode(raw);
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // Both texts stop before the bracketed reason, so the results are compared by their beginning.
  const std::string in_a = " of account " + kA + " does not open with the seal key";
  const std::string in_b = " of account " + kB + " does not open with the seal key";
  // The cases show that a sealed value opens only in its own place: it is tied to its field,
  // profile id and cache key, so moving it fails even though its bytes are intact. A value with
  // "vh2" no longer counts as sealed, which makes the file a mix of sealed and clear tokens. One
  // cut to 30 characters keeps its prefix and so fails to open instead.
  const Case cases[] = {
      {"a nonce byte", [&](auto& r) { flip(r[0].msa.data.refresh_token, 3, false); },
       "accounts_cache.json: msa.data.refresh_token" + in_a},
      {"a ciphertext byte", [&](auto& r) { flip(r[1].xbl.data.token, 12, false); },
       "accounts_cache.json: xbl.data.token" + in_b},
      {"a tag byte", [&](auto& r) { flip(r[0].mca.data.access_token, 0, true); },
       "accounts_cache.json: mca.data.access_token" + in_a},
      {"the version tag", [](auto& r) { r[1].msa.data.access_token.replace(0, 3, "vh2"); },
       "accounts_cache.json holds both sealed and clear tokens (the file was altered)"},
      {"cut short", [](auto& r) { r[0].xbl.data.token.resize(30); },
       "accounts_cache.json: xbl.data.token" + in_a},
      {"swapped between accounts",
       [](auto& r) { std::swap(r[0].mca.data.access_token, r[1].mca.data.access_token); },
       "accounts_cache.json: mca.data.access_token" + in_a},
      {"swapped between fields",
       [](auto& r) { std::swap(r[0].msa.data.access_token, r[0].msa.data.refresh_token); },
       "accounts_cache.json: msa.data.access_token" + in_a},
      {"moved to the Xbox token", [](auto& r) { r[1].xbl.data.token = r[1].mca.data.access_token; },
       "accounts_cache.json: xbl.data.token" + in_b},
      {"another cache_key", [](auto& r) { r[0].cache_key = "cacheKeyOfB"; },
       "accounts_cache.json: msa.data.access_token" + in_a},
      {"another profile id", [](auto& r) { r[1].profile.id = *Uuid::parse(kC); },
       "accounts_cache.json: msa.data.access_token of account " + kC +
           " does not open with the seal key"},
      {"whole records swapped but names kept",
       [](auto& r) {
         // Everything sealed moves together with its cache key, and only the profile stays. The
         // profile id alone must be enough to refuse it.
         std::swap(r[0].cache_key, r[1].cache_key);
         std::swap(r[0].msa, r[1].msa);
         std::swap(r[0].xbl, r[1].xbl);
         std::swap(r[0].mca, r[1].mca);
       },
       "accounts_cache.json: msa.data.access_token" + in_a},
      {"one clear token put in",
       [](auto& r) { r[1].mca.data.access_token = "attacker-chosen-token"; },
       "accounts_cache.json holds both sealed and clear tokens (the file was altered)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const SealedFile file = sealed_file(dir, key_a);
    // Edits are made on the parsed records and written out again, so the altered file is still
    // valid JSON and the refusal cannot come from the parser.
    auto records = raw_records(file.sealed_text);
    c.edit(records);
    const std::string altered = file_text(records);
    // Catches an edit that changed nothing, after which the load would rightly succeed.
    ASSERT_NE(altered, file.sealed_text);
    dir.write("accounts_cache.json", altered);

    auto store = load(dir / "accounts_cache.json", with(key_a));
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().message.starts_with(c.error)) << store.error().message;
    // A refused file is left exactly as found, without an attempt to repair or reseal it.
    EXPECT_EQ(dir.read("accounts_cache.json"), altered);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"accounts_cache.json"});
    // The errors never carry a token, sealed or clear.
    EXPECT_EQ(store.error().message.find("vh1:"), std::string::npos);
    expect_no_clear_token(store.error().message);
  }
}

// A sealing write cut short by a crash (the process killed after writing the
// temporary file, before the rename) leaves the temporary file beside an
// untouched original: the next start reads the original and ignores it.
TEST(SealedCache, WriteKilledBeforeTheRenameLeavesAReadableFile) {
  struct Case {
    const char* name;
    bool original_sealed;
    // When false, the leftover is the first half of the sealed text, which would not parse if it
    // were read.
    bool leftover_complete;
  };
  for (const Case c : {Case{"clear original, whole temporary file", false, true},
                       Case{"clear original, half-written temporary file", false, false},
                       Case{"sealed original, whole temporary file", true, true}}) {
    SCOPED_TRACE(c.name);
    // The sealed text is made in a separate directory, so the one under test holds only the two
    // files placed there by hand.
    TempDir elsewhere;
    const SealedFile sealed = sealed_file(elsewhere, key_a);
    TempDir dir;
    const std::string original = c.original_sealed ? sealed.sealed_text : sealed.clear_text;
    dir.write("accounts_cache.json", original);
    const std::string leftover_name = ".accounts_cache.json.12345678901234567.tmp";
    const std::string leftover = c.leftover_complete
                                     ? sealed.sealed_text
                                     : sealed.sealed_text.substr(0, sealed.sealed_text.size() / 2);
    dir.write(leftover_name, leftover);

    auto store = load(dir / "accounts_cache.json", with(key_a));
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_EQ(*store->snapshot(), sealed.clear);
    // The complete leftover is a valid sealed list too, so its content alone would not show that
    // it was ignored. That it is still there unchanged shows that it was neither moved into place
    // nor removed.
    EXPECT_EQ(dir.read(leftover_name), leftover);  // never read, never removed
    // A clear original has been sealed by this load and a sealed one stays so. Both must end in
    // the same form.
    expect_sealed_form_of(dir.read("accounts_cache.json"), sealed.clear);
  }
}

// Sealing at load cannot write the file: the load fails with the write error
// and the clear file stays as it was, with no temporary file.
TEST(SealedCache, SealingThatCannotBeWrittenFailsTheLoadAndChangesNothing) {
  TempDir dir;
  const std::vector<CachedAccount> clear = {account(kA, "k1", "unwritten")};
  const std::string text = file_text(clear);
  dir.write("accounts_cache.json", text);

  // Without this the write past the limit would raise SIGXFSZ, which ends the process by default.
  // Ignored, it turns into the error file_too_large.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // The limit equals the size of the clear text, so a write that long would fit and only the
  // longer sealed one fails. Just the soft limit changes, which can be raised again afterwards.
  small.rlim_cur = static_cast<rlim_t>(text.size());  // the sealed file is longer
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto store = load(dir / "accounts_cache.json", with(key_a));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Put back after the limit, so that at no time does a low limit meet the default handler. Both
  // are restored before the checks, which may write output themselves.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, std::make_error_code(std::errc::file_too_large));
  EXPECT_EQ(dir.read("accounts_cache.json"), text);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"accounts_cache.json"});
}

TEST(SealedCache, ContextNamesFieldAccountAndKeyInAnUnambiguousOrder) {
  // The length 12 is given because the key contains a NUL, at which a plain literal would end.
  const CachedAccount a = account(kA, std::string("key\0with nul", 12), "ctx");
  // The context is the field name, a NUL, the 32-digit id, a NUL and the cache key. The key comes
  // last, so a NUL inside it cannot be taken for a separator. The lengths count the NULs: 14 + 1 =
  // 15 for the field part and 1 + 12 = 13 for the key part.
  EXPECT_EQ(seal_context("xbl.data.token", a),
            std::string("xbl.data.token\0", 15) + kA + std::string("\0key\0with nul", 13));
}

}  // namespace cache_sealing_test
}  // namespace varnhold
