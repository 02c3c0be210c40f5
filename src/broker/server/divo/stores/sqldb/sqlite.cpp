// The "sqlite3" driver.
#include <sqlite3.h>

#include <fmt/format.h>

#include "broker/server/divo/stores/sqldb/sqldb.h"

namespace torvan::broker::server::divo::stores::sqldb::detail {

namespace {

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    for (auto& [id, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  Error Ping() override { return ExecText("SELECT 1"); }

  Error ExecText(const std::string& text) override {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error::New(m);
  }

  // A write lock taken at BEGIN: a transaction that reads then writes never
  // meets a busy database half way, and keeps rows it read exclusive.
  std::string BeginText() const override { return "BEGIN IMMEDIATE"; }

  Error Prepare(uint64_t id, const std::string& text) override {
    if (stmts_.count(id)) return {};
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK)
      return err();
    stmts_[id] = st;
    return {};
  }

  Result<int64_t> Exec(uint64_t id, const Args& args) override {
    auto* st = stmts_.at(id);
    if (auto e = bind(st, args)) return base::Unexpected(e);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      auto e = err();
      sqlite3_reset(st);
      return base::Unexpected(e);
    }
    sqlite3_reset(st);
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  Result<Rows> Query(uint64_t id, const Args& args) override {
    auto* st = stmts_.at(id);
    if (auto e = bind(st, args)) return base::Unexpected(e);
    Rows rows;
    int rc;
    int n = sqlite3_column_count(st);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row r(n);
      for (int i = 0; i < n; i++) {
        int t = sqlite3_column_type(st, i);
        if (t == SQLITE_NULL) continue;
        r[i].null = false;
        if (t == SQLITE_INTEGER) {
          r[i].v = std::to_string(sqlite3_column_int64(st, i));
        } else {
          auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
          int len = sqlite3_column_bytes(st, i);
          if (p) r[i].v.assign(p, len);
        }
      }
      rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
      auto e = err();
      sqlite3_reset(st);
      return base::Unexpected(e);
    }
    sqlite3_reset(st);
    return rows;
  }

  bool Good() const override { return true; }

 private:
  Error err() const { return Error::New(sqlite3_errmsg(db_)); }

  Error bind(sqlite3_stmt* st, const Args& args) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st))
      return Error::New(fmt::format("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(st),
                                    args.size()));
    for (size_t i = 0; i < args.size(); i++) {
      int k = static_cast<int>(i) + 1, rc = SQLITE_OK;
      const Arg& a = args[i];
      if (std::holds_alternative<Null>(a))
        rc = sqlite3_bind_null(st, k);
      else if (auto* v = std::get_if<int64_t>(&a))
        rc = sqlite3_bind_int64(st, k, *v);
      else if (auto* u = std::get_if<uint64_t>(&a))
        rc = sqlite3_bind_int64(st, k, static_cast<sqlite3_int64>(*u));
      else if (auto* t = std::get_if<Text>(&a))
        rc = sqlite3_bind_text64(st, k, t->v.data(), t->v.size(), SQLITE_STATIC, SQLITE_UTF8);
      else if (auto* b = std::get_if<Bytes>(&a))
        rc = sqlite3_bind_blob64(st, k, b->v.data() ? b->v.data() : "", b->v.size(), SQLITE_STATIC);
      if (rc != SQLITE_OK) return err();
    }
    return {};
  }

  sqlite3* db_;
  std::unordered_map<uint64_t, sqlite3_stmt*> stmts_;
};

}  // namespace

Result<ConnPtr> ConnectSQLite(const std::string& source) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Unexpected(Error::New("sqlite3: unable to open database: " + m));
  }
  // Other connections of the pool hold the write lock only for one
  // statement or transaction: wait for it rather than fail.
  sqlite3_busy_timeout(db, 10000);
  return ConnPtr(new SQLiteConn(db));
}

}  // namespace torvan::broker::server::divo::stores::sqldb::detail
