#pragma once
// RAII wrappers over one SQLite connection, its statements and transactions.
//
// Every statement is prepared when it runs and finalised when its Statement goes
// out of scope; nothing stays prepared between store operations. Errors come back
// as SQLite's own message text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvara {

class Connection;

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

    // true when a row is available, false when the statement is done.
    Result<bool> step();
    // Steps to completion, ignoring any rows.
    Result<void> run();

    // Typed reads of the current row. A NULL in a required read or a value of
    // another storage class fails with the store's error text.
    Result<std::string> text(int col) const;
    // As text(), without the copy: valid only until the next step or the end of the statement.
    Result<std::string_view> text_view(int col) const;
    Result<std::optional<std::string>> optional_text(int col) const;
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> optional_int64(int col) const;
    int column_count() const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    std::string column_type_error(int col, int type) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle) : db_(handle) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);
    // Runs a batch of statements, ignoring rows.
    Result<void> exec(const std::string& sql);
    // Prepares, runs to completion, finalises.
    Result<void> execute(std::string_view sql);
    std::int64_t changes() const;
    // Rows changed by every statement of this connection since it opened.
    std::int64_t total_changes() const;

    // A count that the store keeps between calls on this connection, valid only
    // while nothing but the store's own adjustments changed the file: the stamp
    // is this connection's total changes and SQLite's data version (which moves
    // when another connection commits).
    struct CachedCount {
        std::int64_t count = 0;
        std::int64_t total_changes = 0;
        std::int64_t data_version = 0;
    };
    std::optional<CachedCount>& unsynced_blocks_cache() { return unsynced_blocks_cache_; }

    // The plain titles of the last day of blocks read, by their stored "enc1:"
    // text, under the key whose id is key_id: a stored text and a key decide the
    // plain title, so nothing a write does can make an entry wrong.
    // An "enc1:" text begins with the base64 of a random nonce: eight of those
    // characters are as good a hash as any, and far cheaper than hashing it all.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            if (s.size() < 13) return std::hash<std::string_view>{}(s);
            std::uint64_t h = 0;
            std::memcpy(&h, s.data() + 5, sizeof h);
            return static_cast<std::size_t>(h * 0x9E3779B97F4A7C15ULL);
        }
    };
    struct TitleCache {
        using Map = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
        std::uint64_t key_id = 0;
        Map plain_by_stored;
    };
    TitleCache& title_cache() { return title_cache_; }
    std::string last_error() const;

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
    std::optional<CachedCount> unsynced_blocks_cache_;
    TitleCache title_cache_;
};

// "BEGIN DEFERRED" ... "COMMIT", rolled back unless committed. A failed rollback
// is ignored; the first error is what the caller reports.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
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

struct DbShared {
    std::mutex mutex;
    Connection conn;
};

// The one shared handle to the database: a reference-counted, non-recursive
// mutex that owns the connection. Hold the lock for one whole store operation
// and release it before calling anything that takes it again.
class Db {
public:
    Db() = default;
    explicit Db(Connection conn);

    class Lock {
    public:
        Connection& conn() { return shared_->conn; }
        Connection* operator->() { return &shared_->conn; }
        Connection& operator*() { return shared_->conn; }

    private:
        friend class Db;
        explicit Lock(const std::shared_ptr<DbShared>& s);
        std::unique_lock<std::mutex> guard_;
        DbShared* shared_;
    };

    Lock lock() const;
    explicit operator bool() const { return static_cast<bool>(shared_); }

private:
    std::shared_ptr<DbShared> shared_;
};

}  // namespace kelvara
