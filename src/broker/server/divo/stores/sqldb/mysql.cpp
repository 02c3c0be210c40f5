// The "mysql" driver (MariaDB client library).
#include <errmsg.h>
#include <mysql.h>

#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "broker/server/divo/stores/sqldb/sqldb.h"

namespace torvan::broker::server::divo::stores::sqldb::detail {

namespace {

// One MySQL connection with the statements prepared on it, keyed by statement id. The handles
// belong to this connection, so a statement used on several pooled connections is prepared on each
// of them. Once good_ turns false it stays false, and DB::release then destroys the connection
// instead of pooling it.
class MyConn final : public Conn {
 public:
  explicit MyConn(MYSQL* c) : c_(c) {}
  ~MyConn() override {
    // The statement handles go first, while the connection they belong to is still open.
    for (auto& [id, st] : stmts_) mysql_stmt_close(st);
    mysql_close(c_);
  }

  Error Ping() override {
    if (mysql_ping(c_) != 0) return connErr();
    return {};
  }

  Error ExecText(const std::string& text) override {
    if (mysql_real_query(c_, text.data(), text.size()) != 0) return connErr();
    // If the text produced rows, they must be read off, or the next command on this connection
    // fails as out of sync.
    if (MYSQL_RES* r = mysql_store_result(c_)) mysql_free_result(r);
    return {};
  }

  std::string BeginText() const override { return "START TRANSACTION"; }

  Error Prepare(uint64_t id, const std::string& text) override {
    // Makes repeated calls cheap: DB and Tx call Prepare before each execution, and only the first
    // one per connection reaches the server.
    if (stmts_.count(id)) return {};
    MYSQL_STMT* st = mysql_stmt_init(c_);
    if (!st) return connErr();
    if (mysql_stmt_prepare(st, text.data(), text.size()) != 0) {
      // The message lives in the handle, so it is copied before the handle is closed.
      auto e = stmtErr(st);
      mysql_stmt_close(st);
      return e;
    }
    // Stored only after success, so a statement that failed to prepare is tried again on the next
    // call.
    stmts_[id] = st;
    return {};
  }

  Result<int64_t> Exec(uint64_t id, const Args& args) override {
    // at throws for an unknown id: Exec and Query need an earlier successful Prepare on this same
    // connection.
    auto* st = stmts_.at(id);
    if (auto e = execute(st, args)) return base::Unexpected(e);
    auto n = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    if (mysql_stmt_field_count(st) > 0) mysql_stmt_free_result(st);
    // For a statement that returns rows the client can report the count as all ones, which the
    // cast turns into -1; the caller then gets 0.
    return n < 0 ? 0 : n;
  }

  Result<Rows> Query(uint64_t id, const Args& args) override {
    auto* st = stmts_.at(id);
    if (auto e = execute(st, args)) return base::Unexpected(e);
    unsigned nc = mysql_stmt_field_count(st);
    Rows rows;
    if (nc == 0) return rows;
    if (mysql_stmt_store_result(st) != 0) return base::Unexpected(stmtErr(st));
    // The result buffers are bound with length zero, so a fetch delivers just each column's real
    // length and null flag. The cells are then sized from lens and read one by one with
    // mysql_stmt_fetch_column, which avoids guessing a maximum size. The string type makes the
    // client convert numbers to text, the form that Cell parses.
    std::vector<MYSQL_BIND> binds(nc);
    std::vector<unsigned long> lens(nc);
    std::vector<my_bool> nulls(nc);
    for (unsigned i = 0; i < nc; i++) {
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].length = &lens[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) {
      auto e = stmtErr(st);
      mysql_stmt_free_result(st);
      return base::Unexpected(e);
    }
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // 1 is the error return. MYSQL_DATA_TRUNCATED is expected here because of the zero-length
      // buffers, and goes on to the column reads.
      if (rc == 1) {
        auto e = stmtErr(st);
        mysql_stmt_free_result(st);
        return base::Unexpected(e);
      }
      Row r(nc);
      for (unsigned i = 0; i < nc; i++) {
        if (nulls[i]) continue;
        r[i].null = false;
        r[i].v.resize(lens[i]);
        // An empty value is complete at this point: not null, with no bytes to fetch.
        if (lens[i] == 0) continue;
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = r[i].v.data();
        b.buffer_length = lens[i];
        unsigned long got = 0;
        b.length = &got;
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) {
          auto e = stmtErr(st);
          mysql_stmt_free_result(st);
          return base::Unexpected(e);
        }
      }
      rows.push_back(std::move(r));
    }
    mysql_stmt_free_result(st);
    return rows;
  }

  bool Good() const override { return good_; }

 private:
  Error connErr() {
    unsigned n = mysql_errno(c_);
    // Only a lost connection marks it unusable. An ordinary failure, such as a duplicate key,
    // leaves it fit for the pool.
    if (n == CR_SERVER_GONE_ERROR || n == CR_SERVER_LOST) good_ = false;
    return Error::New(fmt::format("Error {}: {}", n, mysql_error(c_)));
  }
  // Statement failures are recorded in the statement handle, so they are read from there and not
  // from the connection.
  Error stmtErr(MYSQL_STMT* st) {
    unsigned n = mysql_stmt_errno(st);
    if (n == CR_SERVER_GONE_ERROR || n == CR_SERVER_LOST) good_ = false;
    return Error::New(fmt::format("Error {}: {}", n, mysql_stmt_error(st)));
  }

  // Binds the arguments in order and runs the statement. The binds point into ints, lens and the
  // bytes that args refers to, so the vectors are sized up front and never grow, and args must
  // stay alive until mysql_stmt_execute returns.
  Error execute(MYSQL_STMT* st, const Args& args) {
    unsigned np = mysql_stmt_param_count(st);
    // mysql_stmt_bind_param takes no array length and reads one entry per parameter, so a short
    // list would be read past its end.
    if (np != args.size())
      return Error::New(fmt::format("sql: expected {} arguments, got {}", np, args.size()));
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<unsigned long long> ints(args.size());
    std::vector<unsigned long> lens(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      auto& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Arg& a = args[i];
      if (std::holds_alternative<Null>(a)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* v = std::get_if<int64_t>(&a)) {
        // The cast keeps the bit pattern: -1 becomes 2^64-1 here and, with is_unsigned left at 0,
        // is sent as -1 again.
        ints[i] = static_cast<unsigned long long>(*v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* u = std::get_if<uint64_t>(&a)) {
        ints[i] = *u;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
      } else {
        std::string_view s = std::holds_alternative<Text>(a) ? std::get<Text>(a).v : std::get<Bytes>(a).v;
        b.buffer_type = std::holds_alternative<Text>(a) ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        // A default string view has a null data pointer. The substitute keeps the buffer non-null,
        // and length 0 makes it an empty value, not NULL.
        b.buffer = const_cast<char*>(s.data() ? s.data() : "");
        lens[i] = static_cast<unsigned long>(s.size());
        b.buffer_length = lens[i];
        b.length = &lens[i];
      }
    }
    if (!args.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return stmtErr(st);
    if (mysql_stmt_execute(st) != 0) return stmtErr(st);
    return {};
  }

  MYSQL* c_;
  bool good_ = true;
  std::unordered_map<uint64_t, MYSQL_STMT*> stmts_;
};

}  // namespace

// Connects from key=value pairs separated by whitespace, for example "host=db port=3306 user=app
// dbname=msgs". There is no quoting, so a value cannot contain spaces. Settings left out are
// passed as null, or 0 for the port, which makes the client library use its defaults.
Result<ConnPtr> ConnectMySQL(const std::string& source) {
  std::string host, user, password, dbname, socket;
  unsigned port = 0;
  std::istringstream in(source);
  std::string kv;
  while (in >> kv) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) return base::Unexpected(Error::New("mysql: malformed data source"));
    // Splits at the first equals sign, so a value may contain more of them: "password=a=b" gives
    // "a=b".
    auto k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "host")
      host = v;
    else if (k == "port")
      port = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "user")
      user = v;
    else if (k == "password")
      password = v;
    else if (k == "dbname")
      dbname = v;
    else if (k == "unix_socket")
      socket = v;
    else
      return base::Unexpected(Error::New(fmt::format("mysql: unknown data source key \"{}\"", k)));
  }
  MYSQL* c = mysql_init(nullptr);
  if (!c) return base::Unexpected(Error::New("mysql: out of memory"));
  // Rows affected counts matched rows, not changed ones: an UPDATE that
  // writes the same value still reports its row.
  if (!mysql_real_connect(c, host.empty() ? nullptr : host.c_str(), user.empty() ? nullptr : user.c_str(),
                          password.empty() ? nullptr : password.c_str(), dbname.empty() ? nullptr : dbname.c_str(),
                          port, socket.empty() ? nullptr : socket.c_str(), CLIENT_FOUND_ROWS)) {
    // The message belongs to the handle and has to be copied before mysql_close frees it.
    auto e = Error::New(fmt::format("mysql: unable to connect: Error {}: {}", mysql_errno(c), mysql_error(c)));
    mysql_close(c);
    std::fill(password.begin(), password.end(), '\0');
    return base::Unexpected(e);
  }
  std::fill(password.begin(), password.end(), '\0');
  return ConnPtr(new MyConn(c));
}

}  // namespace torvan::broker::server::divo::stores::sqldb::detail
