#include "db/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

namespace kelvara {
namespace {

Connection open_in_memory() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    return Connection(raw);
}

std::int64_t first_value(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare_kept(sql);
    EXPECT_TRUE(stmt.has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->int64(0).value_or(-1);
}

// A kept statement comes back reset and unbound, as a fresh one would be,
// whether it was left mid-way, asked for twice at once, pushed out by others,
// or met a change of the schema; one still in use may outlive its connection.
TEST(KeptStatements, BehaveAsFreshOnes) {
    Connection conn = open_in_memory();
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
    const std::string in_order = "SELECT x FROM t ORDER BY x";

    EXPECT_EQ(first_value(conn, in_order), 1);
    EXPECT_EQ(first_value(conn, in_order), 1);  // left after its first row, begun again

    {
        auto bound = conn.prepare_kept("SELECT ?1");
        ASSERT_TRUE(bound && bound->bind(1, std::int64_t{5}) && bound->step());
        EXPECT_EQ(*bound->int64(0), 5);
    }
    {
        auto again = conn.prepare_kept("SELECT ?1");
        ASSERT_TRUE(again && again->step());
        EXPECT_EQ(*again->optional_int64(0), std::nullopt);  // the binding went with the last use
    }

    {
        auto one = conn.prepare_kept(in_order);
        auto other = conn.prepare_kept(in_order);
        ASSERT_TRUE(one && other && one->step() && one->step() && other->step());
        EXPECT_EQ(*one->int64(0), 2);
        EXPECT_EQ(*other->int64(0), 1);
    }

    for (int i = 0; i < 20; ++i) EXPECT_EQ(first_value(conn, "SELECT " + std::to_string(i)), i);

    const std::string all = "SELECT * FROM t";
    { ASSERT_TRUE(conn.prepare_kept(all)); }
    ASSERT_TRUE(conn.exec("ALTER TABLE t ADD COLUMN y DEFAULT 7"));
    {
        auto stmt = conn.prepare_kept(all);
        ASSERT_TRUE(stmt && stmt->step());
        EXPECT_EQ(stmt->column_count(), 2);
    }

    auto broken = conn.prepare_kept("SELECT nothing FROM nowhere");
    EXPECT_FALSE(broken.has_value());

    std::optional<Statement> left;
    {
        auto stmt = conn.prepare_kept(in_order);
        ASSERT_TRUE(stmt && stmt->step());
        left.emplace(std::move(*stmt));
    }
    conn = Connection();
    EXPECT_EQ(*left->int64(0), 1);
    left.reset();
}

}  // namespace
}  // namespace kelvara
