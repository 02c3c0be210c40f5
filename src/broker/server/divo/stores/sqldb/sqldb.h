// SQL access for the streaming SQL store: a pool of connections to one
// database, reached through one of three client libraries chosen by driver
// name, with statements prepared on each pooled connection.
//
//   auto db = sqldb::DB::Open("sqlite3", "/var/lib/torvan/store.db");
//   auto st = (*db)->Prepare("SELECT id, proto FROM Clients WHERE id=?");
//   auto rows = (*db)->Query(*st, {sqldb::Text("client-1")});
//
// Drivers and their Source forms:
//   "libpq"   PostgreSQL. Source is a connection string as the PostgreSQL
//             client library takes it: "host=127.0.0.1 port=5432
//             dbname=torvan user=torvan password=..." or a URI
//             "postgresql://user:password@host:port/dbname".
//   "mysql"   MariaDB or MySQL. Source is space-separated key=value pairs:
//             host, port, user, password, dbname, unix_socket (values hold no
//             spaces), e.g. "host=127.0.0.1 port=3306 user=torvan
//             password=... dbname=torvan".
//   "sqlite3" SQLite. Source is the path of an existing database file, or a
//             "file:" URI. The file is opened read-write and never created:
//             the schema must be there already.
// Source often holds a password: it never appears in an error or a log.
//
// Statements are prepared once per connection, on first use on it; Prepare
// checks the text on one connection at once. Parameters are bound, never
// spliced into the text. Every client call runs through base::Blocking, so a
// task waiting on the database never holds up its worker.
//
// Concurrency: a DB is safe for concurrent use by many tasks. The pool opens
// connections on demand up to MaxOpenConns (unbounded when 0 or less); a
// caller waits for a free connection until one is released or the DB is
// closed. A Tx pins one connection and is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace torvan::broker::server::divo::stores::sqldb {

using base::Error;
using base::Result;

// A bound parameter: null, a signed or unsigned 64-bit integer, text, or a
// byte string. Views must stay valid for the call.
struct Null {};
struct Text {
  std::string_view v;
};
struct Bytes {
  std::string_view v;
};
using Arg = std::variant<Null, int64_t, uint64_t, Text, Bytes>;
using Args = std::vector<Arg>;

// One column of a result row: null, or its value as bytes (numbers as
// decimal text, booleans as 1/0 or t/f, byte strings raw).
struct Cell {
  bool null = true;
  std::string v;
  int64_t Int() const;
  uint64_t Uint() const;
  bool Bool() const;
  // The value; empty when null (a null byte string reads as empty).
  const std::string& Str() const { return v; }
};
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

// QueryRow's distinct outcome when the query returned no row.
inline const Error NoRowsError = Error::New("sql: no rows in result set");

// A statement of a DB: its text and an identity that each connection maps to
// its own prepared handle.
class Stmt {
 public:
  const std::string& Text() const { return text_; }
  uint64_t ID() const { return id_; }

 private:
  friend class DB;
  friend class Tx;
  Stmt(uint64_t id, std::string text) : id_(id), text_(std::move(text)) {}
  uint64_t id_;
  std::string text_;
};
using StmtPtr = std::shared_ptr<const Stmt>;

// One client connection of a driver. Not safe for concurrent use; the pool
// hands it to one caller at a time. Every call blocks: callers go through
// base::Blocking.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Ping() = 0;
  // Runs a statement without parameters and results (BEGIN, COMMIT, DDL).
  virtual Error ExecText(const std::string& text) = 0;
  // Prepares `text` under `id` (once; later calls do nothing).
  virtual Error Prepare(uint64_t id, const std::string& text) = 0;
  // Runs a prepared statement; the rows affected.
  virtual Result<int64_t> Exec(uint64_t id, const Args& args) = 0;
  // Runs a prepared query; every row read.
  virtual Result<Rows> Query(uint64_t id, const Args& args) = 0;
  // The statement that opens a transaction.
  virtual std::string BeginText() const { return "BEGIN"; }
  // False once the connection is unusable (it is then dropped, not pooled).
  virtual bool Good() const = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

class Tx;
using TxPtr = std::unique_ptr<Tx>;

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens a pool under a driver name ("libpq", "mysql", "sqlite3") and makes
  // one connection (the connect error, without the source, on failure).
  static Result<std::shared_ptr<DB>> Open(const std::string& driver, const std::string& source);
  ~DB();

  Error Ping();
  void SetMaxOpenConns(int64_t n);
  // Checks the text by preparing it on a connection.
  Result<StmtPtr> Prepare(const std::string& text);
  // A statement prepared lazily where it is first run (for texts built from
  // fixed parts, like multi-row inserts).
  StmtPtr NewStmt(const std::string& text);
  Result<int64_t> Exec(const Stmt& st, const Args& args = {});
  Result<Rows> Query(const Stmt& st, const Args& args = {});
  // The first row; NoRowsError when there is none.
  Result<Row> QueryRow(const Stmt& st, const Args& args = {});
  // Begins a transaction on a pinned connection (default isolation).
  Result<TxPtr> Begin();
  // Closes idle connections and makes later calls fail; connections in use
  // close when released.
  void Close();
  const std::string& Driver() const { return driver_; }

 private:
  friend class Tx;
  DB(std::string driver, std::string source) : driver_(std::move(driver)), source_(std::move(source)) {}
  Result<ConnPtr> connect();
  Result<ConnPtr> acquire();
  void release(ConnPtr c);
  template <class F>
  auto withConn(F&& f) -> decltype(f(std::declval<Conn&>()));

  std::string driver_;
  std::string source_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<ConnPtr> idle_;
  int64_t open_ = 0;  // connections out of the pool plus idle ones
  int64_t maxOpen_ = 0;
  bool closed_ = false;
};
using DBPtr = std::shared_ptr<DB>;

// A transaction: its statements run on its pinned connection. Commit or
// Rollback ends it; destroying an unfinished one rolls it back.
class Tx {
 public:
  ~Tx();
  Result<int64_t> Exec(const Stmt& st, const Args& args = {});
  Result<Rows> Query(const Stmt& st, const Args& args = {});
  Result<Row> QueryRow(const Stmt& st, const Args& args = {});
  Error Commit();
  Error Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, ConnPtr c) : db_(std::move(db)), conn_(std::move(c)) {}
  void finish();
  std::shared_ptr<DB> db_;
  ConnPtr conn_;
};

namespace detail {
// The drivers' connect functions.
Result<ConnPtr> ConnectPostgres(const std::string& source);
Result<ConnPtr> ConnectMySQL(const std::string& source);
Result<ConnPtr> ConnectSQLite(const std::string& source);
}  // namespace detail

}  // namespace torvan::broker::server::divo::stores::sqldb
