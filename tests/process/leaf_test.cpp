// A hub and a leaf node in processes of their own (vuzivo_server -c): messages
// both ways, the leaf redialling a hub killed with SIGKILL, and a leaf with a
// wrong password refused.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "proc.h"
#include "vuzivo_raw.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Raw;
using torvan::testing::Settled;
using torvan::testing::VuzivoServer;

// Checks the link between two servers by reading their logs and counting messages at raw protocol
// clients. The fixture writes config files into a directory named after the process id and starts
// servers on them, so a config must be written before its server starts. The test waits until each
// side has logged the other's subscriptions and only then publishes. After a refused second leaf
// and a kill and restart of the hub, it repeats the same exchange.
class LeafProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torvan-leaf-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void conf(const std::string& name, const std::string& text) {
    std::ofstream f(dir_ / name);
    f << text;
  }
  std::unique_ptr<Proc> start(const std::string& name) {
    return std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", name, "-D", "-V"},
                                  std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer());
  }
  // A client subscribed to the subject, its subscription confirmed.
  std::unique_ptr<Raw> subscriber(int port, const std::string& subject) {
    auto r = std::make_unique<Raw>(port);
    EXPECT_TRUE(r->ok() && r->connect());
    // The PING follows the SUB on the same connection, so its PONG shows that the server has got
    // past the subscription.
    r->send("SUB " + subject + " 1\r\nPING\r\n");
    EXPECT_EQ(r->line(), "PONG\r\n");
    return r;
  }
  void publish(int port, const std::string& subject) {
    Raw p(port);
    ASSERT_TRUE(p.connect());
    p.send("PUB " + subject + " 2\r\nhi\r\nPING\r\n");
    ASSERT_EQ(p.line(), "PONG\r\n");
  }
  fs::path dir_;
};

TEST_F(LeafProcess, MessagesBothWaysRedialAfterKillAndWrongPasswordRefused) {
  auto ports = FreePorts(4);
  int hubClient = ports[0], hubLeaf = ports[1], leafClient = ports[2], badClient = ports[3];
  conf("hub.conf", "host: 127.0.0.1\nport: " + std::to_string(hubClient) + "\nleafnodes {\n  listen: \"127.0.0.1:" +
                       std::to_string(hubLeaf) + "\"\n  authorization { user: leaf, password: \"s3cr@:t\" }\n}\n");
  auto leafConf = [&](int client, const std::string& pass) {
    // The password sits inside a URL here, so it has to be percent-encoded: s3cr%40%3At stands for
    // the hub's s3cr@:t, %40 being @ and %3A being the colon.
    return "host: 127.0.0.1\nport: " + std::to_string(client) +
           "\nleafnodes {\n  reconnect: 1\n  remotes = [ { url: \"rivu-leaf://leaf:" + pass + "@127.0.0.1:" +
           std::to_string(hubLeaf) + "\" } ]\n}\n";
  };
  conf("leaf.conf", leafConf(leafClient, "s3cr%40%3At"));
  conf("bad.conf", leafConf(badClient, "wrong"));

  auto hub = start("hub.conf");
  ASSERT_TRUE(hub->WaitFor("Server is ready")) << hub->err();
  auto leaf = start("leaf.conf");
  ASSERT_TRUE(leaf->WaitFor("Connected leafnode to")) << leaf->err();

  auto onHub = subscriber(hubClient, "to.hub");
  auto onLeaf = subscriber(leafClient, "to.leaf");
  // A PONG only tells that the client's own server knows the subscription. A message published
  // before the other server has it would not be sent across.
  ASSERT_TRUE(hub->WaitFor("<<- [LS+ to.leaf]")) << hub->err();
  ASSERT_TRUE(leaf->WaitFor("<<- [LS+ to.hub]")) << leaf->err();
  ASSERT_TRUE(Settled(*onLeaf, "2", "mark.leaf", *hub, "<<- [LS+ mark.leaf]"));
  ASSERT_TRUE(Settled(*onHub, "2", "mark.hub", *leaf, "<<- [LS+ mark.hub]"));
  publish(leafClient, "to.hub");
  publish(hubClient, "to.leaf");
  // Exactly one, so a lost message and a doubled one both fail.
  EXPECT_EQ(onHub->count(), 1);
  EXPECT_EQ(onLeaf->count(), 1);

  // A leaf with a wrong password is refused, and keeps trying.
  auto bad = start("bad.conf");
  // Two refusals, since one would not show that the leaf tries again.
  EXPECT_TRUE(bad->WaitForCount("Leafnode Error 'Authorization Violation'", 2, 20s)) << bad->err();
  EXPECT_TRUE(hub->WaitFor("LeafNode connection closed: Authentication Failure")) << hub->err();
  bad->Signal(SIGTERM);
  EXPECT_EQ(bad->Wait(), 0) << bad->err();

  // kill -9 of the hub: the leaf drops the hub's interest and redials it
  // every interval; a hub restarted on the same ports is joined again.
  hub->Signal(SIGKILL);
  (void)hub->Wait();
  onHub.reset();
  EXPECT_TRUE(leaf->WaitForCount("Error trying to connect as leafnode to remote server", 2, 20s)) << leaf->err();
  hub = start("hub.conf");
  ASSERT_TRUE(hub->WaitFor("Server is ready")) << hub->err();
  ASSERT_TRUE(hub->WaitFor("<<- [LS+ to.leaf]")) << hub->err();
  onHub = subscriber(hubClient, "to.hub");
  // The hub is a new process, but the leaf is still the first one and has logged this line once
  // before the kill, so the second one marks the rejoin.
  ASSERT_TRUE(leaf->WaitForCount("<<- [LS+ to.hub]", 2, 20s)) << leaf->err();
  // Ids 1 and 2 are taken on this older connection, hence 3; the hub's client is new and uses 2.
  ASSERT_TRUE(Settled(*onLeaf, "3", "mark.leaf.again", *hub, "<<- [LS+ mark.leaf.again]"));
  ASSERT_TRUE(Settled(*onHub, "2", "mark.hub.again", *leaf, "<<- [LS+ mark.hub.again]"));
  publish(hubClient, "to.leaf");
  publish(leafClient, "to.hub");
  EXPECT_EQ(onLeaf->count(), 1);
  EXPECT_EQ(onHub->count(), 1);

  for (auto* p : {hub.get(), leaf.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->err();
    EXPECT_EQ(p->err().find("s3cr@:t"), std::string::npos) << "the leaf password is never logged";
  }
  // With the @ the pattern matches the password as it stands in the URL, not the plain word
  // elsewhere in the log.
  EXPECT_EQ(bad->err().find("wrong@"), std::string::npos);
}

}  // namespace
