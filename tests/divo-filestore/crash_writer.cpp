// Writes to a file store until it is killed: on several channels, messages
// of 128 B to 64 KiB, one subscription per channel with sends and acks, and
// clients that come and go. After each flushed batch it prints one line per
// channel, "B <channel index> <last sequence>", and flushes stdout.
//
//   divo_filestore_crash_writer <dir> <seed>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "crash_common.h"

using namespace torvan::tests::divo_filestore;
namespace spb = ::torvan::broker::server::divo::spb;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dir> <seed>\n", argv[0]);
    return 2;
  }
  std::mt19937_64 rnd(std::strtoull(argv[2], nullptr, 10));
  auto lim = limits();
  auto opened = st::NewFileStore(nullptr, argv[1], &lim, options(false));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 3;
  }
  st::FileStorePtr s = *opened;
  auto rec = s->Recover();
  if (!rec) {
    std::fprintf(stderr, "recover: %s\n", rec.error().Text().c_str());
    return 4;
  }
  if (!*rec) {
    spb::ServerInfo info;
    info.ClusterID = "crash";
    if (auto err = s->Init(info)) return 5;
  }
  std::vector<st::ChannelPtr> chans(kChannels);
  std::vector<uint64_t> subIDs(kChannels), last(kChannels);
  for (int c = 0; c < kChannels; c++) {
    const std::string name = channelName(c);
    if (*rec && (*rec)->Channels.count(name)) {
      auto& rc = (*rec)->Channels[name];
      chans[c] = rc->Channel;
      if (!rc->Subscriptions.empty()) {
        subIDs[c] = rc->Subscriptions[0]->Sub->ID;
        // The acks of the last run that the kill cut off.
        for (uint64_t q : rc->Subscriptions[0]->Pending)
          if (rc->Channel->Subs->AckSeqPending(subIDs[c], q)) return 15;
      }
    } else {
      auto ch = s->CreateChannel(name);
      if (!ch) {
        std::fprintf(stderr, "create: %s\n", ch.error().Text().c_str());
        return 6;
      }
      chans[c] = *ch;
    }
    if (subIDs[c] == 0) {
      spb::SubState sub;
      sub.ClientID = "writer";
      sub.DurableName = "dur";
      if (auto err = chans[c]->Subs->CreateSub(sub)) return 7;
      subIDs[c] = sub.ID;
    }
    last[c] = *chans[c]->Msgs->LastSequence();
  }
  for (uint64_t batch = 0;; batch++) {
    for (int c = 0; c < kChannels; c++) {
      const int n = 1 + static_cast<int>(rnd() % 8);
      for (int k = 0; k < n; k++) {
        const uint64_t seq = ++last[c];
        if (!chans[c]->Msgs->Store(makeMsg(c, seq))) return 8;
        if (chans[c]->Subs->AddSeqPending(subIDs[c], seq)) return 9;
        if (seq > 3 && chans[c]->Subs->AckSeqPending(subIDs[c], seq - 3)) return 10;
      }
      if (chans[c]->Msgs->Flush()) return 11;
      if (chans[c]->Subs->Flush()) return 12;
    }
    spb::ClientInfo ci;
    ci.ID = "cl" + std::to_string(batch % 5);
    ci.HbInbox = "_INBOX.hb";
    if (!s->AddClient(ci)) return 13;
    if (s->DeleteClient("cl" + std::to_string((batch + 2) % 5))) return 14;
    for (int c = 0; c < kChannels; c++)
      std::printf("B %d %llu\n", c, static_cast<unsigned long long>(last[c]));
    std::fflush(stdout);
  }
}
