#include "db/connection.h"

#include <sqlite3.h>

#include <utility>

namespace kelvara {

namespace {

// SQLite's message of the last failure on db, with its kind: a refused
// constraint is told apart, so callers need not ask the connection afterwards.
Error errmsg(sqlite3* db) {
    if (!db) return Error("out of memory");
    const ErrorKind kind =
        (sqlite3_errcode(db) & 0xff) == SQLITE_CONSTRAINT ? ErrorKind::Constraint : ErrorKind::Failed;
    return Error(sqlite3_errmsg(db), kind);
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      text_is_utf8_(other.text_is_utf8_),
      kept_(std::move(other.kept_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        text_is_utf8_ = other.text_is_utf8_;
        kept_ = std::move(other.kept_);
    }
    return *this;
}

Statement::~Statement() { release(); }

// A kept statement is reset at once, not at its next use: until then it would
// hold its read open and keep the file's log from being checkpointed.
void Statement::release() {
    if (kept_ && !kept_->connection_closed) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        kept_->in_use = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    kept_.reset();
}

Result<void> Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return unexpected(errmsg(db_));
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return unexpected(errmsg(db_));
    return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return unexpected(errmsg(db_));
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return unexpected(errmsg(db_));
}

Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return forward_error(std::move(r));
        if (!*r) return {};
    }
}

std::string Statement::column_type_error(int col, int type) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(col) +
           ", name: " + (name ? name : "");
}

Result<std::string> Statement::text(int col) const {
    auto view = text_view(col);
    if (!view) return forward_error(std::move(view));
    return std::string(*view);
}

Result<std::string_view> Statement::text_view(int col) const {
    std::string_view text;
    if (!text_at(col, text)) return unexpected(column_type_error(col, sqlite3_column_type(stmt_, col)));
    return text;
}

bool Statement::text_at(int col, std::string_view& out) const {
    // One column lookup, then the value's own accessors: a list reads thousands
    // of texts, and each column call pays for its checks again. The value is
    // used at once, under the lock that guards the connection.
    sqlite3_value* value = sqlite3_column_value(stmt_, col);
    if (sqlite3_value_type(value) != SQLITE_TEXT) return false;
    if (text_is_utf8_) {
        // A text's bytes as a blob, then their count: no conversion, no copy.
        const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
        const int n = sqlite3_value_bytes(value);
        out = bytes ? std::string_view(bytes, static_cast<size_t>(n)) : std::string_view();
        return true;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const int n = sqlite3_value_bytes(value);
    out = p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    return true;
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
    if (sqlite3_value_type(sqlite3_column_value(stmt_, col)) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(col);
    if (!t) return forward_error(std::move(t));
    return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::int64(int col) const {
    sqlite3_value* value = sqlite3_column_value(stmt_, col);
    const int type = sqlite3_value_type(value);
    if (type != SQLITE_INTEGER) return unexpected(column_type_error(col, type));
    return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int col) const {
    if (sqlite3_value_type(sqlite3_column_value(stmt_, col)) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto v = int64(col);
    if (!v) return forward_error(std::move(v));
    return std::optional<std::int64_t>(*v);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

namespace {

template <class T, class Place>
Result<void> put(Result<T>&& read, Place& place) {
    if (!read) return forward_error(std::move(read));
    place = std::move(*read);
    return {};
}

}  // namespace

Result<void> Statement::read_column(int col, std::string& out) const { return put(text_view(col), out); }
Result<void> Statement::read_column(int col, std::optional<std::string>& out) const {
    return put(optional_text(col), out);
}
Result<void> Statement::read_column(int col, std::int64_t& out) const { return put(int64(col), out); }
Result<void> Statement::read_column(int col, std::optional<std::int64_t>& out) const {
    return put(optional_int64(col), out);
}
Result<void> Statement::read_column(int col, bool& out) const {
    auto value = int64(col);
    if (!value) return forward_error(std::move(value));
    out = *value != 0;
    return {};
}

// ---- Connection ----

Connection::Connection(sqlite3* handle) : db_(handle), rows_written_(std::make_unique<RowsWritten>()) {
    if (db_) sqlite3_update_hook(db_, &Connection::count_row, rows_written_.get());
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      rows_written_(std::move(other.rows_written_)),
      kept_(std::move(other.kept_)),
      text_is_utf8_(std::exchange(other.text_is_utf8_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        rows_written_ = std::move(other.rows_written_);
        kept_ = std::move(other.kept_);
        text_is_utf8_ = std::exchange(other.text_is_utf8_, false);
    }
    return *this;
}

void Connection::count_row(void* rows_written, int /*op*/, const char* db_name, const char* table,
                           long long /*rowid*/) {
    auto* rows = static_cast<RowsWritten*>(rows_written);
    if (sqlite3_stricmp(db_name, "main") == 0 && sqlite3_stricmp(table, "activity_blocks") == 0) {
        ++rows->blocks;
    } else {
        ++rows->elsewhere;
    }
}

Connection::WriteStamp Connection::write_stamp() const {
    if (!rows_written_) return WriteStamp{total_changes(), 0};
    return WriteStamp{total_changes() - rows_written_->elsewhere, rows_written_->blocks};
}

Result<void> Connection::execute_elsewhere(std::string_view sql) {
    const RowsWritten before = rows_written_ ? *rows_written_ : RowsWritten{};
    auto r = execute(sql);
    if (r && rows_written_ && rows_written_->blocks == before.blocks)
        rows_written_->elsewhere = before.elsewhere + changes();
    return r;
}

Connection::~Connection() { close(); }

// A statement left unfinished keeps the handle alive after this (close_v2), so
// the hook is taken away before the counts it writes to go.
void Connection::close() {
    if (kept_) {
        for (const auto& kept : kept_->statements) {
            if (kept->in_use) {
                kept->connection_closed = true;
            } else {
                sqlite3_finalize(kept->stmt);
            }
        }
        kept_.reset();
    }
    if (db_) sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return unexpected(errmsg(db_));
    }
    return Statement(db_, stmt, text_is_utf8_);
}

Result<Statement> Connection::prepare_kept(std::string_view sql) {
    if (!kept_) kept_ = std::make_unique<Kept>();
    auto& statements = kept_->statements;
    ++kept_->uses;
    std::shared_ptr<KeptStatement>* oldest = nullptr;
    for (auto& kept : statements) {
        if (kept->in_use) continue;
        if (kept->sql == sql) {
            kept->in_use = true;
            kept->last_used = kept_->uses;
            return Statement(db_, kept->stmt, text_is_utf8_, kept);
        }
        if (!oldest || kept->last_used < (*oldest)->last_used) oldest = &kept;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return unexpected(errmsg(db_));
    }
    auto kept = std::make_shared<KeptStatement>(KeptStatement{std::string(sql), stmt, true, false, kept_->uses});
    if (statements.size() < kKeptStatements) {
        statements.push_back(kept);
    } else if (oldest) {
        sqlite3_finalize((*oldest)->stmt);
        *oldest = kept;
    } else {
        return Statement(db_, stmt, text_is_utf8_);
    }
    return Statement(db_, stmt, text_is_utf8_, std::move(kept));
}

Result<void> Connection::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // SQLite's own text when it gave one, with the kind of the failure.
        Error failure = errmsg(db_);
        if (err) failure = Error(err, failure.kind());
        sqlite3_free(err);
        return unexpected(std::move(failure));
    }
    return {};
}

Result<void> Connection::execute(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return forward_error(std::move(stmt));
    return stmt->run();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Connection::last_error() const { return errmsg(db_); }

Result<void> Connection::learn_text_encoding() {
    auto stmt = prepare("PRAGMA encoding");
    if (!stmt) return forward_error(std::move(stmt));
    auto row = stmt->step();
    if (!row) return forward_error(std::move(row));
    auto encoding = stmt->text(0);
    if (!encoding) return forward_error(std::move(encoding));
    text_is_utf8_ = *encoding == "UTF-8";
    return {};
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
    auto r = conn.execute("BEGIN DEFERRED");
    if (!r) return forward_error(std::move(r));
    return Transaction(conn);
}

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
    auto r = conn.execute("BEGIN IMMEDIATE");
    if (!r) return forward_error(std::move(r));
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
    if (!conn_) return unexpected("transaction already ended");
    auto r = conn_->execute("COMMIT");
    if (!r) {
        rollback();
        return r;
    }
    conn_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (conn_) {
        (void)conn_->execute("ROLLBACK");
        conn_ = nullptr;
    }
}

}  // namespace kelvara
