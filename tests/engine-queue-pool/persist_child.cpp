// Both embedded brokers on a file store with the pattern service, driven by
// the persistence test:
//
//   queue_persist_child send DIR   sends 999 messages and one delayed by 3 s
//                                  to queue "persist", prints "SENT", then
//                                  waits to be killed
//   queue_persist_child pull DIR   pulls "persist" until 1000 messages came
//                                  or 20 s passed, prints
//                                  "GOT <messages> <distinct ids> <delayed>"
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

int run(const std::string& mode, const std::string& dir) {
  // The store outlives each run; other tests run beside this one, so the
  // message server takes a port the kernel picks.
  arr::testing::Brokers brokers({.store = arr::testing::Store::kFile, .storeDir = dir});
  if (!brokers.ok) {
    std::cerr << brokers.err << "\n";
    return 1;
  }
  brokers.cfg->Broker.MonitoringPort = 0;
  auto a = arr::testing::StartArray(base::Context::Background(), brokers);
  if (!a) {
    std::cerr << "array: " << a.error().Text() << "\n";
    return 1;
  }
  if (mode == "send") {
    for (int i = 0; i < 1000; i++) {
      pb::QueueMessage m;
      m.ClientID = "sender";
      m.Channel = "persist";
      m.Body = i == 500 ? "delayed" : "plain";
      if (i == 500) {
        m.Policy.emplace();
        m.Policy->DelaySeconds = 3;
      }
      auto r = (*a)->SendQueueMessage(base::Context::Background(), m);
      if (!r || r->IsError) {
        std::cerr << "send " << i << ": " << (r ? r->Error : r.error().Text()) << "\n";
        return 1;
      }
    }
    std::cout << "SENT" << std::endl;
    for (;;) base::SleepFor(1s);
  }
  std::set<std::string> ids;
  int got = 0, delayed = 0;
  auto dl = base::DeadlineIn(20s);
  while (got < 1000 && base::Now() < dl) {
    pb::ReceiveQueueMessagesRequest req;
    req.ClientID = "reader";
    req.Channel = "persist";
    req.MaxNumberOfMessages = 1024;
    req.WaitTimeSeconds = 1;
    auto r = (*a)->ReceiveQueueMessages(base::Context::Background(), req);
    if (!r) break;
    for (auto& m : r->Messages) {
      got++;
      ids.insert(m.MessageID);
      if (m.Body == "delayed") delayed++;
    }
  }
  // A little longer: a second copy of the delayed one would come now.
  pb::ReceiveQueueMessagesRequest req;
  req.ClientID = "reader";
  req.Channel = "persist";
  req.MaxNumberOfMessages = 1024;
  req.WaitTimeSeconds = 2;
  if (auto r = (*a)->ReceiveQueueMessages(base::Context::Background(), req))
    for (auto& m : r->Messages) {
      got++;
      ids.insert(m.MessageID);
      if (m.Body == "delayed") delayed++;
    }
  std::cout << "GOT " << got << " " << ids.size() << " " << delayed << std::endl;
  (*a)->Close();
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int rc = 1;
  auto done = base::MakeChan<int>(1);
  base::Go([&] { done.Send(run(argv[1], argv[2])); });
  rc = done.Recv().value_or(1);
  std::fflush(stdout);
  _exit(rc);
}
