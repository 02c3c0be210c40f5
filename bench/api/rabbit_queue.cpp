/*
 * Runs a private RabbitMQ broker with its own port mapper as child processes and measures the time
 * from publishing to receipt through one durable queue. A caller asks RabbitAvailable, passes the
 * result of StartRabbit to RabbitQueueLatency, and ends with StopRabbit, which also deletes the
 * broker's directory. During a measurement the calling thread publishes and a second thread
 * consumes, each on its own connection, and every message carries its send time in its body. Built
 * without librabbitmq, RabbitAvailable answers false and the measurement returns an empty result.
 */
#include "rabbit_queue.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/timer.h"

#if TORVAN_BENCH_HAVE_RABBITMQ
#include <amqp.h>
#include <amqp_tcp_socket.h>
#endif

namespace torvan::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";

// Takes the first runtime directory that contains the program. The error code makes a missing
// directory an empty listing instead of an exception, so the result is then an empty string.
std::string Epmd() {
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/usr/lib/erlang", ec))
    if (e.path().filename().string().rfind("erts-", 0) == 0 && fs::exists(e.path() / "bin/epmd"))
      return (e.path() / "bin/epmd").string();
  return "";
}

// Called in a forked child before exec: the affinity survives exec, so it binds the new program
// and leaves the benchmark alone. An empty list is rejected by the kernel and changes nothing.
void Pin(const std::vector<int>& cpus) {
  cpu_set_t m;
  CPU_ZERO(&m);
  for (int c : cpus) CPU_SET(c, &m);
  sched_setaffinity(0, sizeof m, &m);
}

// Also run in the child only. Output goes to the log, or to /dev/null if the log cannot be opened,
// and keeps the children from mixing into the benchmark's own output.
void Quiet(const fs::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY);
  dup2(fd, 1);
  dup2(fd, 2);
  int null = ::open("/dev/null", O_RDONLY);
  dup2(null, 0);
}

// Tests for a TCP connection within 200 ms, without logging in. Destroying the connection state
// releases the socket as well.
bool PortOpen(int port) {
#if TORVAN_BENCH_HAVE_RABBITMQ
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  struct timeval tv{0, 200000};
  const bool ok = s && amqp_socket_open_noblock(s, "127.0.0.1", port, &tv) == AMQP_STATUS_OK;
  amqp_destroy_connection(c);
  return ok;
#else
  (void)port;
  return false;
#endif
}

// Asks the child to end, polls for about 15 s (300 times 50 ms), then forces it, and reaps it
// either way. The first check matters because kill treats 0 and negative ids as process groups or
// as every process.
void Kill(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    base::SleepFor(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

bool RabbitAvailable(std::string* why) {
#if !TORVAN_BENCH_HAVE_RABBITMQ
  *why = "built without librabbitmq (Debian: librabbitmq-dev)";
  return false;
#else
  if (!fs::exists(kServer) || Epmd().empty()) {
    *why = "no rabbitmq-server (Debian: rabbitmq-server)";
    return false;
  }
  return true;
#endif
}

std::optional<Rabbit> StartRabbit(const std::vector<int>& cpus, int amqp_port, int dist_port, int epmd_port,
                                  const fs::path& dir) {
  Rabbit r;
  r.port = amqp_port;
  r.dir = dir;
  // The directory is wiped first, so the broker starts without old queues; dir must hold nothing
  // else of value.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "enabled_plugins") << "[].\n";
  const std::string epmd = Epmd(), eport = std::to_string(epmd_port);
  // The broker's own port mapper, in the foreground, so that it ends with
  // the run and no other broker on this machine shares it.
  r.epmd = fork();
  if (r.epmd == 0) {
    Pin(cpus);
    Quiet(dir / "epmd.log");
    setenv("ERL_EPMD_PORT", eport.c_str(), 1);
    execl(epmd.c_str(), epmd.c_str(), "-port", eport.c_str(), nullptr);
    // Reached only if exec failed. _exit leaves the parent's buffered output and exit handlers,
    // copied by fork, untouched.
    _exit(127);
  }
  base::SleepFor(std::chrono::milliseconds(300));
  r.pid = fork();
  if (r.pid == 0) {
    Pin(cpus);
    Quiet(dir / "broker.log");
    const std::string d = dir.string();
    setenv("HOME", d.c_str(), 1);  // its cookie
    setenv("ERL_EPMD_PORT", eport.c_str(), 1);
    setenv("RUNNING_UNDER_SYSTEMD", "1", 1);  // the script execs the VM: this pid is the broker's
    // getppid is the benchmark's process here, so benchmarks running side by side get different
    // node names.
    setenv("RABBITMQ_NODENAME", ("torvanbench" + std::to_string(getppid()) + "@localhost").c_str(), 1);
    setenv("RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1", 1);
    setenv("RABBITMQ_NODE_PORT", std::to_string(amqp_port).c_str(), 1);
    setenv("RABBITMQ_DIST_PORT", std::to_string(dist_port).c_str(), 1);
    setenv("RABBITMQ_MNESIA_BASE", (d + "/mnesia").c_str(), 1);
    setenv("RABBITMQ_LOG_BASE", (d + "/log").c_str(), 1);
    setenv("RABBITMQ_ENABLED_PLUGINS_FILE", (d + "/enabled_plugins").c_str(), 1);
    setenv("RABBITMQ_PID_FILE", (d + "/pid").c_str(), 1);
    setenv("RABBITMQ_CONFIG_FILE", (d + "/rabbitmq").c_str(), 1);
    execl(kServer, kServer, nullptr);
    _exit(127);
  }
  // Polls until the port accepts a connection, for at least 60 s of sleeps, and stops early if the
  // broker process has ended.
  for (int i = 0; i < 300; ++i) {
    if (PortOpen(amqp_port)) return r;
    if (waitpid(r.pid, nullptr, WNOHANG) == r.pid) break;
    base::SleepFor(std::chrono::milliseconds(200));
  }
  std::printf("  rabbitmq did not start (see %s)\n", (dir / "broker.log").c_str());
  StopRabbit(r);
  return std::nullopt;
}

// The broker is stopped before the port mapper it is registered with. Setting both ids to -1 makes
// a second call signal nobody.
void StopRabbit(Rabbit& r) {
  Kill(r.pid);
  Kill(r.epmd);
  r.pid = r.epmd = -1;
  std::error_code ec;
  fs::remove_all(r.dir, ec);
}

#if TORVAN_BENCH_HAVE_RABBITMQ
namespace {

// Returns a logged-in connection with channel 1 open, or null after releasing what was created.
// The last 0 before the login method turns heartbeats off, so an idle connection need not be
// serviced.
amqp_connection_state_t Connect(int port) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (!s || amqp_socket_open(s, "127.0.0.1", port) != AMQP_STATUS_OK) {
    amqp_destroy_connection(c);
    return nullptr;
  }
  auto rep = amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (rep.reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(c);
    return nullptr;
  }
  amqp_channel_open(c, 1);
  if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(c);
    return nullptr;
  }
  return c;
}

// Accepts null, so the error path can close both connections when only one was made.
void Close(amqp_connection_state_t c) {
  if (!c) return;
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

RabbitLatency RabbitQueueLatency(const Rabbit& r, const std::string& queue, int rate, int secs) {
  RabbitLatency out;
  amqp_connection_state_t pub = Connect(r.port), sub = Connect(r.port);
  if (!pub || !sub) {
    std::printf("  rabbitmq: cannot connect\n");
    Close(pub);
    Close(sub);
    return out;
  }
  // This points into the caller's string without copying it, so queue must stay unchanged until
  // the function returns.
  const amqp_bytes_t q = amqp_cstring_bytes(queue.c_str());
  amqp_queue_declare(pub, 1, q, 0, /*durable=*/1, 0, 0, amqp_empty_table);
  amqp_confirm_select(pub, 1);
  // At most eight messages may be unacknowledged at the consumer; the broker holds back the rest.
  amqp_basic_qos(sub, 1, 0, /*prefetch=*/8, 0);
  amqp_basic_consume(sub, 1, q, amqp_empty_bytes, 0, /*no_ack=*/0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(sub).reply_type != AMQP_RESPONSE_NORMAL) {
    std::printf("  rabbitmq: cannot consume\n");
    Close(pub);
    Close(sub);
    return out;
  }
  std::vector<int64_t> lat;
  // Reserved up front so that growing the vector does not disturb the timing: 1000 per second for
  // 10 s reserves 10,016.
  lat.reserve(static_cast<size_t>(rate) * static_cast<size_t>(secs) + 16);
  std::atomic<int64_t> sent{0};
  std::atomic<bool> sending{true};
  Clock::time_point last_receipt;
  // The consumer: acknowledges each message as it takes it.
  std::thread consumer([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(secs + 10);
    // Runs until sending has ended and every sent message has arrived, or until the time limit, so
    // a lost message cannot hang the join.
    while (Clock::now() < give_up && (sending.load() || static_cast<int64_t>(lat.size()) < sent.load())) {
      amqp_maybe_release_buffers(sub);
      amqp_envelope_t env;
      struct timeval tv{0, 100000};
      auto rep = amqp_consume_message(sub, &env, &tv, 0);
      if (rep.reply_type != AMQP_RESPONSE_NORMAL) {
        // A timeout only means that nothing came within 100 ms, and the loop condition is checked
        // again. Other failures end the consumer.
        if (rep.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && rep.library_error == AMQP_STATUS_TIMEOUT) continue;
        break;
      }
      const int64_t now = SteadyNs();
      const std::string body(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
      // atoll stops at the space after the timestamp. Both times come from the same steady clock
      // in one process, so they can be subtracted.
      lat.push_back(now - std::atoll(body.c_str()));
      last_receipt = Clock::now();
      amqp_basic_ack(sub, 1, env.delivery_tag, 0);
      amqp_destroy_envelope(&env);
    }
  });
  // The publisher: persistent messages at the steady rate; the broker's
  // confirmations are read between sends, never waited for one by one.
  amqp_basic_properties_t props;
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.delivery_mode = 2;
  const std::string pad(64, 'x');
  int64_t confirmed = 0;
  // Reads the confirmations that have arrived. Only the first frame is waited for up to wait_us;
  // the following ones are taken without waiting.
  auto drain = [&](int64_t wait_us) {
    for (;;) {
      amqp_frame_t f;
      struct timeval tv{0, static_cast<long>(wait_us)};
      if (amqp_simple_wait_frame_noblock(pub, &f, &tv) != AMQP_STATUS_OK) return;
      wait_us = 0;
      if (f.frame_type == AMQP_FRAME_METHOD && f.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        auto* ack = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
        // An ack marked multiple covers all tags up to its own: with 5 confirmed, tag 9 with
        // multiple gives 9, and a single ack gives 6.
        confirmed = ack->multiple ? static_cast<int64_t>(ack->delivery_tag) : confirmed + 1;
      }
    }
  };
  const auto t0 = Clock::now();
  for (;;) {
    const double el = std::chrono::duration<double>(Clock::now() - t0).count();
    if (el >= secs) break;
    // The number due follows from elapsed time, so a late wake-up is made up in a burst: at 1000
    // per second, 10 are due after 10.5 ms.
    for (const auto due = static_cast<int64_t>(el * rate); sent.load() < due;) {
      const std::string body = std::to_string(SteadyNs()) + " " + pad;
      amqp_basic_publish(pub, 1, amqp_empty_bytes, q, 0, 0, &props, amqp_cstring_bytes(body.c_str()));
      sent.fetch_add(1);
    }
    drain(0);
    base::SleepFor(std::chrono::microseconds(200));
  }
  sending.store(false);
  for (auto end = Clock::now() + std::chrono::seconds(10); confirmed < sent.load() && Clock::now() < end;) drain(100000);
  // The join comes before lat and last_receipt are read, because the consumer writes them without
  // a lock.
  consumer.join();
  out.sent = sent.load();
  out.confirmed = confirmed;
  out.received = static_cast<int64_t>(lat.size());
  out.secs = std::chrono::duration<double>(last_receipt - t0).count();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // With 1000 sorted samples these are the entries at index 500 and 990, converted from ns to
    // µs.
    out.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    out.p99_us = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
  }
  // The queue is durable, so it is deleted to keep leftover messages out of a later measurement
  // under the same name.
  amqp_queue_delete(pub, 1, q, 0, 0);
  Close(pub);
  Close(sub);
  return out;
}
#else
RabbitLatency RabbitQueueLatency(const Rabbit&, const std::string&, int, int) { return {}; }
#endif

}  // namespace torvan::bench
