#pragma once
// RAII wrappers over one SQLite connection, its statements and transactions.
//
// A statement is prepared when it runs and finalised when its Statement goes
// out of scope, except the few reads asked for on every poll (prepare_kept),
// which the connection keeps prepared and only resets between uses. Errors come
// back as SQLite's own message text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvara {

class Connection;

// A statement the connection keeps prepared between uses (see
// Connection::prepare_kept), shared with the Statement that uses it so that
// either may go first.
struct KeptStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    bool connection_closed = false;  // the Statement that has it finalises it
    std::uint64_t last_used = 0;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Numbered parameters start at 1 (?1, ?2, ...).
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, const std::optional<std::string>& text);
    Result<void> bind(int index, const std::optional<std::int64_t>& value);
    Result<void> bind_null(int index);
    // Binds ?1, ?2, ... to the values in turn (texts, integers, their optional
    // forms, and a flag as 1 or 0); the first failure ends it.
    template <class... Values>
    Result<void> bind_all(const Values&... values) {
        int index = 0;
        Result<void> r;
        (void)(((r = bind_value(++index, values)), static_cast<bool>(r)) && ...);
        return r;
    }

    // true when a row is available, false when the statement is done.
    Result<bool> step();
    // Steps to completion, ignoring any rows.
    Result<void> run();

    // Typed reads of the current row. A NULL in a required read or a value of
    // another storage class fails with the store's error text.
    Result<std::string> text(int col) const;
    // As text(), without the copy: valid only until the next step or the end of the statement.
    Result<std::string_view> text_view(int col) const;
    // As text_view(), for a loop over many rows: false, with `out` as it was,
    // when the column holds no text; text_view() then tells why.
    bool text_at(int col, std::string_view& out) const;
    Result<std::optional<std::string>> optional_text(int col) const;
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> optional_int64(int col) const;
    int column_count() const;
    // Reads columns first, first + 1, ... into the places in turn, each by its
    // type as above (a flag from an integer: any but 0 is true); the first
    // failure ends it, leaving the later places as they were.
    template <class... Places>
    Result<void> read_columns(int first, Places&... places) const {
        int col = first;
        Result<void> r;
        (void)(((r = read_column(col++, places)), static_cast<bool>(r)) && ...);
        return r;
    }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool text_is_utf8, std::shared_ptr<KeptStatement> kept = {})
        : db_(db), stmt_(stmt), text_is_utf8_(text_is_utf8), kept_(std::move(kept)) {}
    std::string column_type_error(int col, int type) const;
    // Finalises the statement, or hands a kept one back reset and unbound.
    void release();

    template <class V>
    Result<void> bind_value(int index, const V& value) {
        if constexpr (std::is_same_v<V, bool>) {
            return bind(index, std::int64_t{value ? 1 : 0});
        } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
            return bind(index, std::string_view(value));
        } else {
            return bind(index, value);
        }
    }
    Result<void> read_column(int col, std::string& out) const;
    Result<void> read_column(int col, std::optional<std::string>& out) const;
    Result<void> read_column(int col, std::int64_t& out) const;
    Result<void> read_column(int col, std::optional<std::int64_t>& out) const;
    Result<void> read_column(int col, bool& out) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool text_is_utf8_ = false;  // see Connection::learn_text_encoding
    std::shared_ptr<KeptStatement> kept_;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);
    // As prepare, for a read asked for again and again with the same text (a
    // poll's): the connection keeps the last few such statements prepared, and
    // a Statement taken from here goes back to it reset when it ends, so the
    // SQL is compiled once rather than on every call. A text already in use
    // is prepared afresh.
    Result<Statement> prepare_kept(std::string_view sql);
    // Runs a batch of statements, ignoring rows.
    Result<void> exec(const std::string& sql);
    // Prepares, runs to completion, finalises.
    Result<void> execute(std::string_view sql);
    // As above with ?1, ?2, ... bound to the values (Statement::bind_all).
    template <class... Values>
    Result<void> execute(std::string_view sql, const Values&... values) {
        auto stmt = prepare(sql);
        if (!stmt) return forward_error(std::move(stmt));
        if (auto r = stmt->bind_all(values...); !r) return r;
        return stmt->run();
    }
    std::int64_t changes() const;
    // Rows changed by every statement of this connection since it opened.
    std::int64_t total_changes() const;
    // Inside BEGIN ... COMMIT: what is written or read now may still be rolled back.
    bool in_transaction() const;

    // What this connection has written that could have changed a row of
    // activity_blocks: the store's caches of blocks are stamped with it and
    // hold only while it stays the same (or moves by a write of the store's
    // own that adjusts them). Rows of other tables (a pause, a timer, a focus
    // distraction, the privacy rules) leave it as it is: SQLite's update hook
    // reports each row written and its table. A change that SQLite counts but
    // the hook does not report as another table's moves it (SQLite empties a
    // whole table without reporting its rows, unless the writer vouches for
    // them with execute_elsewhere), as does every row of activity_blocks.
    struct WriteStamp {
        std::int64_t not_elsewhere = 0;  // changes counted, less those known to be in another table
        std::int64_t block_rows = 0;     // rows of activity_blocks reported written
        bool operator==(const WriteStamp&) const = default;
    };
    WriteStamp write_stamp() const;
    // As execute(sql), for a statement that writes no row of activity_blocks:
    // the rows it changes that the update hook did not report (a table emptied
    // whole) are counted as written elsewhere.
    Result<void> execute_elsewhere(std::string_view sql);

    std::string last_error() const;

    // Reads the file's text encoding. Once known to be UTF-8 (every file the
    // store makes), texts are read as the bytes stored, without the copy SQLite
    // makes to end each one with a NUL; until then, or for another encoding,
    // they are read through SQLite's conversion.
    Result<void> learn_text_encoding();

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    // Where the update hook counts: on the heap, so that it stays with the
    // handle when the connection is moved.
    struct RowsWritten {
        std::int64_t elsewhere = 0;
        std::int64_t blocks = 0;
    };
    static void count_row(void* rows_written, int op, const char* db_name, const char* table, long long rowid);
    void close();

    // Few enough to look through in turn; the least recently used goes first.
    static constexpr std::size_t kKeptStatements = 8;
    struct Kept {
        std::vector<std::shared_ptr<KeptStatement>> statements;
        std::uint64_t uses = 0;
    };

    sqlite3* db_ = nullptr;
    std::unique_ptr<RowsWritten> rows_written_;
    std::unique_ptr<Kept> kept_;
    bool text_is_utf8_ = false;
};

// "BEGIN DEFERRED" ... "COMMIT", rolled back unless committed. A failed rollback
// is ignored; the first error is what the caller reports.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
    // "BEGIN IMMEDIATE": the write lock from the start, for a transaction that
    // reads what it will write from (waits for another writer like any write).
    static Result<Transaction> begin_immediate(Connection& conn);
    Transaction(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    void rollback();
    Connection* conn_ = nullptr;
};

}  // namespace kelvara
