// A streaming client written against the wire (Python over TCP, records
// made and read by protoc) talks to the streaming server, which runs on the
// message server over the pipe.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "base/sync.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/server/server_test_util.h"

namespace torvan::broker::server::divo::server {
namespace {

std::string SourceDir() {
  const char* s = std::getenv("TORVAN_SOURCE_DIR");
  return s ? s : ".";
}

// Runs a command and returns its standard output.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  (void)base::Blocking([&] {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    *status = pclose(f);
  });
  return out;
}

TEST(DivoRawClient, ConnectSubscribePublishAckCloseOverTCP) {
  testutil::MsgServer ms;
  Options o = ms.StreamingOpts("rawcluster");
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  std::string addr = ms.TCPAddr();
  ASSERT_FALSE(addr.empty());
  int status = -1;
  std::string out = RunCommand("timeout 30 python3 " + SourceDir() + "/tests/divo-server/raw_client.py " + addr + " " +
                            SourceDir() + "/src/broker/client/divo/pb/protocol.proto rawcluster",
                        &status);
  ASSERT_EQ(status, 0) << out;
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["connect"]["pubPrefix"], "_DIVO.pub.rawcluster");
  EXPECT_EQ(j["connect"]["subRequests"], "_DIVO.sub.rawcluster");
  EXPECT_EQ(j["connect"]["subCloseRequests"], "_DIVO.subclose.rawcluster");
  EXPECT_EQ(j["connect"]["pingRequests"], "_DIVO.discover.rawcluster.pings");
  EXPECT_FALSE(j["connect"].contains("error"));
  EXPECT_EQ(j["bad_sub"], "divo: invalid subscription request");
  EXPECT_EQ(j["sub_error"], "");
  EXPECT_TRUE(j["ack_inbox"].get<std::string>().starts_with("_INBOX."));
  EXPECT_EQ(j["pub_ack"]["guid"], "g1");
  EXPECT_FALSE(j["pub_ack"].contains("error"));
  EXPECT_EQ(j["delivered"]["sequence"], "1");
  EXPECT_EQ(j["delivered"]["data"], "hello");
  EXPECT_EQ(j["subclose_error"], "");
  EXPECT_EQ(j["close_error"], "");

  // The durable went offline with its message acknowledged: the ack sent just
  // before the close request was handled first.
  auto c = srv->channels->get("raw.ch");
  ASSERT_TRUE(c);
  auto d = c->ss->LookupByDurable({"py", "raw.ch", "pyd"});
  ASSERT_TRUE(d);
  {
    std::shared_lock g(d->mu);
    EXPECT_TRUE(d->ClientID.empty());
    EXPECT_EQ(d->LastSent, 1u);
    EXPECT_TRUE(d->acksPending.empty());
  }
  EXPECT_EQ(srv->clients->count(), 0);
  srv->Shutdown();
}

}  // namespace
}  // namespace torvan::broker::server::divo::server
