/*
 * A connection pool with prepared statements and transactions on top of the driver connections. A
 * call acquires a connection, prepares its statement there, runs it and releases the connection; a
 * Tx keeps one connection from Begin until Commit or Rollback. mu_ guards the idle list, the
 * limit, the closed flag and open_, which counts idle and lent connections as well as those still
 * being opened. Driver calls go through base::Blocking without mu_ held, so a slow server does not
 * stall other users of the pool.
 */
#include "broker/server/divo/stores/sqldb/sqldb.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

namespace torvan::broker::server::divo::stores::sqldb {

namespace {

// Shared by all DB objects, so an id names one statement text on whichever connection it is
// prepared.
std::atomic<uint64_t> nextStmtID{1};

const Error ClosedError = Error::New("sql: database is closed");
const Error TxDoneError = Error::New("sql: transaction has already been committed or rolled back");

// Failures give 0, as v is left at its initial value: "abc" and a number too large for T both
// yield 0. Parsing stops at the first character that does not fit, so "12x" yields 12.
template <class T>
T parseNum(const std::string& s) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

int64_t Cell::Int() const {
  // PostgreSQL sends booleans as t and f, which parseNum would turn into 0 alike.
  if (v == "t" || v == "true") return 1;
  if (v == "f" || v == "false") return 0;
  return parseNum<int64_t>(v);
}
uint64_t Cell::Uint() const { return parseNum<uint64_t>(v); }
bool Cell::Bool() const { return Int() != 0; }

Result<std::shared_ptr<DB>> DB::Open(const std::string& driver, const std::string& source) {
  // connect takes whatever is neither libpq nor mysql for SQLite, so unknown names have to be
  // refused here.
  if (driver != "libpq" && driver != "mysql" && driver != "sqlite3")
    return base::Unexpected(Error::New(fmt::format("sql: unknown driver \"{}\"", driver)));
  std::shared_ptr<DB> db(new DB(driver, source));
  // Connecting at once makes a bad source fail here and not at the first query; the connection
  // then becomes the first idle one.
  auto c = db->connect();
  if (!c) return base::Unexpected(c.error());
  std::lock_guard g(db->mu_);
  db->idle_.push_back(std::move(*c));
  db->open_ = 1;
  return db;
}

DB::~DB() { Close(); }

Result<ConnPtr> DB::connect() {
  return base::Blocking([&]() -> Result<ConnPtr> {
    if (driver_ == "libpq") return detail::ConnectPostgres(source_);
    if (driver_ == "mysql") return detail::ConnectMySQL(source_);
    return detail::ConnectSQLite(source_);
  });
}

// Takes the most recently returned idle connection, else opens a new one, else waits at the limit.
// closed_ is tested again after each wake-up, so Close ends the waiting with ClosedError.
Result<ConnPtr> DB::acquire() {
  std::unique_lock l(mu_);
  for (;;) {
    if (closed_) return base::Unexpected(ClosedError);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) break;
    cv_.Wait(l);
  }
  // The place is reserved before the lock is dropped: with a limit of 4 and 3 open, only one of
  // two callers goes on to connect. A failed attempt gives the place back and wakes a waiter to
  // try in turn.
  open_++;
  l.unlock();
  auto c = connect();
  if (!c) {
    l.lock();
    open_--;
    cv_.Signal();
  }
  return c;
}

// Destroys the connection instead of pooling it if the pool has closed, the connection is broken,
// or the limit has since dropped below open_. The destruction waits until the lock is released,
// because closing may block.
void DB::release(ConnPtr c) {
  ConnPtr drop;
  {
    std::lock_guard g(mu_);
    if (closed_ || !c->Good() || (maxOpen_ > 0 && open_ > maxOpen_)) {
      open_--;
      drop = std::move(c);
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.Signal();
  }
  if (drop) base::Blocking([&] { drop.reset(); });
}

// f has to return a Result, because a failed acquire is reported through the same type. That is
// why Ping and Prepare wrap their Error in a Result<bool>.
template <class F>
auto DB::withConn(F&& f) -> decltype(f(std::declval<Conn&>())) {
  auto c = acquire();
  if (!c) return base::Unexpected(c.error());
  auto r = base::Blocking([&] { return f(**c); });
  release(std::move(*c));
  return r;
}

Error DB::Ping() {
  auto r = withConn([](Conn& c) -> Result<bool> {
    if (auto err = c.Ping()) return base::Unexpected(err);
    return true;
  });
  return r ? Error() : r.error();
}

// Lowering the limit closes idle connections now and lent ones on release. With 5 open, 1 of them
// idle, a limit of 2 closes the idle one; the next two released are destroyed and the third is
// pooled. The broadcast matters when the limit rises, as several waiters may then proceed.
void DB::SetMaxOpenConns(int64_t n) {
  std::vector<ConnPtr> drop;
  {
    std::lock_guard g(mu_);
    maxOpen_ = n;
    while (maxOpen_ > 0 && open_ > maxOpen_ && !idle_.empty()) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      open_--;
    }
    cv_.Broadcast();
  }
  if (!drop.empty()) base::Blocking([&] { drop.clear(); });
}

StmtPtr DB::NewStmt(const std::string& text) {
  return StmtPtr(new Stmt(nextStmtID.fetch_add(1), text));
}

Result<StmtPtr> DB::Prepare(const std::string& text) {
  auto st = NewStmt(text);
  // Prepares on one connection so that a faulty text is reported here; other connections prepare
  // it on first use.
  auto r = withConn([&](Conn& c) -> Result<bool> {
    if (auto err = c.Prepare(st->ID(), st->Text())) return base::Unexpected(err);
    return true;
  });
  if (!r) return base::Unexpected(r.error());
  return st;
}

Result<int64_t> DB::Exec(const Stmt& st, const Args& args) {
  return withConn([&](Conn& c) -> Result<int64_t> {
    if (auto err = c.Prepare(st.ID(), st.Text())) return base::Unexpected(err);
    return c.Exec(st.ID(), args);
  });
}

Result<Rows> DB::Query(const Stmt& st, const Args& args) {
  return withConn([&](Conn& c) -> Result<Rows> {
    if (auto err = c.Prepare(st.ID(), st.Text())) return base::Unexpected(err);
    return c.Query(st.ID(), args);
  });
}

Result<Row> DB::QueryRow(const Stmt& st, const Args& args) {
  auto r = Query(st, args);
  if (!r) return base::Unexpected(r.error());
  if (r->empty()) return base::Unexpected(NoRowsError);
  // Further rows, if the query gave more than one, are dropped.
  return std::move(r->front());
}

Result<TxPtr> DB::Begin() {
  auto c = acquire();
  if (!c) return base::Unexpected(c.error());
  auto err = base::Blocking([&] { return (*c)->ExecText((*c)->BeginText()); });
  if (err) {
    release(std::move(*c));
    return base::Unexpected(err);
  }
  return TxPtr(new Tx(shared_from_this(), std::move(*c)));
}

// Lent connections are not interrupted; release destroys them once it sees closed_. A second call
// finds no idle connections, so the destructor may follow an explicit Close.
void DB::Close() {
  std::vector<ConnPtr> drop;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    open_ -= static_cast<int64_t>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
    cv_.Broadcast();
  }
  if (!drop.empty()) base::Blocking([&] { drop.clear(); });
}

// ---------------------------------------------------------------------------

Tx::~Tx() {
  // An abandoned transaction is rolled back, so its connection does not return to the pool with
  // the transaction still open.
  if (conn_) (void)Rollback();
}

// Moving conn_ out leaves it null, which is how the other methods recognise a finished
// transaction.
void Tx::finish() { db_->release(std::move(conn_)); }

Result<int64_t> Tx::Exec(const Stmt& st, const Args& args) {
  if (!conn_) return base::Unexpected(TxDoneError);
  return base::Blocking([&]() -> Result<int64_t> {
    if (auto err = conn_->Prepare(st.ID(), st.Text())) return base::Unexpected(err);
    return conn_->Exec(st.ID(), args);
  });
}

Result<Rows> Tx::Query(const Stmt& st, const Args& args) {
  if (!conn_) return base::Unexpected(TxDoneError);
  return base::Blocking([&]() -> Result<Rows> {
    if (auto err = conn_->Prepare(st.ID(), st.Text())) return base::Unexpected(err);
    return conn_->Query(st.ID(), args);
  });
}

Result<Row> Tx::QueryRow(const Stmt& st, const Args& args) {
  auto r = Query(st, args);
  if (!r) return base::Unexpected(r.error());
  if (r->empty()) return base::Unexpected(NoRowsError);
  return std::move(r->front());
}

Error Tx::Commit() {
  if (!conn_) return TxDoneError;
  auto err = base::Blocking([&] { return conn_->ExecText("COMMIT"); });
  // Ends a transaction that a failed commit may have left open before the connection is pooled
  // again. Its own result is ignored; the caller gets the commit error.
  if (err) (void)base::Blocking([&] { return conn_->ExecText("ROLLBACK"); });
  finish();
  return err;
}

Error Tx::Rollback() {
  if (!conn_) return TxDoneError;
  auto err = base::Blocking([&] { return conn_->ExecText("ROLLBACK"); });
  // Runs even if the rollback failed; release then discards the connection if it is broken.
  finish();
  return err;
}

}  // namespace torvan::broker::server::divo::stores::sqldb
