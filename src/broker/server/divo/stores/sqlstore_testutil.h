// Real database servers for the SQL store's tests: PostgreSQL and MariaDB
// started in a temporary directory on free loopback ports, and SQLite on a
// temporary file, each loaded with the shipped schema. A server whose
// programs are missing is reported with the reason, and its tests skip.
//
// Servers start at most once per test program (first use) and are stopped by
// PID, and the directory removed, at exit; a crash signal still kills them.
#pragma once


#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/server/divo/stores/sqldb/sqldb.h"

// posix_spawnp takes the child's environment explicitly; passing this one lets mariadbd inherit
// the test program's.
extern char** environ;

namespace torvan::broker::server::divo::stores::sqltest {

// Runs cmd through the shell and returns its stdout; stderr is captured only if cmd redirects it.
// rc receives the exit status, or -1 when a signal ended the shell. If popen fails, the output is
// empty and rc keeps the value the caller gave it.
inline std::string Sh(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// `command -v` is built into the shell and searches PATH, so a zero status means the program can
// be started by bare name.
inline bool Have(const std::string& prog) {
  int rc = 0;
  Sh("command -v " + prog + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

// sin_port stays 0, which asks the kernel to choose a port, and getsockname reads the choice back.
// The socket is closed so that the server can bind the port itself. Nothing reserves it in
// between, which is why callers ask again on each attempt.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// TORVAN_SOURCE_DIR wins over the path derived from __FILE__, which helps when the compiled-in
// path does not resolve at run time. The kind here is the schema's file prefix: SQLite passes
// "sqlite", not its TestDB kind "sqlite3".
inline std::string SchemaFile(const std::string& kind) {
  const char* src = std::getenv("TORVAN_SOURCE_DIR");
  if (!src) return (std::filesystem::path(__FILE__).parent_path() / "sql" / (kind + ".db.sql")).string();
  return std::string(src) + "/src/broker/server/divo/stores/sql/" + kind + ".db.sql";
}

// PIDs to kill when the program dies on a signal.
inline volatile pid_t gPids[2] = {0, 0};
// Calls only async-signal-safe functions, so it can run in the middle of any code. Restoring the
// default action before raising again makes the program end with the original signal instead of
// returning into the crash. The temporary directories stay behind on this path.
inline void onCrash(int sig) {
  for (auto p : gPids)
    if (p > 0) kill(p, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Signal 0 only tests that the PID exists, which is also true of a zombie, so the state letter in
// /proc decides. The search runs from the last ')' because a process name may contain one itself:
// in "812 (postgres) Z 1", rp is 13 and s[15] is 'Z', so the result is false. An unreadable stat
// file counts as alive.
inline bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(st, s);
  auto rp = s.rfind(')');
  return !(rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] == 'Z');
}

// Stops a process by PID: `sig`, then SIGKILL after 10 s.
inline void stopPid(pid_t pid, int sig, bool child) {
  // kill with 0 or a negative PID would signal whole process groups, so an unset PID must stop
  // here.
  if (pid <= 0) return;
  kill(pid, sig);
  // 1000 polls of 10 ms make up the 10 seconds.
  for (int i = 0; i < 1000; i++) {
    // A child must be reaped with waitpid, or it would linger as a zombie. A process that is not
    // our child cannot be waited for, so its existence is polled.
    if (child) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    } else if (!alive(pid)) {
      return;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  if (child) waitpid(pid, nullptr, 0);
}

// One database of a given kind. The start functions fill client and source on success, or set skip
// and leave those two empty; Stop ends the process and removes dir.
struct TestDB {
  std::string kind;    // "postgres", "mysql", "sqlite3"
  std::string driver;  // the store's driver name
  // Key=value connection parameters for the two servers, the plain file path for SQLite.
  std::string source;
  std::string skip;    // why the server is not available; empty when it is
  std::string dir;
  std::string client;  // command line of the server's client, reading SQL on stdin
  pid_t pid = 0;
  // True for mariadbd, which is spawned directly. PostgreSQL is launched through pg_ctl and is not
  // our child, so stopPid has to poll for it.
  bool child = false;

  // Runs SQL through the server's command-line client; rows come back one a
  // line with columns joined by '|'.
  std::string Client(const std::string& sql) const {
    // Passing the SQL through a file avoids quoting it for the shell. The name is fixed, so calls
    // on the same TestDB must not overlap.
    std::string f = dir + "/q.sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the client reads it.
    std::ofstream(f) << sql << "\n";
    // Error messages of the client are merged into the returned text.
    auto out = Sh(client + " < " + f + " 2>&1");
    if (kind == "mysql")
      for (auto& c : out)
        if (c == '\t') c = '|';
    return out;
  }

  // Empties every table.
  void Reset() const {
    Client(
        "DELETE FROM StoreLock; DELETE FROM ServerInfo; DELETE FROM Clients; DELETE FROM Channels; "
        "DELETE FROM Messages; DELETE FROM Subscriptions; DELETE FROM SubsPending;");
  }

  // SIGINT asks PostgreSQL for a fast shutdown that disconnects clients, whereas SIGTERM would
  // wait for open sessions to end. The process must be gone before its data directory is deleted.
  // Clearing pid and dir makes a second call do nothing.
  void Stop() {
    int sig = kind == "postgres" ? SIGINT : SIGTERM;
    stopPid(pid, sig, child);
    pid = 0;
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }
};

inline void startPostgres(TestDB& d) {
  std::string bin;
  // There is no break, so the last existing entry wins: with 15 and 17 installed, 17 is used. PATH
  // is consulted only when none of these exists.
  for (auto& e : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"})
    if (std::filesystem::exists(std::string(e) + "/initdb")) bin = e;
  if (bin.empty() && Have("initdb")) bin = std::filesystem::path(Sh("command -v initdb | tr -d '\\n'")).parent_path();
  if (bin.empty() || !Have("psql")) {
    d.skip = "PostgreSQL server programs (initdb, pg_ctl, psql) are not installed";
    return;
  }
  std::string as;
  // initdb and the server refuse to run as root, so root switches to the postgres user for both.
  if (geteuid() == 0) {
    int rc = 0;
    Sh("id postgres >/dev/null 2>&1", &rc);
    if (rc != 0) {
      d.skip = "running as root and there is no postgres user to run initdb";
      return;
    }
    // mkdtemp creates the directory with access for its owner only, so postgres must own it to
    // create the cluster inside.
    Sh("chown postgres " + d.dir);
    as = "runuser -u postgres -- ";
  }
  int port = 0;
  int rc = 0;
  auto out = Sh(as + bin + "/initdb -D " + d.dir + "/pg -A trust -U postgres -E UTF8 --no-sync >" + d.dir +
                    "/initdb.log 2>&1",
                &rc);
  if (rc != 0) {
    d.skip = "initdb failed: " + Sh("tail -5 " + d.dir + "/initdb.log");
    return;
  }
  // A port taken between FreePort and the server's bind: try another.
  for (int attempt = 0; attempt < 3; attempt++) {
    port = FreePort();
    // With -w, pg_ctl returns success only once the server is ready, waiting up to 30 seconds. The
    // socket goes into the temporary directory, and durability is switched off for speed because
    // the data is discarded anyway.
    Sh(as + bin + "/pg_ctl -D " + d.dir + "/pg -l " + d.dir + "/pg.log -w -t 30 -o \"-p " + std::to_string(port) +
           " -k " + d.dir + " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off" +
           " -c full_page_writes=off\" start >/dev/null 2>&1",
       &rc);
    if (rc == 0) break;
  }
  // The first line of postmaster.pid is the server's PID; without the file, pid stays 0 and counts
  // as a failed start.
  std::ifstream pidf(d.dir + "/pg/postmaster.pid");
  int pid = 0;
  pidf >> pid;
  // Recorded before the check below, so that a server which is running but not ready in time is
  // still stopped by Stop.
  d.pid = pid;
  gPids[0] = pid;
  if (rc != 0 || pid <= 0) {
    d.skip = "PostgreSQL did not start: " + Sh("tail -5 " + d.dir + "/pg.log");
    return;
  }
  std::string psql = "psql -X -q -h 127.0.0.1 -p " + std::to_string(port) + " -U postgres -v ON_ERROR_STOP=1 ";
  Sh(psql + "-d postgres -c 'CREATE DATABASE torvan' >/dev/null 2>&1");
  // ON_ERROR_STOP makes psql exit with an error at the first failing statement. A failed CREATE
  // DATABASE shows up here too, since connecting to torvan then fails.
  Sh(psql + "-d torvan -f " + SchemaFile("postgres") + " >/dev/null 2>&1", &rc);
  if (rc != 0) {
    d.skip = "loading the PostgreSQL schema failed";
    return;
  }
  d.client = psql + "-d torvan -At -F'|'";
  d.source = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=torvan user=postgres";
}

inline bool spawnMariaDB(TestDB& d, const std::string& mariadbd, const std::string& user, const std::string& sock,
                         int& rc);

inline void startMariaDB(TestDB& d) {
  if (!Have("mariadbd") && !std::filesystem::exists("/usr/sbin/mariadbd")) {
    d.skip = "MariaDB server programs (mariadb-install-db, mariadbd) are not installed";
    return;
  }
  // /usr/sbin is often missing from an ordinary user's PATH, hence the absolute fallback.
  std::string mariadbd = Have("mariadbd") ? "mariadbd" : "/usr/sbin/mariadbd";
  if (!Have("mariadb-install-db") || !Have("mariadb")) {
    d.skip = "MariaDB programs mariadb-install-db or mariadb are not installed";
    return;
  }
  // mariadbd runs as root only when told so explicitly with --user=root.
  std::string user = geteuid() == 0 ? "root" : Sh("id -un | tr -d '\\n'");
  int rc = 0;
  // The "normal" method lets root log in without a password from any system account; socket
  // authentication would tie it to the system's root user.
  Sh("mariadb-install-db --no-defaults --datadir=" + d.dir + "/my --user=" + user +
         " --auth-root-authentication-method=normal --skip-test-db >" + d.dir + "/install.log 2>&1",
     &rc);
  if (rc != 0) {
    d.skip = "mariadb-install-db failed: " + Sh("tail -5 " + d.dir + "/install.log");
    return;
  }
  std::string sock = d.dir + "/my.sock";
  for (int attempt = 0; attempt < 3; attempt++) {
    // A killed server can leave its socket file behind.
    if (attempt > 0) std::filesystem::remove(sock);
    if (spawnMariaDB(d, mariadbd, user, sock, rc)) break;
  }
  if (rc != 0) {
    d.skip = "MariaDB did not start: " + Sh("tail -5 " + d.dir + "/my.err");
    return;
  }
  std::string cli = "mariadb --no-defaults -S " + sock + " -u root ";
  Sh(cli + "-e 'CREATE DATABASE torvan' >/dev/null 2>&1");
  Sh(cli + "torvan < " + SchemaFile("mysql") + " >/dev/null 2>&1", &rc);
  if (rc != 0) {
    d.skip = "loading the MariaDB schema failed";
    return;
  }
  // -N drops the column names and -B separates columns by tabs, which Client turns into '|'.
  d.client = cli + "-N -B torvan";
  d.source = "unix_socket=" + sock + " user=root dbname=torvan";
}

// Starts mariadbd on a free port and waits until it answers; false (with
// the server stopped) when it exited or did not answer.
inline bool spawnMariaDB(TestDB& d, const std::string& mariadbd, const std::string& user, const std::string& sock,
                         int& rc) {
  // Keeps rc nonzero when the spawn itself fails, since the caller judges the outcome by rc.
  rc = 1;
  int port = FreePort();
  std::vector<std::string> args = {mariadbd,
                                   "--no-defaults",
                                   "--datadir=" + d.dir + "/my",
                                   "--socket=" + sock,
                                   "--port=" + std::to_string(port),
                                   "--bind-address=127.0.0.1",
                                   "--user=" + user,
                                   "--pid-file=" + d.dir + "/my.pid",
                                   "--log-error=" + d.dir + "/my.err",
                                   "--skip-log-bin",
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-log-file-size=16M",
                                   "--innodb-flush-log-at-trx-commit=0"};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must stay alive and unchanged until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int sp = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (sp != 0) return false;
  // Registered before the wait, so a crash during startup still kills the server.
  d.pid = pid;
  d.child = true;
  gPids[1] = pid;
  std::string cli = "mariadb --no-defaults -S " + sock + " -u root ";
  // Up to 300 probes with 100 ms between them: at least 30 seconds, plus the time the client
  // takes.
  for (int i = 0; i < 300; i++) {
    Sh(cli + "-e 'SELECT 1' >/dev/null 2>&1", &rc);
    if (rc == 0) return true;
    // An early exit, for example on a port already taken, ends the wait at once. waitpid has
    // reaped the process, so its PID is forgotten before the system can reuse it.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      d.pid = 0;
      gPids[1] = 0;
      return false;
    }
    usleep(100000);
  }
  // Goes straight to SIGKILL and reaps the process, which releases the data directory for the next
  // attempt.
  stopPid(pid, SIGKILL, true);
  d.pid = 0;
  gPids[1] = 0;
  return false;
}

// There is no server process: pid stays 0, and Stop merely removes the directory.
inline void startSQLite(TestDB& d) {
  if (!Have("sqlite3")) {
    d.skip = "the sqlite3 program is not installed";
    return;
  }
  std::string f = d.dir + "/store.db";
  int rc = 0;
  Sh("sqlite3 " + f + " < " + SchemaFile("sqlite") + " >/dev/null 2>&1", &rc);
  if (rc != 0) {
    d.skip = "loading the SQLite schema failed";
    return;
  }
  // The timeout makes the client wait up to 10 seconds for a lock held by another connection
  // instead of failing immediately.
  d.client = "sqlite3 -cmd '.timeout 10000' -separator '|' " + f;
  d.source = f;
}

class Servers {
 public:
  // The lock is held during startup, so a concurrent caller waits until the server is ready. The
  // reference stays valid until exit, as entries are never erased and live behind a unique_ptr.
  static TestDB& Get(const std::string& kind) {
    // Constructed on first use and destroyed at normal program exit, which is what stops the
    // servers.
    static Servers s;
    std::lock_guard g(s.mu_);
    auto& d = s.dbs_[kind];
    if (!d) {
      d = std::make_unique<TestDB>();
      d->kind = kind;
      d->driver = kind == "postgres" ? "postgres" : kind;
      // mkdtemp overwrites the XXXXXX in place, so it needs a writable string.
      std::string tmpl = "/tmp/torvan-sqlstore-" + kind + "-XXXXXX";
      d->dir = mkdtemp(tmpl.data());
      signal(SIGSEGV, onCrash);
      signal(SIGABRT, onCrash);
      signal(SIGTERM, onCrash);
      if (kind == "postgres")
        startPostgres(*d);
      else if (kind == "mysql")
        startMariaDB(*d);
      else
        startSQLite(*d);
      // The entry stays in the map with its reason, so later calls return the same skip without
      // trying to start again.
      if (!d->skip.empty()) d->Stop();
    }
    return *d;
  }
  ~Servers() {
    for (auto& [k, d] : dbs_) d->Stop();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<TestDB>> dbs_;
};

// The three kinds, for parameterised tests.
inline const std::vector<std::string> kKinds = {"sqlite3", "postgres", "mysql"};

}  // namespace torvan::broker::server::divo::stores::sqltest
