#pragma once
// A small RAII layer over SQLite's C API: a connection and its prepared
// statements, each closed or finalized with its owner, and every failure as
// an Error value carrying SQLite's extended result code and message.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace varnhold::sqlite {

// SQLite's extended result codes as std::error_code values.
const std::error_category& category();

// The primary result code of an error made here (SQLITE_FULL, SQLITE_CORRUPT,
// ...); 0 for an error from elsewhere.
int primary_code(const Error& error);

// The database file is damaged or is no database at all.
bool is_corrupt(const Error& error);

class Statement {
 public:
  Statement() = default;

  // Binding (indexes from 1). Text is copied; an empty optional binds NULL.
  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view value);
  void bind(int index, const std::optional<std::int64_t>& value);
  void bind_null(int index);
  // NULL for empty text: absent fields are stored as NULL.
  void bind_text_or_null(int index, std::string_view value);

  // Runs to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Result<void> run();
  // Ready to run again, with the bindings cleared.
  void reset();

  std::int64_t column_int64(int index) const;
  std::string_view column_text(int index) const;  // valid until the next step
  bool column_is_null(int index) const;

  sqlite3_stmt* get() const { return statement_.get(); }

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  Database() = default;

  // sqlite3_open_v2 with `flags`; the connection never follows a symbolic
  // link and keeps no mutex of its own (one thread uses it at a time).
  static Result<Database> open(const std::filesystem::path& path, int flags);

  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The single integer a statement such as "PRAGMA page_count" answers.
  Result<std::int64_t> query_int(std::string_view sql);

  std::int64_t changes() const;
  sqlite3* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

  // The error of the last failed call on this connection.
  Error last_error() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// An Error for SQLite result code `rc` with `message`.
Error make_error(int rc, std::string message);

}  // namespace varnhold::sqlite
