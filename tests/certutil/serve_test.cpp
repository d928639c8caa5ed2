// Run mode with what "install" made: a client that trusts only that certificate
// reaches agent.kelvadro.com (on 127.0.0.1) with the host name checked.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "ws_test_client.h"

namespace {

using testsupport::TempDir;

TEST(CertServe, ClientTrustingTheInstalledCertificateConnects) {
  TempDir home;
  TempDir programData;
  const testsupport::EnvChanges env{{"HOME", home.path()}, {"ProgramData", programData.path()}};
  const auto install = testsupport::Run({testsupport::AgentPath(), "-install"}, env);
  ASSERT_EQ(install.exit.status, 0) << install.output;

  testsupport::AgentProcess agent({}, env);
  ASSERT_TRUE(agent.WaitForPort()) << agent.Log();

  testsupport::WsTestClient trusting;
  EXPECT_EQ(trusting.Connect({.caFile = testsupport::DataDir(programData.path()) + "/cert.pem"}), "");

  // The same server is refused by a client that trusts another certificate.
  TempDir other;
  ASSERT_TRUE(testsupport::WriteTestCert(other.path()));
  testsupport::WsTestClient stranger;
  const std::string refused = stranger.Connect({.caFile = testsupport::DataDir(other.path()) + "/cert.pem"});
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;

  agent.Signal(SIGTERM);
  const auto exit = agent.WaitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << agent.Log();
}

}  // namespace
