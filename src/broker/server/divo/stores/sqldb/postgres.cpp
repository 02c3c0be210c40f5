// The "libpq" driver (PostgreSQL).
#include <libpq-fe.h>

#include <fmt/format.h>

#include "broker/server/divo/stores/sqldb/sqldb.h"

namespace torvan::broker::server::divo::stores::sqldb::detail {

namespace {

// Type number of bytea, by which Query finds the columns whose text form must be decoded to raw
// bytes.
constexpr Oid kByteaOid = 17;

// libpq ends its messages with a newline, which would otherwise end up inside the error text. Null
// gives an empty string.
std::string trimmed(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Lets a unique_ptr free results with PQclear, so early returns need no cleanup of their own.
struct ResFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResFree>;

// One PostgreSQL connection. Prepared statements live in the server session under a name made from
// the statement id, and prepared_ records which ones this session has. No flag is kept for broken
// connections: Good asks libpq for the current status.
class PGConn final : public Conn {
 public:
  explicit PGConn(PGconn* c) : c_(c) {}
  ~PGConn() override { PQfinish(c_); }

  Error Ping() override { return ExecText("SELECT 1"); }

  Error ExecText(const std::string& text) override {
    Res r(PQexec(c_, text.c_str()));
    return check(r.get());
  }

  Error Prepare(uint64_t id, const std::string& text) override {
    if (prepared_.count(id)) return {};
    // Id 12 gives "s12". Ids come from one process-wide counter, so two statements cannot share a
    // name within a session.
    std::string name = "s" + std::to_string(id);
    // No parameter types are given, so the server infers them from the statement; this is what
    // lets run send integers as text.
    Res r(PQprepare(c_, name.c_str(), text.c_str(), 0, nullptr));
    if (auto e = check(r.get())) return e;
    prepared_[id] = name;
    return {};
  }

  Result<int64_t> Exec(uint64_t id, const Args& args) override {
    auto r = run(id, args);
    if (!r) return base::Unexpected(r.error());
    const char* n = PQcmdTuples(r->get());
    // PQcmdTuples returns the count as text, empty for commands without one. std::stoll would
    // throw on that, so it is read as 0.
    return static_cast<int64_t>(n && *n ? std::stoll(n) : 0);
  }

  Result<Rows> Query(uint64_t id, const Args& args) override {
    auto r = run(id, args);
    if (!r) return base::Unexpected(r.error());
    PGresult* res = r->get();
    int nr = PQntuples(res), nc = PQnfields(res);
    Rows rows(nr, Row(nc));
    for (int i = 0; i < nr; i++)
      for (int j = 0; j < nc; j++) {
        if (PQgetisnull(res, i, j)) continue;
        auto& cell = rows[i][j];
        cell.null = false;
        const char* v = PQgetvalue(res, i, j);
        // Results are requested in text format, so bytea arrives escaped: the bytes "AB" may come
        // as \x4142. The decoded length is taken from len because the data may contain zero bytes.
        if (PQftype(res, j) == kByteaOid) {
          size_t len = 0;
          unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &len);
          if (!b) return base::Unexpected(Error::New("libpq: unable to decode bytea"));
          cell.v.assign(reinterpret_cast<char*>(b), len);
          PQfreemem(b);
        } else {
          cell.v.assign(v, PQgetlength(res, i, j));
        }
      }
    return rows;
  }

  bool Good() const override { return PQstatus(c_) == CONNECTION_OK; }

 private:
  Error check(PGresult* r) const {
    // A null result, as when libpq runs out of memory, reads as a fatal error, and the message
    // then comes from the connection.
    auto st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
    return Error::New(trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(c_)));
  }

  // Sends numbers and Text in text format and Bytes in binary. vals points into texts and into the
  // caller's bytes, so texts is sized up front and must not be resized, and args must outlive the
  // call.
  Result<Res> run(uint64_t id, const Args& args) {
    std::vector<std::string> texts(args.size());
    std::vector<const char*> vals(args.size());
    std::vector<int> lens(args.size()), fmts(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      const Arg& a = args[i];
      if (std::holds_alternative<Null>(a)) {
        vals[i] = nullptr;
      } else if (auto* v = std::get_if<int64_t>(&a)) {
        texts[i] = std::to_string(*v);
      } else if (auto* u = std::get_if<uint64_t>(&a)) {
        texts[i] = std::to_string(*u);
      } else if (auto* t = std::get_if<Text>(&a)) {
        texts[i].assign(t->v);
      } else if (auto* b = std::get_if<Bytes>(&a)) {
        // A null pointer would be sent as SQL NULL, so an empty byte value needs a non-null one.
        vals[i] = b->v.data() ? b->v.data() : "";
        lens[i] = static_cast<int>(b->v.size());
        fmts[i] = 1;  // binary: no escaping of the bytes
        continue;
      }
      if (!std::holds_alternative<Null>(a)) {
        vals[i] = texts[i].c_str();
        lens[i] = static_cast<int>(texts[i].size());
      }
    }
    Res r(PQexecPrepared(c_, prepared_.at(id).c_str(), static_cast<int>(args.size()), vals.data(), lens.data(),
                         fmts.data(), 0));
    if (auto e = check(r.get())) return base::Unexpected(e);
    return r;
  }

  PGconn* c_;
  std::unordered_map<uint64_t, std::string> prepared_;
};

}  // namespace

Result<ConnPtr> ConnectPostgres(const std::string& source) {
  PGconn* c = PQconnectdb(source.c_str());
  if (!c) return base::Unexpected(Error::New("libpq: out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    // The client's message names the host and the cause, never the password.
    auto e = Error::New("libpq: unable to connect: " + trimmed(PQerrorMessage(c)));
    PQfinish(c);
    return base::Unexpected(e);
  }
  return ConnPtr(new PGConn(c));
}

}  // namespace torvan::broker::server::divo::stores::sqldb::detail
