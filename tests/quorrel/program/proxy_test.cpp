// The program through real proxies (dante, microsocks, tinyproxy) to a real
// Dovecot, in clear and over TLS, all inside the harness's network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/end_to_end.h"
#include "support/requirement.h"

using namespace quorrel;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::vector<std::string> Mailbox = {Message({"Subject: Minutes"}), Message({"Subject: Special offer"}, "Buy.")};
const std::string Count = "2 emails found, " + SizeOf(Mailbox) + " bytes\r\n";
const std::string WouldSweep = Banner + Count + "2:Special offer WOULD DELETE\r\n1:Minutes SKIPPED\r\n";

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { QUORREL_REQUIRE(E2E.Missing(TPeer::Proxies)); }
  TOutcome Run(const std::vector<std::vector<std::string>>& Runs) {
    TScenario S;
    S.Peer = TPeer::Proxies;
    S.Messages = Mailbox;
    S.Runs = Runs;
    S.StderrExpected = true;
    return E2E.Run(S);
  }
  TEndToEnd E2E;
};

TEST_F(Proxy, SweepsThroughEveryKindInClearAndOverTls) {
  const std::vector<std::pair<std::string, std::string>> Proxies = {  // the server's name, the proxy
      {"127.0.0.1", "socks5://127.0.0.1:{DANTE}"},
      {"127.0.0.1", "socks4://127.0.0.1:{DANTE}"},
      {"localhost", "socks5h://mu:p%40ss%3Aw%25rd@127.0.0.1:{MICRO}"},  // the proxy resolves the name
      {"127.0.0.1", "http://tu:tp@127.0.0.1:{TINY}"}};
  std::vector<std::vector<std::string>> Runs;
  std::vector<std::vector<std::string>> Modes = {{"--port", "110"}, {"--tls", "--port", "995", "--ca-file", "{CA}"}};
  for (const auto& Mode : Modes)
    for (const auto& [Server, Through] : Proxies)
      Runs.push_back(With({"alice", "secret", Server, "offer", "--dry-run", "--proxy", Through}, Mode));
  Runs.push_back({"alice", "secret", "localhost", "offer", "--dry-run", "--proxy", "socks5://127.0.0.1:{DANTE}",
                  "--starttls", "--port", "110", "--ca-file", "{CA}"});
  Runs.push_back({"alice", "secret", "127.0.0.1", "offer", "--port=110", "--proxy=socks5://127.0.0.1:{DANTE}"});
  const TOutcome O = Run(Runs);
  ASSERT_EQ(O.Trouble, "");
  for (size_t I = 0; I + 1 < O.Outputs.size(); ++I) {
    EXPECT_EQ(O.Outputs[I], WouldSweep) << "run " << I << ": " << O.Errors[I];
    EXPECT_EQ(O.Statuses[I], 0) << "run " << I;
  }
  EXPECT_EQ(O.Outputs.back(), Banner + Count + "2:Special offer DELETED\r\n1:Minutes SKIPPED\r\n");
  EXPECT_EQ(O.Left, std::vector<int>{1});
}

TEST_F(Proxy, AFailureToGetThroughSaysProxyError) {
  const struct {
    const char *Port, *Through, *Says;
  } Failures[] = {
      {"110", "socks5h://mu:wrong@127.0.0.1:{MICRO}", "refused the user name and password"},
      {"110", "socks5h://127.0.0.1:{MICRO}", "may want a user name and password"},
      {"110", "http://tu:wrong@127.0.0.1:{TINY}", "answered HTTP/1.0 401 Unauthorized"},
      {"110", "socks5://127.0.0.1:1", "cannot connect to the proxy at 127.0.0.1:1: Connection refused (10061)"},
      {"1", "socks5://127.0.0.1:{DANTE}", "connection refused"}};
  std::vector<std::vector<std::string>> Runs;
  for (const auto& F : Failures)
    Runs.push_back({"alice", "secret", "127.0.0.1", "offer", "--port", F.Port, "--proxy", F.Through});
  Runs.push_back({"alice", "secret", "127.0.0.1", "offer", "--proxy", "ftp://127.0.0.1:{DANTE}"});
  const TOutcome O = Run(Runs);
  ASSERT_EQ(O.Trouble, "");
  for (size_t I = 0; I < std::size(Failures); ++I) {
    EXPECT_THAT(O.Outputs[I], AllOf(StartsWith(Banner + "Proxy Error: "), HasSubstr(Failures[I].Says)));
    EXPECT_EQ(O.Statuses[I], 0) << Failures[I].Through;
  }
  EXPECT_EQ(O.Outputs.back(), "");
  EXPECT_EQ(O.Statuses.back(), 2);
  EXPECT_THAT(O.Errors.back(), HasSubstr("unknown proxy scheme 'ftp'"));
  EXPECT_EQ(O.Left, (std::vector<int>{1, 2}));
}

}  // namespace
