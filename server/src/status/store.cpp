/*
 * Keeps runs and address links in two SQLite tables and turns rows into RunRow values and back,
 * with times as milliseconds since the epoch. The constructor checks the file, sets the journal
 * mode and creates what is lacking, so the other methods can count on the tables. Saves go through
 * one transaction, which also trims long histories now and then. The set of registers to trim and
 * the time of the last trim have no lock here, so callers must run saves one at a time. SQLite
 * errors surface as Fatal.
 */
#include "status/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "util.hpp"

namespace kalsrv::status {

namespace {

int64_t to_ms(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint from_ms(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// A prepared statement, finalised on every path.
class Statement {
public:
    // When this throws, the destructor does not run, but nothing leaks: SQLite leaves the handle
    // null if preparing fails.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw Fatal(std::string("status store: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement& text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary may be bound, as
        // save does with "address " + address.
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw Fatal(std::string("status store: ") + sqlite3_errmsg(db_));
        return false;
    }
    // For statements that return no rows. Resetting and clearing the bindings lets the same
    // statement be bound and run again in a loop.
    void run() {
        step();
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::string column_text(int i) {
        // The text is fetched before its length because the byte count refers to the converted
        // text. NULL becomes an empty string.
        auto p = sqlite3_column_text(st_, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, i)))
                 : std::string();
    }
    int64_t column_int(int i) { return sqlite3_column_int64(st_, i); }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

}  // namespace

Store::Store(const std::filesystem::path& file, size_t history, std::chrono::seconds cut_every)
    : path_(file.string()), history_(history), cut_every_(cut_every) {
    // It lists the store's register addresses: the owner's alone. SQLite
    // gives its journal files the same mode.
    if (int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. SQLite hands
        // back a handle even when opening fails, except when it has no memory for one.
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Fatal("cannot open the status file " + path_ + ": " + why);
    }
    // Another process holding the lock is waited for up to five seconds before a call fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    try {
        {
            // The inner block finalises this statement before the journal mode changes, and also
            // before the handler below closes the connection, which SQLite refuses while a
            // statement is open.
            Statement check(db_, "PRAGMA quick_check(1)");
            if (check.step() && check.column_text(0) != "ok")
                throw Fatal("status file " + path_ + " is damaged: " + check.column_text(0));
        }
        exec("PRAGMA journal_mode=WAL");
        // With WAL, this level syncs at checkpoints and not at each commit: a power cut may lose
        // the last commits but leaves the database consistent.
        exec("PRAGMA synchronous=NORMAL");
        exec(
            "CREATE TABLE IF NOT EXISTS runs ("
            " id INTEGER PRIMARY KEY, reg_key TEXT NOT NULL, store TEXT NOT NULL,"
            " caixa TEXT NOT NULL, started INTEGER NOT NULL, ended INTEGER NOT NULL,"
            " detail TEXT NOT NULL)");
        exec("CREATE INDEX IF NOT EXISTS runs_by_key ON runs (reg_key, started)");
        exec("CREATE INDEX IF NOT EXISTS runs_by_end ON runs (ended)");
        exec("CREATE TABLE IF NOT EXISTS links (address TEXT PRIMARY KEY, reg_key TEXT NOT NULL)");
    } catch (const Fatal& e) {
        // A constructor that throws never gets its destructor run, so the connection has to be
        // closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        const std::string what = e.what();
        // Messages from exec and the damage check already name the file; those from Statement do
        // not and get the path added.
        if (what.find(path_) != std::string::npos) throw;
        throw Fatal("status file " + path_ + ": " + what);
    }
}

Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw Fatal("status file " + path_ + ": " + why);
    }
}

std::vector<RunRow> Store::load_runs(size_t per_register, TimePoint since) {
    // Rows are numbered within each register from the newest start, and numbers up to per_register
    // are kept. The outer query sets no order, so callers must not count on one.
    Statement st(db_,
                 "SELECT id, reg_key, store, caixa, started, ended, detail FROM ("
                 " SELECT *, ROW_NUMBER() OVER (PARTITION BY reg_key ORDER BY started DESC) AS n"
                 " FROM runs WHERE ended >= ?1) WHERE n <= ?2");
    st.integer(1, to_ms(since)).integer(2, static_cast<int64_t>(per_register));
    std::vector<RunRow> rows;
    while (st.step())
        rows.push_back({st.column_int(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(6),
                        from_ms(st.column_int(4)), from_ms(st.column_int(5))});
    return rows;
}

std::vector<std::pair<std::string, std::string>> Store::load_links() {
    Statement st(db_, "SELECT address, reg_key FROM links");
    std::vector<std::pair<std::string, std::string>> links;
    while (st.step()) links.emplace_back(st.column_text(0), st.column_text(1));
    return links;
}

int64_t Store::next_run_id() {
    // An empty table gives 1. The number follows the highest id still stored, and since save
    // replaces rows by id, a new run must not take one in use.
    Statement st(db_, "SELECT COALESCE(MAX(id), 0) + 1 FROM runs");
    st.step();
    return st.column_int(0);
}

void Store::save(const Recorder::Changes& changes) {
    // Takes the write lock at once, so a wait for another writer happens here and not half way. It
    // stands outside the try because a failed BEGIN leaves nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
        Statement put(db_,
                      "INSERT OR REPLACE INTO runs (id, reg_key, store, caixa, started, ended, detail)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        for (const auto& r : changes.runs)
            put.integer(1, r.id)
                .text(2, r.key)
                .text(3, r.store)
                .text(4, r.caixa)
                .integer(5, to_ms(r.start))
                .integer(6, to_ms(r.end))
                .text(7, r.detail)
                .run();
        Statement link(db_, "INSERT OR REPLACE INTO links (address, reg_key) VALUES (?1, ?2)");
        Statement move(db_, "UPDATE runs SET reg_key = ?1 WHERE reg_key = ?2");
        // Links come after the runs so that runs stored just above under "address X" are moved as
        // well. The receiving register may now exceed its history, so it is marked for the cut.
        for (const auto& [address, key] : changes.links) {
            link.text(1, address).text(2, key).run();
            move.text(1, key).text(2, "address " + address).run();
            to_cut_.insert(key);
        }
        for (const auto& r : changes.runs) to_cut_.insert(r.key);
        const auto now = std::chrono::steady_clock::now();
        const bool cutting = now - last_cut_ >= cut_every_;
        if (cutting) {
            // Keeps the newest history_ runs: with 53 stored and a history of 50, the three oldest
            // go. The id settles equal start times.
            Statement cut(db_,
                          "DELETE FROM runs WHERE reg_key = ?1 AND id NOT IN"
                          " (SELECT id FROM runs WHERE reg_key = ?1 ORDER BY started DESC, id DESC LIMIT ?2)");
            for (const auto& key : to_cut_) cut.text(1, key).integer(2, static_cast<int64_t>(history_)).run();
        }
        exec("COMMIT");
        // Only a committed cut empties the set; after a failure the same registers are tried again
        // next time.
        if (cutting) {
            to_cut_.clear();
            last_cut_ = now;
        }
    } catch (...) {
        // Called directly because exec would throw if the rollback failed and so replace the first
        // error.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

size_t Store::prune(TimePoint before) {
    Statement st(db_, "DELETE FROM runs WHERE ended < ?1");
    st.integer(1, to_ms(before)).run();
    // Read before the next DELETE, which would overwrite the count. That one drops links whose
    // register has no runs left.
    size_t n = static_cast<size_t>(sqlite3_changes(db_));
    exec("DELETE FROM links WHERE reg_key NOT IN (SELECT DISTINCT reg_key FROM runs)");
    return n;
}

}  // namespace kalsrv::status
