#pragma once
// A fresh store in a private directory, with small helpers to look at rows
// around the code under test and to make a statement fail on purpose.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/store.h"
#include "support/time_text.h"
#include "support/uuid.h"
#include "testing/temp_dir.h"
#include "testing/test_title_cipher.h"

namespace kelvara::testing {

inline Instant at(const char* text) {
    auto t = parse_time(text);
    if (!t) throw std::logic_error("bad test time");
    return *t;
}

// An id parser takes the four forms of one UUID (`accepted`) as `canonical`
// and refuses each of `refused` with `error`.
inline void expect_uuid_id_forms(const std::function<Result<std::string>(std::string_view)>& parse,
                                 const std::string& canonical, const std::vector<const char*>& accepted,
                                 const std::vector<const char*>& refused, const std::string& error) {
    for (const char* given : accepted) {
        SCOPED_TRACE(given);
        EXPECT_EQ(*parse(given), canonical);
    }
    for (const char* bad : refused) {
        SCOPED_TRACE(bad);
        auto r = parse(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), error);
    }
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_test_title_cipher();
        auto opened = open_store(path());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        conn_ = std::move(*opened);
    }

    std::string path() const { return dir_.file("activity.db"); }

    // Closes and opens the file again, as a restart of the program would.
    void reopen() {
        conn_ = Store();
        auto opened = open_store(path());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        conn_ = std::move(*opened);
    }

    void exec(const std::string& sql) {
        auto r = conn_.exec(sql);
        ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
    }

    std::int64_t count(const std::string& sql) {
        auto stmt = conn_.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << stmt.error();
        auto row = stmt->step();
        EXPECT_TRUE(row.has_value() && *row);
        return *stmt->int64(0);
    }

    // Every row inserted into `table` from now on is changed at once by the
    // temporary trigger `name` (`set` is an UPDATE's SET clause; NEW names the row).
    void update_after_insert(const std::string& table, const std::string& name, const std::string& set) {
        exec("CREATE TEMP TRIGGER " + name + " AFTER INSERT ON " + table + " BEGIN UPDATE " + table + " SET " + set +
             " WHERE id = NEW.id; END");
    }

    // A finished row written around the code under test, started and ended at
    // `time` (its `start_column` and `end_column`), for list tests.
    void insert_finished(const std::string& table, const std::string& start_column, const std::string& end_column,
                         const std::string& time, int synced) {
        exec("INSERT INTO " + table + " (id, " + start_column + ", " + end_column + ", created_at, synced) VALUES ('" +
             new_uuid_v4_text() + "', '" + time + "', '" + time + "', '" + time + "', " + std::to_string(synced) + ")");
    }

    // The first column of the first row as text, none for NULL or no row.
    std::optional<std::string> text(const std::string& sql) {
        auto stmt = conn_.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << stmt.error();
        auto row = stmt->step();
        EXPECT_TRUE(row.has_value());
        if (!*row) return std::nullopt;
        return *stmt->optional_text(0);
    }

    // Every later COMMIT on this connection fails with "FOREIGN KEY constraint
    // failed" once a statement has touched `table` (a deferred constraint left
    // dangling by a trigger): the way to make the commit itself fail.
    void make_commit_fail_after_write_to(const std::string& table) {
        exec("PRAGMA foreign_keys = ON;"
             "CREATE TABLE commit_guard_parent (id TEXT PRIMARY KEY);"
             "CREATE TABLE commit_guard_child (pid TEXT REFERENCES commit_guard_parent(id)"
             " DEFERRABLE INITIALLY DEFERRED);"
             "CREATE TRIGGER commit_guard AFTER INSERT ON " + table +
             " BEGIN INSERT INTO commit_guard_child VALUES ('dangling'); END;");
    }

    // The query plan (one detail line each) of every statement that `run` makes
    // on this connection.
    std::string plan_of_statements_in(const std::function<void()>& run) {
        std::vector<std::string> seen;
        sqlite3_trace_v2(
            conn_.handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void* stmt, void*) {
                static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
                return 0;
            },
            &seen);
        run();
        sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr);
        std::string details;
        for (const std::string& sql : seen) {
            auto plan = conn_.prepare("EXPLAIN QUERY PLAN " + sql);
            EXPECT_TRUE(plan.has_value()) << plan.error();
            if (!plan) continue;
            while (*plan->step()) details += *plan->text(3) + "\n";
        }
        return details;
    }

    TempDir dir_;
    Store conn_;
};

}  // namespace kelvara::testing
