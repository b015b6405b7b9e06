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

// Two fixed ids for the rows a test names.
inline constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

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

// The text of every statement `run` makes on `conn`, in order.
inline std::vector<std::string> statements_run_by(Connection& conn, const std::function<void()>& run) {
    std::vector<std::string> seen;
    sqlite3_trace_v2(
        conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &seen);
    run();
    sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
    return seen;
}

// SQLite's query plan for `sql` on `conn`, one detail line each.
inline std::string query_plan(Connection& conn, const std::string& sql) {
    auto plan = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(plan.has_value()) << plan.error() << "\n" << sql;
    std::string details;
    if (plan) {
        while (*plan->step()) details += *plan->text(3) + "\n";
    }
    return details;
}

// How many rows each of a record kind's two lists holds.
struct ListSizes {
    std::size_t page;      // the newest list without a limit
    std::size_t all;       // the newest list for -1
    std::size_t upload;    // the upload list without a limit
    std::size_t unsynced;  // the upload list for -1
};

// The two lists every record kind has, once a test filled the store with
// `running` as the one running row: the newest list (newest first) holds
// `sizes.page` rows without a limit, none for 0 and `sizes.all` for -1; the
// upload list (oldest first) holds `sizes.upload` without a limit and every
// unsynced row for -1, the running one last. `recent` and `upload` receive the
// two lists without a limit.
template <class Row, class Newest, class Unsynced>
void expect_list_limits(Newest newest, Unsynced unsynced, const std::string& running, const ListSizes& sizes,
                        std::vector<Row>& recent, std::vector<Row>& upload) {
    auto listed = newest(std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), sizes.page);
    EXPECT_EQ(listed->front().id, running) << "the running row is listed, newest first";
    EXPECT_TRUE(newest(0)->empty());
    EXPECT_EQ(newest(-1)->size(), sizes.all);

    auto queued = unsynced(std::nullopt);
    ASSERT_TRUE(queued.has_value()) << queued.error();
    ASSERT_EQ(queued->size(), sizes.upload);
    auto all_queued = unsynced(-1);
    ASSERT_TRUE(all_queued.has_value()) << all_queued.error();
    ASSERT_EQ(all_queued->size(), sizes.unsynced);
    EXPECT_EQ(all_queued->back().id, running) << "the running row is part of the upload list";
    recent = std::move(*listed);
    upload = std::move(*queued);
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { conn_ = open_test_store(dir_); }

    std::string path() const { return dir_.file("activity.db"); }

    // Closes and opens the file again, as a restart of the program would.
    void reopen() {
        conn_ = Store();
        conn_ = open_test_store(dir_);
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

    // A start (`start` runs it) whose row a trigger changes as soon as it is
    // written, by `set` as in update_after_insert: it fails with `error`.
    template <class Start>
    void expect_start_read_back_fails(const std::string& table, const std::string& set, Start start,
                                      const std::string& error) {
        update_after_insert(table, "changed_at_once", set);
        auto started = start();
        exec("DROP TRIGGER changed_at_once");
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), error);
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
        std::string details;
        for (const std::string& sql : statements_run_by(conn_, run)) details += query_plan(conn_, sql);
        return details;
    }

    // The page asks for the newest rows every two seconds: `list` reads the
    // first rows of the start index `index` of `table` backwards, not a sort
    // of every row ever held.
    void expect_newest_rows_from_index(const std::string& table, const std::string& index,
                                       const std::function<void()>& list) {
        const std::string plan = plan_of_statements_in(list);
        EXPECT_NE(plan.find("SCAN " + table + " USING INDEX " + index), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }

    TempDir dir_;
    Store conn_;
};

}  // namespace kelvara::testing
