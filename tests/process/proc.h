// One run of the built torvan binary in a working directory of its own, for
// tests that drive a real process: its standard error and output, signals
// and its exit status.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/timer.h"

namespace torvan::testing {

// The binary of the build (TORVAN_BINARY_DIR, else the working directory).
inline std::string Binary() {
  const char* dir = std::getenv("TORVAN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/torvan";
}

// One run of the binary in its own working directory.
class Proc {
 public:
  // cpus: when not empty, the CPUs the child may run on (as taskset does).
  Proc(const std::filesystem::path& cwd, std::vector<std::string> args, const std::map<std::string, std::string>& env,
       const std::vector<int>& cpus = {}, const std::string& binary = "") {
    // Everything the child needs is built before fork: it only calls
    // async-signal-safe functions until exec.
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};  // a clean environment
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> ep, ap;
    for (auto& e : envs) ep.push_back(e.data());
    ep.push_back(nullptr);
    std::string bin = binary.empty() ? Binary() : binary;
    ap.push_back(bin.data());
    for (auto& a : args) ap.push_back(a.data());
    ap.push_back(nullptr);
    std::string dir = cwd.string();
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : cpus) CPU_SET(c, &mask);
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      if (!cpus.empty() && ::sched_setaffinity(0, sizeof(mask), &mask) != 0) ::_exit(126);
      ::execve(bin.c_str(), ap.data(), ep.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard error until a line holds `text` or the deadline passes.
  bool WaitFor(const std::string& text, std::chrono::seconds within = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (stderr_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // Waits for the exit status (killing the process after the deadline).
  int Wait(std::chrono::seconds within = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (ReadSome(deadline)) {
    }
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        exited_ = true;
        return -1;
      }
      torvan::base::SleepFor(std::chrono::milliseconds(10));
    }
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Times `text` occurs in standard error so far (counted once per byte
  // read, so calls in a loop stay cheap).
  size_t CountErr(const std::string& text) {
    auto& [pos, n] = counts_[text];
    for (size_t at; (at = stderr_.find(text, pos)) != std::string::npos; pos = at + text.size()) n++;
    if (stderr_.size() >= text.size()) pos = std::max(pos, stderr_.size() - text.size() + 1);
    return n;
  }
  // Reads standard error until `text` occurred `n` times or the deadline passes.
  bool WaitForCount(const std::string& text, size_t n, std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (CountErr(text) < n)
      if (!ReadSome(deadline)) return false;
    return true;
  }
  // Reads what the process writes for `d`, so that its pipes never fill.
  void Pump(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline && ReadSome(deadline)) {
    }
  }
  void Signal(int s) { ::kill(pid_, s); }
  // Closes the reading end of standard error: the process's later writes
  // there find no reader.
  void CloseErr() {
    ::close(err_);
    err_ = -1;
    err_open_ = false;
  }
  pid_t pid() const { return pid_; }
  const std::string& err() const { return stderr_; }
  const std::string& out() const { return stdout_; }

 private:
  // False at the end of both streams or past the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      std::vector<pollfd> fds;
      if (err_open_) fds.push_back({err_, POLLIN, 0});
      if (out_open_) fds.push_back({out_, POLLIN, 0});
      if (fds.empty()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      int r = ::poll(fds.data(), fds.size(), static_cast<int>(left));
      if (r <= 0) return false;
      for (auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(p.fd, buf, sizeof(buf));
        bool is_err = p.fd == err_;
        if (n <= 0) (is_err ? err_open_ : out_open_) = false;
        else (is_err ? stderr_ : stdout_).append(buf, static_cast<size_t>(n));
      }
      return true;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool out_open_ = true, err_open_ = true, exited_ = false;
  std::string stdout_, stderr_;
  std::map<std::string, std::pair<size_t, size_t>> counts_;  // text: scanned up to, seen
};

// Standard output of a shell command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// jq's compact output for `filter` over the text, written to a file in `dir`
// first (the last line end dropped).
inline std::string Jq(const std::filesystem::path& dir, const std::string& text, const std::string& filter) {
  static int seq = 0;
  std::filesystem::path f = dir / ("jq-" + std::to_string(++seq));
  {
    std::FILE* out = std::fopen(f.c_str(), "w");
    if (!out) return "";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  std::string out = Shell("jq -c '" + filter + "' " + f.string());
  std::filesystem::remove(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Ports handed out to test programs running at the same time, one file per
// port in a directory all of them share, holding the owner's process ID. A
// port free when one program picks it may be picked by another before the
// first one's server binds it; a port with a file of a live owner is never
// handed out again. A program's files go when it exits; those of one that was
// killed are taken over once its process is gone.
class PortClaims {
 public:
  static PortClaims& Get() {
    static PortClaims* c = new PortClaims();
    return *c;
  }
  // Whether this program now holds the port.
  bool Claim(int port) {
    const std::string f = dir_ + "/" + std::to_string(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        const pid_t self = ::getpid();
        const std::string pid = std::to_string(self);
        const bool ok = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        ::close(fd);
        if (!ok) {
          ::unlink(f.c_str());
          return false;
        }
        std::lock_guard<base::Mutex> l(mu_);
        mine_.push_back(f);
        owner_ = self;
        return true;
      }
      if (errno != EEXIST || !Stale(f)) return false;
      ::unlink(f.c_str());
    }
    return false;
  }

 private:
  PortClaims() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvan-test-ports";
    ::mkdir(dir_.c_str(), 0777);
    ::chmod(dir_.c_str(), 01777);
    std::atexit([] { Get().Release(); });
  }
  // Only in the program that made the claims, not in a forked child that
  // exits.
  void Release() {
    std::lock_guard<base::Mutex> l(mu_);
    if (owner_ != ::getpid()) return;
    for (auto& f : mine_) ::unlink(f.c_str());
    mine_.clear();
  }
  // A claim whose owner is gone (or that never got its owner written).
  static bool Stale(const std::string& f) {
    std::FILE* in = std::fopen(f.c_str(), "r");
    if (!in) return false;
    long pid = 0;
    const int got = std::fscanf(in, "%ld", &pid);
    std::fclose(in);
    if (got != 1 || pid <= 0) {
      struct stat st {};
      return ::stat(f.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime > 10;
    }
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }

  std::string dir_;
  base::Mutex mu_;
  std::vector<std::string> mine_;
  pid_t owner_ = 0;
};

// Free TCP ports, all different and claimed for this program (PortClaims):
// each socket stays bound until all are chosen. They come from below the
// kernel's range for outgoing connections (32768 and up): a port from that
// range can be taken by another program's client socket before the process
// under test binds it.
inline std::vector<int> FreePorts(int n) {
  thread_local std::mt19937 rng(std::random_device{}());
  std::vector<int> fds, ports;
  auto take = [&](int port) {
    if (port != 0 && !PortClaims::Get().Claim(port)) return;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return;
    }
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  };
  for (int tries = 0; static_cast<int>(ports.size()) < n && tries < 4000; ++tries) {
    int p = 20000 + static_cast<int>(rng() % 12000);
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) take(p);
  }
  for (int i = 0; static_cast<int>(ports.size()) < n && i < 100; ++i) take(0);  // all taken: any the kernel picks
  for (int fd : fds) ::close(fd);
  return ports;
}

// A tmpfs of `size` (as mount's size= takes it) mounted on dir/`sub` in a
// mount namespace of its own, held by a sleeping process: the files outlive
// the programs run in it (so a store survives a restart of the process under
// test), and nothing is left mounted on the host. Needs root; `why` says
// what failed when the mount did not come up.
class TmpfsNamespace {
 public:
  TmpfsNamespace(const std::filesystem::path& dir, const std::string& sub, const std::string& size)
      : dir_(made(dir, sub)),
        holder_(dir,
                {"-m", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o size=" + size + " tmpfs " + sub + " && echo MOUNTED >&2 && exec sleep 600"},
                {}, {}, "/usr/bin/unshare") {
    if (!holder_.WaitFor("MOUNTED", std::chrono::seconds(10))) why_ = holder_.err();
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Runs a shell command in the namespace, in dir; returns what it printed.
  std::string Sh(const std::string& cmd) {
    return Shell("nsenter -t " + std::to_string(holder_.pid()) + " -m -- sh -c 'cd " + dir_.string() + " && " + cmd +
                 "' 2>&1");
  }
  // Starts `binary` in the namespace, in dir.
  std::unique_ptr<Proc> Start(const std::string& binary) {
    return std::make_unique<Proc>(dir_,
                                  std::vector<std::string>{"-t", std::to_string(holder_.pid()), "-m", "--", "sh", "-c",
                                                           "cd " + dir_.string() + " && exec " + binary},
                                  std::map<std::string, std::string>{}, std::vector<int>{}, "/usr/bin/nsenter");
  }

 private:
  // The mount point exists before the holder starts.
  static std::filesystem::path made(const std::filesystem::path& dir, const std::string& sub) {
    std::filesystem::create_directories(dir / sub);
    return dir;
  }
  std::filesystem::path dir_;
  Proc holder_;
  std::string why_;
};

}  // namespace torvan::testing
