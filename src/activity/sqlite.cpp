/*
 * Wraps SQLite's C calls so that failures come back as an Error in a category of their own. A
 * Database prepares a Statement, which is bound, stepped and read column by column. The Statement
 * takes its error text from the connection that prepared it, so it must not be stepped after that
 * connection has closed. Connections are opened without SQLite's mutex: one thread at a time may
 * use each, its statements included.
 */
#include "activity/sqlite.hpp"

#include <utility>

namespace varnhold::sqlite {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int rc) const override { return sqlite3_errstr(rc); }
};

}  // namespace

// Categories compare by address, so primary_code relies on this being the one instance.
const std::error_category& category() {
  static const Category instance;
  return instance;
}

Error make_error(int rc, std::string message) {
  return Error{std::move(message), std::error_code(rc, category())};
}

int primary_code(const Error& error) {
  if (error.code.category() != category()) return 0;
  // The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX, 779, gives 11,
  // SQLITE_CORRUPT.
  return error.code.value() & 0xff;
}

bool is_corrupt(const Error& error) {
  const int code = primary_code(error);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Parameters count from 1, while the column readers below count from 0.
void Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_.get(), index, value);
}

void Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
  sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
}

void Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    bind(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_null(int index) {
  sqlite3_bind_null(statement_.get(), index);
}

// Storing NULL for an empty text keeps the row out of the partial indexes; column_text turns it
// back into an empty view.
void Statement::bind_text_or_null(int index, std::string_view value) {
  if (value.empty()) {
    bind_null(index);
  } else {
    bind(index, value);
  }
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(make_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_.get());
  // A reset alone keeps the bindings, and a parameter not bound again would carry its old value
  // into the next run.
  sqlite3_clear_bindings(statement_.get());
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(statement_.get(), index);
}

std::string_view Statement::column_text(int index) const {
  // The text is fetched before its length, as fetching may convert it. The view is SQLite's memory
  // and ends with the next step or reset.
  const auto* text = sqlite3_column_text(statement_.get(), index);
  if (text == nullptr) return {};
  const int bytes = sqlite3_column_bytes(statement_.get(), index);
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes)};
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(statement_.get(), index) == SQLITE_NULL;
}

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  Database db;
  db.db_.reset(raw);  // closed on every path, also when opening failed
  if (rc != SQLITE_OK) {
    // There is no handle to ask when SQLite could not allocate one.
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(make_error(rc, path.string() + ": " + message));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Error Database::last_error() const {
  return make_error(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get()));
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view may lack. It runs every statement in the
  // text, as the schema steps require.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(last_error());
  }
  return Statement(raw, db_.get());
}

Result<std::int64_t> Database::query_int(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // No row is an error, so a caller cannot mistake it for 0; a NULL in the row does read as 0.
  if (!*row) return std::unexpected(make_error(SQLITE_MISUSE, "the statement gave no row"));
  return statement->column_int64(0);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_.get());
}

}  // namespace varnhold::sqlite
