// The manager starts gRPC then REST; a gRPC failure leaves REST unstarted;
// Close runs gRPC first and logs the end.
#include "connectors/connectors.h"

#include <gtest/gtest.h>

#include "connectors/testing.h"

namespace torvan::connectors {
namespace {

namespace t = connectors::testing;

TEST(Connectors, StartBothThenCloseAndAFailingGrpcStopsTheStart) {
  t::LogCapture logs;
  auto broker = std::make_shared<t::FakeBroker>(true);
  auto cfg = std::make_shared<config::Config>();
  cfg->Connectors.Grpc.Port = "0";
  cfg->Connectors.Rest.Port = "0";
  Services s{nullptr, broker, nullptr, logs.Factory()};
  auto c = StartConnectors(s, cfg);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Grpc && (*c)->Rest);
  EXPECT_TRUE((*c)->Grpc->AcceptTraffic());
  EXPECT_TRUE((*c)->Rest->AcceptTraffic());
  EXPECT_EQ(broker->Registered(), 2);

  // A port already in use by the first gRPC server ends the second start.
  auto taken = std::make_shared<config::Config>(*cfg);
  taken->Connectors.Grpc.Port = std::to_string((*c)->Grpc->BoundPort());
  auto failed = StartConnectors(s, taken);
  EXPECT_FALSE(failed);
  EXPECT_EQ(logs.Grep("error loading grpc server").size(), 1u);
  EXPECT_EQ(logs.Grep("started insecure rest server").size(), 1u);  // only the first REST server

  (*c)->Close();
  EXPECT_EQ(broker->Registered(), 0);
  auto lines = logs.Grep("shutdown completed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("grpc server shutdown completed"), std::string::npos);
  EXPECT_NE(lines[1].find("connectors shutdown completed"), std::string::npos);

  // Disabled servers are not started.
  auto none = std::make_shared<config::Config>(*cfg);
  none->Connectors.Grpc.Enable = false;
  none->Connectors.Rest.Enable = false;
  auto empty = StartConnectors(s, none);
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->Grpc || (*empty)->Rest);
}

}  // namespace
}  // namespace torvan::connectors
