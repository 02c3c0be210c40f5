// A RabbitMQ broker beside the two servers for one figure, the queue's
// send -> receive latency with both sides busy: a durable classic queue,
// persistent messages sent with publisher confirms, consumed with manual
// acknowledgements and a prefetch of 8 (as torvan's 8 pulls of one message
// in flight), the messages sent at the same steady rate. The broker is the
// Debian package's, started by the benchmark in a directory of its own on
// free ports and stopped after the run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torvan::bench {

struct Rabbit {
  pid_t pid = -1;   // the broker's VM
  pid_t epmd = -1;  // its own port mapper, on a port of its own
  int port = 0;
  std::filesystem::path dir;
};

// Whether the broker and its client library are there; why not in *why.
bool RabbitAvailable(std::string* why);
// Starts a broker pinned to cpus on the given free ports; nothing when it did
// not come up in 60 s (the reason printed).
std::optional<Rabbit> StartRabbit(const std::vector<int>& cpus, int amqp_port, int dist_port, int epmd_port,
                                  const std::filesystem::path& dir);
void StopRabbit(Rabbit& r);

struct RabbitLatency {
  double p50_us = 0, p99_us = 0;
  int64_t sent = 0, confirmed = 0, received = 0;
  double secs = 0;  // from the first send to the last receipt
};
// rate messages a second for secs seconds of 64 B (plus the send time).
RabbitLatency RabbitQueueLatency(const Rabbit& r, const std::string& queue, int rate, int secs);

}  // namespace torvan::bench
