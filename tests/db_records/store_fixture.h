#pragma once
// A fresh store in a private directory, with small helpers to look at rows
// around the code under test and to make a statement fail on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "db/store.h"
#include "support/temp_dir.h"
#include "support/test_title_cipher.h"
#include "support/time_text.h"

namespace kelvara::testing {

inline Instant at(const char* text) {
    auto t = parse_time(text);
    if (!t) throw std::logic_error("bad test time");
    return *t;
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
        conn_ = Connection();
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

    TempDir dir_;
    Connection conn_;
};

}  // namespace kelvara::testing
