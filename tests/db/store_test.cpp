/*
 * Opens the store on files in temporary directories and checks what the open leaves behind:
 * schema, permissions, upgraded tables, encrypted titles or an error text. The usual path is to
 * put a file into some earlier state, by a plain SQLite connection or by an open with the cipher
 * disabled, then to call open_store on it and read the raw rows back. A recorder that hooks into
 * each new SQLite connection shows which statements an open ran, so it has to exist before the
 * connection it should watch. The title tests share a fixture that plants plain, look-alike and
 * foreign titles, and they bring in the key at the open or later through adopt_title_cipher.
 */
#include "db/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "db/activity_blocks.h"
#include "db/focus_distractions.h"
#include "db/title_cipher.h"
#include "testing/no_copy.h"
#include "testing/temp_dir.h"
#include "testing/test_title_cipher.h"

namespace kelvara {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Records the text of every statement that any connection opened while it
// lives starts to run (SQLite calls the auto extension on every open).
class StatementRecorder : testing::NoCopy {
public:
    // The records live in function-local statics, because SQLite calls the hooks as plain
    // functions without an object. Recorders must therefore not overlap: a second one would clear
    // what the first has collected. Connections opened before this point are not traced.
    StatementRecorder() {
        std::lock_guard lock(mutex());
        statements().clear();
        finished().clear();
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&install));
    }
    // Stops the hook for later opens only. A connection that is already open keeps its trace
    // callback, which stays valid because it writes to the statics and not to this object.
    ~StatementRecorder() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&install)); }

    // Returns a copy made under the lock, so a caller can walk through it while connections go on
    // adding statements.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex());
        return statements();
    }
    // Takes no lock itself: taken() does, and locking the same std::mutex twice on one thread
    // would hang. The match is case-sensitive and at the very start of the text, so "ALTER" does
    // not find a statement that merely contains the word.
    std::vector<std::string> starting_with(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& s : taken()) {
            if (s.rfind(prefix, 0) == 0) out.push_back(s);
        }
        return out;
    }

    // The virtual-machine steps each finished statement starting with prefix took:
    // the work it did, which grows with every row it looked at.
    std::vector<int> steps_of(const std::string& prefix) {
        std::lock_guard lock(mutex());
        std::vector<int> out;
        for (const auto& [text, steps] : finished()) {
            if (text.rfind(prefix, 0) == 0) out.push_back(steps);
        }
        return out;
    }

private:
    // The lock guards both lists, since the callback runs on whatever thread is using a traced
    // connection.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& statements() {
        static std::vector<std::string> v;
        return v;
    }
    static std::vector<std::pair<std::string, int>>& finished() {
        static std::vector<std::pair<std::string, int>> v;
        return v;
    }
    static int trace(unsigned type, void*, void* p, void* x) {
        // A trigger's program starting is told as its statement again, with a comment for its text.
        if (type == SQLITE_TRACE_STMT && x && std::string_view(static_cast<const char*>(x)).rfind("--", 0) == 0)
            return 0;
        // For both events p is the prepared statement, but x differs: text for a start, a pointer
        // to the elapsed time for a finish. That is why the type is tested before x is read as a
        // string above.
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        const char* sql = sqlite3_sql(stmt);
        std::string text = sql ? sql : "";
        // Leading blanks and newlines go, so that a statement written over several indented lines
        // still matches a prefix. A text of blanks alone gives npos here and is erased whole.
        text.erase(0, text.find_first_not_of(" \n\t"));
        std::lock_guard lock(mutex());
        if (type == SQLITE_TRACE_STMT) {
            statements().push_back(std::move(text));
        } else {
            // The last argument 0 reads the step counter without resetting it, so a prepared
            // statement that runs again reports its total so far, not the last run alone.
            finished().emplace_back(std::move(text), sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0));
        }
        return 0;
    }
    // Asks for two events per statement: the start fills statements() in running order, the finish
    // fills finished() with the work done. Anything but SQLITE_OK returned here would make the
    // open itself fail.
    static int install(sqlite3* db, char**, const void*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &trace, nullptr);
        return SQLITE_OK;
    }
};

// The filter leaves out SQLite's own objects, such as the automatic index behind a text primary
// key. Sorting by name lets callers compare with a fixed list, which has to be written in the same
// order.
std::vector<std::string> names_of(Connection& conn, const std::string& type) {
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind(1, std::string_view(type)).has_value());
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
}

// Gives the first column of the first row and ignores further rows. The query must return a row,
// so a lookup by id suits it only when that id is present.
std::string single_text(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    EXPECT_TRUE(*stmt->step()) << sql;
    return *stmt->text(0);
}

std::int64_t single_int(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    EXPECT_TRUE(*stmt->step()) << sql;
    return *stmt->int64(0);
}

// The ASSERT leaves this helper, not the test that called it: after a failed statement the test is
// marked as failed but goes on.
void exec(Connection& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
}

// A plain SQLite connection to `path`: the file as another program sees it, not opened as the store.
Connection plain_connection(const std::string& path) {
    // sqlite3_open may create the file, which is how the tests below build old stores from
    // nothing. None of the store's own schema or settings are applied on this route.
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK) << path;
    return Connection(raw);
}

TEST(OpenStore, CreatesTheDirectoryAndTheWholeSchemaInWalMode) {
    TempDir dir;
    const std::string path = dir.file("missing/deeper/activity.db");
    auto conn = open_store(path, TitleCipher::disabled());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_TRUE(fs::exists(path));
    // The folders made for the store are the user's alone, whatever the umask.
    const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(perms(dir.path() / "missing"), fs::perms::owner_all);
    EXPECT_EQ(perms(dir.path() / "missing/deeper"), fs::perms::owner_all);

    // The whole lists are compared, not just searched, so a table, trigger or index added to the
    // schema has to be added here as well, in its sorted place.
    EXPECT_EQ(names_of(*conn, "table"),
              (std::vector<std::string>{"activity_blocks", "activity_blocks_queue", "app_meta", "focus_distractions",
                                        "focus_sessions", "privacy_rules", "projects", "time_entries"}));
    EXPECT_EQ(names_of(*conn, "trigger"),
              (std::vector<std::string>{"activity_blocks_queue_after_delete", "activity_blocks_queue_after_insert",
                                        "activity_blocks_queue_after_key_update", "activity_blocks_queue_after_marking",
                                        "activity_blocks_queue_before_insert",
                                        "activity_blocks_queue_before_key_update"}));
    EXPECT_EQ(names_of(*conn, "index"),
              (std::vector<std::string>{"idx_activity_blocks_across_hours", "idx_activity_blocks_day",
                                        "idx_activity_blocks_queued", "idx_activity_blocks_start",
                                        "idx_activity_blocks_synced", "idx_activity_blocks_title_to_encrypt",
                                        "idx_focus_distractions_session", "idx_focus_distractions_title_to_encrypt", "idx_focus_sessions_one_running",
                                        "idx_focus_sessions_started", "idx_focus_sessions_synced",
                                        "idx_time_entries_one_running", "idx_time_entries_start",
                                        "idx_time_entries_synced"}));
    // The journal mode is kept in the file, but synchronous, secure_delete and busy_timeout belong
    // to one connection. They are therefore asked on the very connection that open_store returned;
    // another one would answer with its own settings.
    EXPECT_EQ(single_text(*conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(single_int(*conn, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(single_int(*conn, "PRAGMA secure_delete"), 1);
    EXPECT_EQ(single_int(*conn, "PRAGMA busy_timeout"), 5000);

    // The activity table's columns, in stored order.
    auto info = conn->prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('activity_blocks')");
    ASSERT_TRUE(info.has_value());
    std::vector<std::string> columns;
    while (*info->step()) {
        // Builds one line per column from name, type, NOT NULL, default and key. The column
        // synced, for example, becomes "synced INTEGER NOT NULL DEFAULT 0". The default needs two
        // dereferences: one for the read's result, one for the optional that is empty when the
        // column has no default.
        columns.push_back(*info->text(0) + " " + *info->text(1) + (*info->int64(2) ? " NOT NULL" : "") +
                          (info->optional_text(3)->has_value() ? " DEFAULT " + **info->optional_text(3) : "") +
                          (*info->int64(4) ? " PK" : ""));
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"id TEXT NOT NULL PK", "app_name TEXT NOT NULL",
                                                 "window_title TEXT NOT NULL", "process_name TEXT",
                                                 "start_time TEXT NOT NULL", "end_time TEXT NOT NULL",
                                                 "duration_seconds INTEGER NOT NULL",
                                                 "synced INTEGER NOT NULL DEFAULT 0", "excluded_at TEXT"}));
}

// Sets the process umask for one test and puts the old one back.
class UmaskFor : testing::NoCopy {
public:
    // umask sets the new mask and returns the old one in the same call, so nothing is lost in
    // between. The mask belongs to the whole process, so it also applies to files that other
    // threads create while this object lives.
    explicit UmaskFor(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskFor() { ::umask(old_); }

private:
    mode_t old_;
};

fs::perms file_perms(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(OpenStore, TheFileAndItsWalAndShmAreTheUsersAloneNewOrOld) {
    // Under 022 a file requested as 0666 comes out as 0644, readable by everyone. The 0600
    // expected below can then come only from the store, not from a strict umask on the machine
    // running the test.
    const UmaskFor lax(022);
    constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
    TempDir dir;
    const std::string fresh = dir.file("fresh/activity.db");
    {
        auto conn = open_store(fresh, TitleCipher::disabled());
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // The write puts content in the -wal file, and the checks stay inside this block because
        // closing the last connection to a WAL database normally removes -wal and -shm.
        exec(*conn, "INSERT INTO app_meta VALUES ('k', 'v')");
        for (const char* suffix : {"", "-wal", "-shm"}) {
            ASSERT_TRUE(fs::exists(fresh + suffix)) << suffix;
            EXPECT_EQ(file_perms(fresh + suffix), kPrivate) << suffix;
        }
    }

    // Left 0644 by an older version, -wal and -shm still there (another connection holds them open).
    const std::string old = dir.file("old/activity.db");
    fs::create_directories(dir.path() / "old");
    Connection holder = plain_connection(old);
    exec(holder, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(old + suffix)) << suffix;
        // Sets 0644 by hand on files that already exist, so the open below has to tighten existing
        // files and not just create new ones privately.
        fs::permissions(old + suffix, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    }
    auto conn = open_store(old, TitleCipher::disabled());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(file_perms(old + suffix), kPrivate) << suffix;
}

TEST(OpenStore, OneRunningTimerAndOneRunningFocusSessionAreEnforced) {
    TempDir dir;
    auto conn = open_store(dir.file("activity.db"), TitleCipher::disabled());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // A row without an end_time counts as running. The 't' stands in for a time, since the schema
    // does not check the format.
    exec(*conn, "INSERT INTO time_entries (id, start_time, created_at) VALUES ('a', 't', 't')");
    auto second = conn->exec("INSERT INTO time_entries (id, start_time, created_at) VALUES ('b', 't', 't')");
    ASSERT_FALSE(second.has_value());
    // SQLite's message for a broken unique index names the column, so finding user_scope in it
    // shows that the one-running rule refused the row and not some other constraint.
    EXPECT_NE(second.error().find("time_entries.user_scope"), std::string::npos) << second.error();
    // Once 'a' has an end it no longer blocks, and 'b' goes in with the same statement that failed
    // before. The limit covers running rows, not every row of the table.
    exec(*conn, "UPDATE time_entries SET end_time = 'e' WHERE id = 'a'");
    exec(*conn, "INSERT INTO time_entries (id, start_time, created_at) VALUES ('b', 't', 't')");

    exec(*conn, "INSERT INTO focus_sessions (id, started_at, created_at) VALUES ('f1', 't', 't')");
    auto focus = conn->exec("INSERT INTO focus_sessions (id, started_at, created_at) VALUES ('f2', 't', 't')");
    ASSERT_FALSE(focus.has_value());
    EXPECT_NE(focus.error().find("focus_sessions.user_scope"), std::string::npos) << focus.error();
}

TEST(OpenStore, ReopeningACurrentStoreChangesNothing) {
    TempDir dir;
    const std::string path = dir.file("activity.db");
    const TitleCipher cipher = testing::test_title_cipher();
    {
        auto conn = open_store(path, cipher);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // Plain SQL bypasses the store's encryption, so this title lies in the file as plain text
        // although the connection has a key. The next open finds it and encrypts it.
        exec(*conn, "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
                    " VALUES ('a', 'app', 'plain title', 's', 'e', 1)");
    }
    {
        auto conn = open_store(path, cipher);  // encrypts the plain title
        ASSERT_TRUE(conn.has_value()) << conn.error();
    }
    std::string title_before;
    std::int64_t schema_before = 0;
    {
        // With the cipher disabled the open leaves titles alone, so the values noted here are the
        // state before the open under test.
        auto conn = open_store(path, TitleCipher::disabled());
        ASSERT_TRUE(conn.has_value());
        title_before = single_text(*conn, "SELECT window_title FROM activity_blocks");
        // SQLite raises schema_version with every change to the schema, so an equal number later
        // also rules out an index or trigger that was dropped and made again.
        schema_before = single_int(*conn, "PRAGMA schema_version");
    }
    ASSERT_EQ(title_before.rfind("enc1:", 0), 0u);

    // Created only now, so that the earlier opens, one of which did run an UPDATE, stay out of the
    // record.
    StatementRecorder recorder;
    auto conn = open_store(path, cipher);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // Counts the rows inserted, updated or deleted since this connection was opened; zero covers
    // every table at once.
    EXPECT_EQ(sqlite3_total_changes64(conn->handle()), 0);
    EXPECT_TRUE(recorder.starting_with("ALTER").empty());
    EXPECT_TRUE(recorder.starting_with("UPDATE").empty());
    EXPECT_EQ(single_int(*conn, "PRAGMA schema_version"), schema_before);
    // Compares the stored form and not the decrypted title, so encrypting the title a second time
    // would show up here.
    EXPECT_EQ(single_text(*conn, "SELECT window_title FROM activity_blocks"), title_before);
}

TEST(OpenStore, AnOldActivityTableGainsExcludedAt) {
    TempDir dir;
    const std::string path = dir.file("activity.db");
    {
        Connection old = plain_connection(path);
        exec(old,
             "CREATE TABLE activity_blocks (id TEXT PRIMARY KEY NOT NULL, app_name TEXT NOT NULL,"
             " window_title TEXT NOT NULL, process_name TEXT, start_time TEXT NOT NULL, end_time TEXT NOT NULL,"
             " duration_seconds INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0);"
             "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
             " VALUES ('a', 'app', 'title', 's', 'e', 3);");
    }
    {
        // Lives in its own block so that it ends before the next recorder starts; the two share
        // the same static lists.
        StatementRecorder recorder;
        auto conn = open_store(path, TitleCipher::disabled());
        ASSERT_TRUE(conn.has_value()) << conn.error();
        EXPECT_EQ(recorder.starting_with("ALTER"),
                  std::vector<std::string>{"ALTER TABLE activity_blocks ADD COLUMN excluded_at TEXT"});
        EXPECT_EQ(single_text(*conn, "SELECT type FROM pragma_table_info('activity_blocks') WHERE name = 'excluded_at'"),
                  "TEXT");
        EXPECT_EQ(single_int(*conn, "SELECT COUNT(*) FROM activity_blocks WHERE excluded_at IS NULL"), 1);
        // The old row has synced 0 and gets NULL in the new column, so it counts as waiting for
        // upload just as a new row would.
        auto queued = count_unsynced_blocks(*conn);
        ASSERT_TRUE(queued.has_value()) << queued.error();
        EXPECT_EQ(*queued, 1);
    }
    // Its constructor clears the lists, so the ALTER of the first open cannot be mistaken for one
    // made by this second open.
    StatementRecorder recorder;
    auto again = open_store(path, TitleCipher::disabled());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(recorder.starting_with("ALTER").empty());
}

// A file made before the day's and the queue's indexes gains them, over the
// rows it already holds.
TEST(OpenStore, AnOldActivityTableGainsTheDaysAndTheQueuesIndexes) {
    TempDir dir;
    const std::string path = dir.file("activity.db");
    {
        // This file already has excluded_at and the start index but lacks the other indexes and
        // the queue table. Its four rows differ in synced and excluded_at, so that the first count
        // of the queue has something to leave out.
        Connection old = plain_connection(path);
        exec(old,
             "CREATE TABLE activity_blocks (id TEXT PRIMARY KEY NOT NULL, app_name TEXT NOT NULL,"
             " window_title TEXT NOT NULL, process_name TEXT, start_time TEXT NOT NULL, end_time TEXT NOT NULL,"
             " duration_seconds INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0, excluded_at TEXT);"
             "CREATE INDEX idx_activity_blocks_start ON activity_blocks(start_time);"
             "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
             " VALUES ('a', 'Editor', 'title', '2025-03-04T09:00:00+00:00', '2025-03-04T09:00:05+00:00', 5),"
             " ('b', 'Mail', 'title', '2025-03-04T10:00:00+00:00', '2025-03-04T10:01:00+00:00', 60);"
             "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds,"
             " synced, excluded_at) VALUES"
             " ('c', 'Mail', 'title', '2025-03-04T11:00:00+00:00', '2025-03-04T11:01:00+00:00', 60, 1, NULL),"
             " ('d', 'Mail', 'title', '2025-03-04T12:00:00+00:00', '2025-03-04T12:01:00+00:00', 60, 0, 'x');");
    }
    auto conn = open_store(path, TitleCipher::disabled());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(single_text(*conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_activity_blocks_day'"),
              "CREATE INDEX idx_activity_blocks_day ON activity_blocks(start_time, end_time, app_name, "
              "duration_seconds)");
    // INDEXED BY makes the statement fail if that index is missing or cannot serve the query. The
    // four names therefore show that the index was filled from the rows already there, not just
    // from later ones.
    EXPECT_EQ(single_text(*conn, "SELECT group_concat(app_name) FROM activity_blocks INDEXED BY idx_activity_blocks_day"
                                 " WHERE start_time >= '2025-03-04'"),
              "Editor,Mail,Mail,Mail");
    // The first 13 characters are the date and the hour, such as 2025-03-04T09. All four blocks
    // begin and end within one hour, so none may be found.
    EXPECT_EQ(single_int(*conn, "SELECT COUNT(*) FROM activity_blocks INDEXED BY idx_activity_blocks_across_hours"
                                " WHERE substr(start_time, 1, 13) <> substr(end_time, 1, 13)"),
              0);
    // The queue's length is counted over the rows the file holds, and kept from then on.
    EXPECT_EQ(single_int(*conn, "SELECT queued FROM activity_blocks_queue"), 2);  // a and b: c is synced, d excluded
    auto queued = count_unsynced_blocks(*conn);
    ASSERT_TRUE(queued.has_value()) << queued.error();
    EXPECT_EQ(*queued, 2);
    // The integrity check also compares each index with its table, so an index that missed an old
    // row would be reported.
    EXPECT_EQ(single_text(*conn, "PRAGMA integrity_check"), "ok");

    // A file whose triggers were dropped and then written has the length counted again at its next open.
    conn = Store();
    {
        Connection other = plain_connection(path);
        // With the delete trigger gone, removing 'a' leaves the kept length at 2 while only 'b'
        // still waits. A store that trusted the kept number would go on answering 2.
        exec(other, "DROP TRIGGER activity_blocks_queue_after_delete; DELETE FROM activity_blocks WHERE id = 'a'");
    }
    conn = open_store(path, TitleCipher::disabled());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(*count_unsynced_blocks(*conn), 1);
    // All six triggers are there again, the dropped one included, so the length is kept correctly
    // from this open on.
    EXPECT_EQ(names_of(*conn, "trigger").size(), 6u);
}

// Texts are read as stored only from a file whose encoding is UTF-8; one made
// in UTF-16 elsewhere reads the same texts through SQLite's conversion.
TEST(OpenStore, TextsReadAlikeWhateverTheFilesEncoding) {
    TempDir dir;
    for (const char* encoding : {"UTF-8", "UTF-16le"}) {
        SCOPED_TRACE(encoding);
        const std::string path = dir.file(std::string(encoding) + ".db");
        {
            // The encoding can be chosen only while the database is empty. Creating a table fixes
            // it, so open_store then adds its schema to a file that is already UTF-8 or UTF-16.
            Connection made = plain_connection(path);
            exec(made, std::string("PRAGMA encoding = '") + encoding + "'; CREATE TABLE made_elsewhere (x)");
        }
        auto conn = open_store(path, TitleCipher::disabled());
        ASSERT_TRUE(conn.has_value()) << conn.error();
        ASSERT_TRUE(insert_activity_block(*conn, "0f8fad5b-d9cb-469f-a165-70867728950e", "\u00c9diteur \u2014 caf\u00e9", "titre \u00e9t\u00e9",
                                          std::nullopt, *parse_time("2025-03-04T09:00:00Z"),
                                          *parse_time("2025-03-04T09:00:30Z")));
        // Confirms that the open kept the file's encoding; otherwise the second round would only
        // repeat the UTF-8 case.
        EXPECT_EQ(single_text(*conn, "PRAGMA encoding"), encoding);
        auto blocks = blocks_between(*conn, *parse_time("2025-03-04T00:00:00Z"), *parse_time("2025-03-05T00:00:00Z"));
        ASSERT_TRUE(blocks.has_value()) << blocks.error();
        ASSERT_EQ(blocks->size(), 1u);
        EXPECT_EQ(blocks->front().app_name, "\u00c9diteur \u2014 caf\u00e9");
        EXPECT_EQ(blocks->front().window_title, "titre \u00e9t\u00e9");
        EXPECT_EQ(blocks->front().start_time, format_time(*parse_time("2025-03-04T09:00:00Z")));
        // The day's spans are a second way of reading the same row, so the app name is checked
        // there as well.
        auto spans = day_spans_between(*conn, *parse_time("2025-03-04T00:00:00Z"), *parse_time("2025-03-05T00:00:00Z"));
        ASSERT_TRUE(spans.has_value()) << spans.error();
        EXPECT_EQ(spans->apps, std::vector<std::string>{"\u00c9diteur \u2014 caf\u00e9"});
    }
}

// Each test starts from a file that was written without a key and holds titles of every awkward
// kind. SetUp closes its connection on return, so the open made by the test is the one that meets
// these rows, with whatever cipher the test chooses.
class TitleMigration : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = open_store(path_, TitleCipher::disabled());
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // A real encryption made under a different key: the test cipher cannot read it, yet it
        // must be recognised as encrypted and left alone.
        encrypted_elsewhere_ = encrypt_title(*TitleCipher::from_hex_key(std::string(64, 'f')), "other key");
        // Of these seven titles only "foreign" is an encryption. "upper" and "mixed" have the
        // prefix in other letter case, "junk" has ordinary words after it, and "short" has just
        // four characters after it, so each of them has to be treated as plain text.
        const std::vector<std::pair<std::string, std::string>> titles = {
            {"plain", "a plain title"},  {"empty", ""},
            {"upper", "ENC1: salary review.ods"}, {"mixed", "Enc1:mixed"},
            {"foreign", encrypted_elsewhere_},    {"junk", "enc1: notes on the merger"},
            {"short", "enc1:QUJD"}};
        for (const auto& [id, title] : titles) {
            auto stmt = conn->prepare(
                "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
                " VALUES (?1, 'app', ?2, 's', 'e', 1)");
            ASSERT_TRUE(stmt->bind(1, std::string_view(id)) && stmt->bind(2, std::string_view(title)) && stmt->run());
        }
        // The values are given without column names, so a column added to focus_distractions makes
        // these inserts fail until they are extended.
        exec(*conn,
             "INSERT INTO focus_distractions VALUES ('d1', 's', 'app', 'distracting title', 'app', 'x', 't');"
             "INSERT INTO focus_distractions VALUES ('d2', 's', 'app', 'another', 'app', 'x', 't');"
             "INSERT INTO focus_distractions VALUES ('d3', 's', 'app', 'ENC1: payroll', 'app', 'x', 't');");
    }

    // Reads the raw column, so the caller sees the stored form, encrypted or plain, and not what
    // the store's own readers would return. Table and id are pasted into the SQL, which suits the
    // fixed names used here.
    std::string title_of(Connection& conn, const std::string& table, const std::string& id) {
        return single_text(conn, "SELECT window_title FROM " + table + " WHERE id = '" + id + "'");
    }

    TempDir dir_;
    // Built from dir_, so dir_ has to be declared first.
    std::string path_ = dir_.file("activity.db");
    std::string encrypted_elsewhere_;
};

// Every title that cannot be an encryption is plain, whatever it begins with:
// only an "enc1:" text (under this key or another) is left as it is.
TEST_F(TitleMigration, EveryPlainTitleOfBothTablesBecomesEncryptedInOneTransaction) {
    const TitleCipher cipher = testing::test_title_cipher();
    StatementRecorder recorder;
    auto conn = open_store(path_, cipher);
    ASSERT_TRUE(conn.has_value()) << conn.error();

    // The recorder watches the whole open, so one BEGIN and one COMMIT mean that both tables were
    // converted together, in a single transaction.
    EXPECT_EQ(recorder.starting_with("BEGIN"), std::vector<std::string>{"BEGIN DEFERRED"});
    EXPECT_EQ(recorder.starting_with("COMMIT"), std::vector<std::string>{"COMMIT"});
    // Six of the seven activity titles, all but "foreign", plus the three distractions make nine
    // updates.
    EXPECT_EQ(recorder.starting_with("UPDATE").size(), 9u);

    for (const auto& [table, id, plain] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"activity_blocks", "plain", "a plain title"},
             {"activity_blocks", "empty", ""},
             {"activity_blocks", "upper", "ENC1: salary review.ods"},
             {"activity_blocks", "mixed", "Enc1:mixed"},
             {"activity_blocks", "junk", "enc1: notes on the merger"},
             {"activity_blocks", "short", "enc1:QUJD"},
             {"focus_distractions", "d1", "distracting title"},
             {"focus_distractions", "d2", "another"},
             {"focus_distractions", "d3", "ENC1: payroll"}}) {
        const std::string stored = title_of(*conn, table, id);
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << id;
        // The prefix alone proves nothing for "junk" and "short", which began with "enc1:" while
        // still plain. Only the changed text together with the decryption below shows that they
        // were converted.
        EXPECT_NE(stored, plain) << id;
        EXPECT_EQ(decrypt_title(cipher, stored), plain) << id;
    }
    // Five characters for the prefix "enc1:" and 40 for the rest.
    EXPECT_EQ(title_of(*conn, "activity_blocks", "empty").size(), 45u);
    // Made under another key: an encryption all the same, left as it is.
    EXPECT_EQ(title_of(*conn, "activity_blocks", "foreign"), encrypted_elsewhere_);
}

// A file written before, with the indexes that took every text beginning with
// the prefix in any letter case for an encryption: it reads as it did, and
// the titles those indexes passed over are encrypted once a key is there.
TEST_F(TitleMigration, AnEarlierFileReadsAsBeforeAndItsLookAlikeTitlesAreEncrypted) {
    {
        auto conn = plain_connection(path_);
        // LIKE ignores the case of ASCII letters, so these old indexes leave out "ENC1: salary
        // review.ods" and "Enc1:mixed" as well as the titles that really begin with "enc1:". A
        // search through them alone would miss those plain titles. The update also replaces the
        // 's' and 'e' of SetUp with real times, as the rows are read below as activity blocks.
        exec(conn,
             "DROP INDEX idx_activity_blocks_title_to_encrypt; DROP INDEX idx_focus_distractions_title_to_encrypt;"
             "CREATE INDEX idx_activity_blocks_plain_title ON activity_blocks(duration_seconds)"
             " WHERE window_title NOT LIKE 'enc1:%';"
             "CREATE INDEX idx_focus_distractions_plain_title ON focus_distractions(session_id)"
             " WHERE window_title NOT LIKE 'enc1:%';"
             "UPDATE activity_blocks SET start_time = '2025-03-04T09:00:00+00:00',"
             " end_time = '2025-03-04T09:01:00+00:00';");
    }
    const TitleCipher cipher = testing::test_title_cipher();
    {
        auto conn = open_store(path_, TitleCipher::disabled());
        ASSERT_TRUE(conn.has_value()) << conn.error();
        auto blocks = select_recent_activity(*conn, -1);
        ASSERT_TRUE(blocks.has_value()) << blocks.error();
        std::vector<std::string> read;
        for (const ActivityBlock& b : *blocks) read.push_back(b.window_title);
        // All seven blocks now have the same start, so the order in which they are listed settles
        // nothing; both sides are sorted before they are compared.
        std::sort(read.begin(), read.end());
        std::vector<std::string> expected = {"a plain title", "", "ENC1: salary review.ods", "Enc1:mixed",
                                             encrypted_elsewhere_, "enc1: notes on the merger", "enc1:QUJD"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(read, expected);
    }
    auto conn = open_store(path_, cipher);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // The pattern fits both old index names and neither of the new ones, which end in
    // title_to_encrypt.
    EXPECT_EQ(single_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%plain_title'"), 0);
    for (const auto& [table, id, plain] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"activity_blocks", "upper", "ENC1: salary review.ods"},
             {"activity_blocks", "junk", "enc1: notes on the merger"},
             {"focus_distractions", "d3", "ENC1: payroll"}}) {
        EXPECT_NE(title_of(*conn, table, id), plain) << id;
        EXPECT_EQ(decrypt_title(cipher, title_of(*conn, table, id)), plain) << id;
    }
    auto blocks = select_recent_activity(*conn, -1);
    ASSERT_TRUE(blocks.has_value()) << blocks.error();
    // Still seven: the block whose title was encrypted under another key stays in the list
    // although this cipher cannot read it.
    EXPECT_EQ(blocks->size(), 7u);
}

// Written while no key is there (the keyring locked), titles of any form are
// read back as they were and are all found once the key arrives.
TEST_F(TitleMigration, TitlesWrittenWithoutAKeyReadBackAndAreFoundWhateverTheyLookLike) {
    // Has the prefix and the length of a real encryption, 5 + 40 characters, yet it is a title
    // like any other and must come back unchanged.
    const std::string looks_encrypted = "enc1:" + std::string(40, 'A');
    const std::string marked_already = std::string(kPlainTitleMark) + "enc1: marked";
    const std::vector<std::string> titles = {"ENC1: salary review.ods", "enc1: notes on the merger", looks_encrypted,
                                             encrypted_elsewhere_, marked_already, "an ordinary title"};
    auto opened = open_store(path_, TitleCipher::disabled());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Clears the rows of SetUp so that the lists hold just the titles written below, and adds the
    // session 's' that the distractions refer to.
    exec(*opened, "DELETE FROM activity_blocks; DELETE FROM focus_distractions;"
                  "INSERT INTO focus_sessions (id, started_at, created_at) VALUES ('s', 't', 't')");
    const Instant start = *parse_time("2025-03-04T09:00:00Z");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // The index becomes the last digit of the id, so this gives well-formed ids for at most
        // ten titles.
        ids.push_back("0b8f5e8a-1c2d-4e3f-8a9b-0c1d2e3f4a5" + std::to_string(i));
        // Each block starts a minute after the one before, so the upload list, oldest first,
        // returns them in the order of titles. The distractions all share one time and are
        // therefore compared sorted.
        ASSERT_TRUE(insert_activity_block(*opened, ids.back(), "app", titles[i], std::nullopt,
                                          start + std::chrono::minutes(i), start + std::chrono::minutes(i + 1)));
        ASSERT_TRUE(record_distraction(*opened, "s", "app", titles[i], "app", "x", start));
    }
    // Reads both tables through the store's own functions, which must undo whatever was done to a
    // title when it was written. The same check runs before and after the key arrives, so the
    // reader's view must not change with it.
    const auto read_back = [&](Store& store) {
        std::vector<std::string> blocks, distractions;
        const auto listed = select_unsynced_activity(store, -1);
        const auto noticed = list_focus_distractions_in_store(store, "s", -1);
        EXPECT_TRUE(listed && noticed);
        for (const ActivityBlock& b : listed.value()) blocks.push_back(b.window_title);
        for (const FocusDistraction& d : noticed.value()) distractions.push_back(d.window_title);
        std::sort(distractions.begin(), distractions.end());
        return std::make_pair(blocks, distractions);
    };
    std::vector<std::string> sorted = titles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(read_back(*opened), std::make_pair(titles, sorted));

    // The store is moved into db here, so from now on it is reached through the lock and no longer
    // through opened.
    Db db(std::move(*opened));
    const TitleCipher cipher = testing::test_title_cipher();
    ASSERT_TRUE(adopt_title_cipher(db, cipher, 4));
    // Taken after adopt_title_cipher has finished, since that call takes and frees the lock by
    // itself for each of its transactions.
    auto lock = db.lock();
    EXPECT_EQ(read_back(lock.conn()), std::make_pair(titles, sorted));
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const std::string stored = title_of(lock.conn(), "activity_blocks", ids[i]);
        // Decrypting gives the title exactly as it was handed in. For encrypted_elsewhere_ that
        // means the foreign encryption itself comes out: written through the store it was a title,
        // so it was encrypted once more, unlike the row that SetUp planted by plain SQL.
        EXPECT_EQ(decrypt_title(cipher, stored), titles[i]) << titles[i];
    }
    // GLOB respects letter case, unlike LIKE, so a title left as "ENC1: ..." would be counted
    // here.
    EXPECT_EQ(single_int(lock.conn(), "SELECT COUNT(*) FROM focus_distractions WHERE window_title NOT GLOB 'enc1:*'"),
              0);
}

// An earlier version kept titles plain without any mark, so one of them may
// begin with U+FFFF: it is read and encrypted whole.
TEST_F(TitleMigration, AnEarlierPlainTitleThatBeginsWithTheMarkKeepsIt) {
    const std::string title = std::string(kPlainTitleMark) + "earlier title";
    {
        auto conn = open_store(path_, TitleCipher::disabled());
        ASSERT_TRUE(conn.has_value()) << conn.error();
        exec(*conn, "DELETE FROM activity_blocks; DELETE FROM focus_distractions;");
        // Written by plain SQL because insert_activity_block could store the title in another
        // form; here the column has to hold exactly this text, with the mark as its first
        // character.
        auto stmt = conn->prepare(
            "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
            " VALUES ('early', 'app', ?1, '2025-03-04T09:00:00+00:00', '2025-03-04T09:01:00+00:00', 60)");
        ASSERT_TRUE(stmt->bind(1, std::string_view(title)) && stmt->run());
        auto listed = select_unsynced_activity(*conn, -1);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        // The mark belongs to the title here, so reading it without a key must not strip it.
        EXPECT_EQ(listed->front().window_title, title);
    }
    const TitleCipher cipher = testing::test_title_cipher();
    auto conn = open_store(path_, cipher);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(decrypt_title(cipher, title_of(*conn, "activity_blocks", "early")), title);
}

// The title step's work follows the plain titles, not the size of the store:
// thousands of encrypted rows cost it nothing, and a plain one is still found.
TEST_F(TitleMigration, ItsWorkFollowsThePlainTitlesNotTheSizeOfTheStore) {
    const TitleCipher cipher = testing::test_title_cipher();
    // Gives the steps only if exactly one such scan was recorded, else -1. The prefix has to match
    // the text of the store's own query, so a rewording there turns up as -1 and not as a good
    // result.
    const auto steps_of_the_activity_scan = [&](StatementRecorder& recorder) {
        std::vector<int> steps = recorder.steps_of("SELECT id, window_title FROM activity_blocks");
        return steps.size() == 1 ? steps.front() : -1;
    };
    {
        auto conn = open_store(path_, cipher);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // Makes 5000 rows of the prefix and a number padded to 40 digits, which has the shape of
        // an encryption. They cannot be decrypted, but the title step has to pass them over just
        // by how they look.
        exec(*conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
                    " INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
                    " SELECT 'enc-' || i, 'app', 'enc1:' || printf('%040d', i), 's', 'e', 1 FROM n");
    }
    {
        StatementRecorder recorder;
        auto conn = open_store(path_, cipher);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // Without this check the -1 for a missing scan would satisfy the upper limit below.
        EXPECT_GE(steps_of_the_activity_scan(recorder), 0);
        // Looking at each of the 5000 rows would take at least one step per row, so fewer than 500
        // steps shows that the scan did not visit them all.
        EXPECT_LT(steps_of_the_activity_scan(recorder), 500);
        // Put in by plain SQL and so left unencrypted among the thousands; the next open has to
        // find this one row.
        exec(*conn, "INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
                    " VALUES ('late', 'app', 'written without a key', 's', 'e', 1)");
    }
    auto conn = open_store(path_, cipher);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(decrypt_title(cipher, title_of(*conn, "activity_blocks", "late")), "written without a key");
    EXPECT_NE(title_of(*conn, "activity_blocks", "late"), "written without a key");
}

TEST_F(TitleMigration, WithTheCipherDisabledNothingChangesAndNoTransactionOpens) {
    StatementRecorder recorder;
    auto conn = open_store(path_, TitleCipher::disabled());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // Covers the whole open and not just the title step: a store whose schema is already current
    // is opened without any explicit transaction.
    EXPECT_TRUE(recorder.starting_with("BEGIN").empty());
    EXPECT_TRUE(recorder.starting_with("UPDATE").empty());
    EXPECT_EQ(title_of(*conn, "activity_blocks", "plain"), "a plain title");
}

TEST_F(TitleMigration, ARowWhoseUpdateFailsStaysPlainAndTheOpenSucceeds) {
    {
        auto conn = open_store(path_, TitleCipher::disabled());
        // The trigger is not a temporary one, so it is saved in the file and also acts on the
        // connection opened next. RAISE(ABORT) undoes just the failing UPDATE and leaves the
        // transaction open, which is what lets the other titles be committed.
        exec(*conn,
             "CREATE TRIGGER refuse_d1 BEFORE UPDATE ON focus_distractions WHEN OLD.id = 'd1'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    const TitleCipher cipher = testing::test_title_cipher();
    auto conn = open_store(path_, cipher);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(title_of(*conn, "focus_distractions", "d1"), "distracting title");
    EXPECT_EQ(decrypt_title(cipher, title_of(*conn, "focus_distractions", "d2")), "another");
    EXPECT_EQ(decrypt_title(cipher, title_of(*conn, "activity_blocks", "plain")), "a plain title");
}

// A store opened without a key whose key arrives later (the keyring opened):
// the same step, in short transactions, with the lock free between them; a
// row that cannot be updated stays plain and does not keep it going.
TEST_F(TitleMigration, AKeyThatArrivesLaterEncryptsInShortTransactions) {
    StatementRecorder recorder;
    auto opened = open_store(path_, TitleCipher::disabled());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Thirty more plain titles, so that the work does not fit into a few small transactions, and
    // the same kind of trigger that refuses to update d1.
    exec(*opened,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)"
         " INSERT INTO activity_blocks (id, app_name, window_title, start_time, end_time, duration_seconds)"
         " SELECT 'more-' || i, 'app', 'title ' || i, 's', 'e', 1 FROM n;"
         "CREATE TRIGGER refuse_d1 BEFORE UPDATE ON focus_distractions WHEN OLD.id = 'd1'"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Db db(std::move(*opened));
    const TitleCipher cipher = testing::test_title_cipher();
    // Transactions begun so far are noted, so that only those of adopt_title_cipher are counted
    // below.
    const std::size_t begins_before = recorder.starting_with("BEGIN").size();

    ASSERT_TRUE(adopt_title_cipher(db, cipher, 4));

    // 36 plain blocks and two distractions, at most 4 of each table a transaction.
    int updates = 0;
    int most_in_one = 0;
    // Goes through the statements in the order they started and counts the updates anew at each
    // BEGIN, which gives the largest number made in one transaction.
    for (const auto& statement : recorder.taken()) {
        if (statement.starts_with("BEGIN")) updates = 0;
        if (statement.starts_with("UPDATE")) most_in_one = std::max(most_in_one, ++updates);
    }
    // The limit of 4 applies to each table, so one transaction may hold 4 blocks and 4
    // distractions.
    EXPECT_LE(most_in_one, 8);
    // The 36 blocks are six from SetUp and thirty added here; at 4 a transaction they need nine,
    // so at least eight leaves one to spare.
    EXPECT_GE(recorder.starting_with("BEGIN").size() - begins_before, 8u);
    auto lock = db.lock();
    EXPECT_EQ(decrypt_title(cipher, title_of(lock.conn(), "activity_blocks", "plain")), "a plain title");
    EXPECT_EQ(decrypt_title(cipher, title_of(lock.conn(), "activity_blocks", "more-30")), "title 30");
    EXPECT_EQ(single_int(lock.conn(), "SELECT COUNT(*) FROM activity_blocks WHERE window_title LIKE 'title %'"), 0);
    EXPECT_EQ(decrypt_title(cipher, title_of(lock.conn(), "focus_distractions", "d2")), "another");
    // The refused row keeps its plain title, and the fact that the call returned at all shows that
    // it is not tried over and over.
    EXPECT_EQ(title_of(lock.conn(), "focus_distractions", "d1"), "distracting title");
    // Every later write and read goes through the key.
    ASSERT_TRUE(insert_activity_block(lock.conn(), "0b8f5e8a-1c2d-4e3f-8a9b-0c1d2e3f4a5b", "app", "after", std::nullopt,
                                      *parse_time("2025-03-04T09:00:00Z"), *parse_time("2025-03-04T09:01:00Z")));
    EXPECT_EQ(decrypt_title(cipher, title_of(lock.conn(), "activity_blocks", "0b8f5e8a-1c2d-4e3f-8a9b-0c1d2e3f4a5b")),
              "after");
}

TEST_F(TitleMigration, TheOneArgumentOpenUsesTheProcessWideCipher) {
    // Sets the cipher for the whole process, which the open below picks up because it names none.
    // The other opens in these tests pass their cipher and do not depend on this setting.
    const TitleCipher& cipher = testing::use_test_title_cipher();
    auto conn = open_store(path_);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(decrypt_title(cipher, title_of(*conn, "activity_blocks", "plain")), "a plain title");
    EXPECT_NE(title_of(*conn, "activity_blocks", "plain"), "a plain title");
}

TEST(OpenStore, PathErrors) {
    TempDir dir;
    // A NUL is refused before any directory is made.
    std::string with_nul = dir.file("a");
    // The NUL is appended right after the text so far, so its position equals the length before
    // the append.
    const std::size_t nul_at = with_nul.size();
    // The length 14 counts the NUL and the 13 characters of "b/activity.db"; without it the
    // literal would end at once and nothing would be added.
    with_nul += std::string("\0b/activity.db", 14);
    auto nul = open_store(with_nul, TitleCipher::disabled());
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), "nul byte found in provided data at position: " + std::to_string(nul_at));
    // A path cut off at the NUL would have named "a", so its absence shows that nothing was
    // created under the shortened name.
    EXPECT_FALSE(fs::exists(dir.path() / "a"));

    // The byte 0xE9 starts a longer UTF-8 sequence, but a dot follows it, so the name is invalid.
    // In the error text it is replaced by U+FFFD, whose bytes are EF BF BD, which keeps the
    // message itself valid UTF-8.
    auto bad_utf8 = open_store(dir.file("caf\xe9.db"), TitleCipher::disabled());
    ASSERT_FALSE(bad_utf8.has_value());
    EXPECT_EQ(bad_utf8.error(), "Invalid path: " + dir.file("caf\xEF\xBF\xBD.db"));

    // The parent is a regular file: the operating system's error text.
    std::ofstream(dir.file("plainfile")) << "x";
    auto no_dir = open_store(dir.file("plainfile/activity.db"), TitleCipher::disabled());
    ASSERT_FALSE(no_dir.has_value());
    // The expected text is taken from the standard library, so the test does not depend on how the
    // system words it.
    EXPECT_EQ(no_dir.error(), std::make_error_code(std::errc::not_a_directory).message());

    // SQLite cannot open a directory as a database: its message, then the path.
    fs::create_directory(dir.path() / "adir");
    auto cant_open = open_store(dir.file("adir"), TitleCipher::disabled());
    ASSERT_FALSE(cant_open.has_value());
    EXPECT_EQ(cant_open.error(), "unable to open database file: " + dir.file("adir"));
}

TEST(OpenStore, AFileThatIsNotADatabaseFails) {
    TempDir dir;
    const std::string path = dir.file("activity.db");
    // SQLite does not read the header when it opens a file but at the first statement that needs
    // the database, so this failure comes from a step after sqlite3_open.
    std::ofstream(path) << std::string(4096, 'x');
    auto conn = open_store(path, TitleCipher::disabled());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), "file is not a database");
}

TEST(OpenStore, ALockHeldElsewhereEndsInSqlitesBusyMessage) {
    TempDir dir;
    const std::string path = dir.file("activity.db");
    Connection holder = plain_connection(path);
    // The transaction is left open on purpose and lasts as long as holder does, so the lock is
    // still held throughout the open below.
    exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE t (x);");
    auto conn = open_store(path, TitleCipher::disabled());  // waits out the 5-second busy timeout
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), "database is locked");
}

}  // namespace
}  // namespace kelvara
