#include "broker/server/divo/stores/sqlstmts.h"

#include <fmt/format.h>

namespace torvan::broker::server::divo::stores {

const char* const kSQLStmt44UserVars =
    "SELECT COALESCE(MIN(seq), 0) FROM (SELECT seq, @sum:=@sum+size AS total FROM Messages JOIN (SELECT @sum:=0)m "
    "WHERE id=? ORDER BY seq DESC)t WHERE t.total<=?";
const char* const kSQLStmt44Window =
    "SELECT COALESCE(MIN(seq), 0) FROM (SELECT seq, SUM(size) OVER (PARTITION BY id ORDER BY seq DESC) AS total "
    "FROM Messages WHERE id=?)t WHERE t.total<=?";

namespace {

const char* const kDefault[kSQLStmtCount] = {
    "SELECT id, tick from StoreLock FOR UPDATE",
    "INSERT INTO StoreLock (id, tick) VALUES (?, ?)",
    "UPDATE StoreLock SET id=?, tick=?",
    "SELECT COUNT(uniquerow) FROM ServerInfo",
    "UPDATE ServerInfo SET id=?, proto=?, version=? WHERE uniquerow=1",
    "INSERT INTO ServerInfo (id, proto, version) VALUES (?, ?, ?)",
    "INSERT INTO Clients (id, hbinbox, proto) VALUES (?, ?, ?)",
    "DELETE FROM Clients WHERE id=?",
    "INSERT INTO Channels (id, name, maxmsgs, maxbytes, maxage) VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO Messages VALUES (?, ?, ?, ?, ?)",
    "SELECT timestamp, data FROM Messages WHERE id=? AND seq=?",
    "SELECT seq FROM Messages WHERE id=? AND timestamp>=? ORDER BY seq LIMIT 1",
    "UPDATE Channels SET maxseq=? WHERE id=?",
    "SELECT COUNT(seq), COALESCE(MAX(seq), 0), COALESCE(SUM(size), 0) FROM Messages WHERE id=? AND timestamp<=?",
    "SELECT timestamp FROM Messages WHERE id=? AND seq>=? ORDER BY seq LIMIT 1",
    "DELETE FROM Messages WHERE id=? AND seq<=?",
    "SELECT size FROM Messages WHERE id=? AND seq=?",
    "DELETE FROM Messages WHERE id=? AND seq=?",
    "SELECT COUNT(subid) FROM Subscriptions WHERE id=? AND deleted=FALSE",
    "INSERT INTO Subscriptions (id, subid, proto) VALUES (?, ?, ?)",
    "UPDATE Subscriptions SET proto=? WHERE id=? AND subid=?",
    "UPDATE Subscriptions SET deleted=TRUE WHERE id=? AND subid=?",
    "DELETE FROM Subscriptions WHERE id=? AND subid=?",
    "DELETE FROM Subscriptions WHERE id=? AND deleted=TRUE",
    "DELETE FROM SubsPending WHERE subid=?",
    "UPDATE Subscriptions SET lastsent=? WHERE id=? AND subid=?",
    "INSERT INTO SubsPending (subid, `row`, seq) VALUES (?, ?, ?)",
    "INSERT INTO SubsPending (subid, `row`, lastsent, pending, acks) VALUES (?, ?, ?, ?, ?)",
    "DELETE FROM SubsPending WHERE subid=? AND seq=?",
    "DELETE FROM SubsPending WHERE subid=? AND `row`=?",
    "SELECT id, proto, version FROM ServerInfo WHERE uniquerow=1",
    "SELECT id, hbinbox, proto FROM Clients",
    "SELECT COALESCE(MAX(id), 0) FROM Channels",
    "SELECT COALESCE(MAX(subid), 0) FROM Subscriptions",
    "SELECT id, name, maxseq FROM Channels WHERE deleted=FALSE",
    "SELECT COUNT(seq), COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0), COALESCE(SUM(size), 0), "
    "COALESCE(MAX(timestamp), 0) FROM Messages WHERE id=?",
    "SELECT lastsent, proto FROM Subscriptions WHERE id=? AND deleted=FALSE",
    "DELETE FROM SubsPending WHERE subid=? AND (seq > 0 AND seq<?)",
    // Recovery reads a subscription's rows in the order they were written:
    // an acknowledgement cancels only sequences of rows read before it.
    "SELECT `row`, seq, lastsent, pending, acks FROM SubsPending WHERE subid=? ORDER BY `row`",
    "SELECT maxmsgs, maxbytes, maxage FROM Channels WHERE id=?",
    "DELETE FROM Messages WHERE id=? AND timestamp<=?",
    "SELECT COUNT(seq) FROM Messages WHERE id=?",
    "SELECT MIN(t.seq) FROM (SELECT seq FROM Messages WHERE id=? ORDER BY seq DESC LIMIT ?)t",
    "SELECT COALESCE(SUM(size), 0) FROM Messages WHERE id=?",
    nullptr,  // 44: kSQLStmt44UserVars
    "UPDATE Channels SET maxmsgs=?, maxbytes=?, maxage=? WHERE id=?",
    "UPDATE Channels SET deleted=true WHERE id=?",
    "SELECT DISTINCT(SubsPending.subid) FROM SubsPending INNER JOIN Subscriptions ON Subscriptions.id=? AND "
    "Subscriptions.subid=SubsPending.subid LIMIT ?",
    "DELETE FROM SubsPending WHERE subid=?",
    "DELETE FROM Subscriptions WHERE id=?",
    "SELECT COALESCE(MAX(seq), 0) FROM (SELECT seq FROM Messages WHERE id=? ORDER BY seq LIMIT ?) AS t1",
    "DELETE FROM Messages WHERE id=? AND seq<=?",
    "DELETE FROM Channels WHERE id=?",
    "SELECT COALESCE(MAX(seq), 0) FROM Messages WHERE id=?",
};

// "?" placeholders numbered from $1, and the row column without backticks.
std::string postgresForm(const std::string& s) {
  std::string out;
  int n = 0;
  for (char c : s) {
    if (c == '?')
      out += fmt::format("${}", ++n);
    else if (c != '`')
      out += c;
  }
  return out;
}

}  // namespace

SQLStmtTable SQLStatements(std::string_view driver) {
  SQLStmtTable t;
  for (size_t i = 0; i < kSQLStmtCount; i++) t[i] = kDefault[i] ? kDefault[i] : kSQLStmt44UserVars;
  if (driver == "postgres") {
    t[44] = kSQLStmt44Window;
    for (auto& s : t) s = postgresForm(s);
  } else if (driver == "sqlite3") {
    t[0] = "SELECT id, tick from StoreLock";
    t[44] = kSQLStmt44Window;
  }
  return t;
}

}  // namespace torvan::broker::server::divo::stores
