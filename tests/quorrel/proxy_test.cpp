// The program through real proxies (dante, microsocks, tinyproxy) to a real
// Dovecot, in clear and over TLS, all inside the harness's network namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/end_to_end.h"
#include "support/requirement.h"

using namespace quorrel;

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
  auto Through = [&](const std::string& Server, const std::string& Proxy, std::vector<std::string> More) {
    return With({"alice", "secret", Server, "offer", "--dry-run", "--proxy", Proxy}, More);
  };
  const std::vector<std::string> Clear = {"--port", "110"};
  const std::vector<std::string> Tls = {"--tls", "--port", "995", "--ca-file", "{CA}"};
  const std::string Micro = "socks5h://mu:p%40ss%3Aw%25rd@127.0.0.1:{MICRO}";
  const TOutcome O = Run({Through("127.0.0.1", "socks5://127.0.0.1:{DANTE}", Clear),
                          Through("127.0.0.1", "socks4://127.0.0.1:{DANTE}", Clear),
                          Through("localhost", Micro, Clear),  // the proxy resolves the name
                          Through("127.0.0.1", "http://tu:tp@127.0.0.1:{TINY}", Clear),
                          Through("127.0.0.1", "socks5://127.0.0.1:{DANTE}", Tls),
                          Through("127.0.0.1", "socks4://127.0.0.1:{DANTE}", Tls),
                          Through("localhost", Micro, Tls),
                          Through("127.0.0.1", "http://tu:tp@127.0.0.1:{TINY}", Tls),
                          Through("localhost", "socks5://127.0.0.1:{DANTE}",
                                  {"--starttls", "--port", "110", "--ca-file", "{CA}"}),
                          {"alice", "secret", "127.0.0.1", "offer", "--port=110",
                           "--proxy=socks5://127.0.0.1:{DANTE}"}});
  ASSERT_EQ(O.Trouble, "");
  for (size_t I = 0; I + 1 < O.Outputs.size(); ++I) {
    EXPECT_EQ(O.Outputs[I], WouldSweep) << "run " << I << ": " << O.Errors[I];
    EXPECT_EQ(O.Statuses[I], 0) << "run " << I;
  }
  EXPECT_EQ(O.Outputs.back(), Banner + Count + "2:Special offer DELETED\r\n1:Minutes SKIPPED\r\n");
  EXPECT_EQ(O.Left, std::vector<int>{1});
}

TEST_F(Proxy, AFailureToGetThroughSaysProxyError) {
  auto Through = [](const std::string& Proxy) {
    return std::vector<std::string>{"alice", "secret", "127.0.0.1", "offer", "--port", "110", "--proxy", Proxy};
  };
  const TOutcome O = Run({Through("socks5h://mu:wrong@127.0.0.1:{MICRO}"),
                          Through("socks5h://127.0.0.1:{MICRO}"),
                          Through("http://tu:wrong@127.0.0.1:{TINY}"),
                          Through("socks5://127.0.0.1:1"),
                          {"alice", "secret", "127.0.0.1", "offer", "--port", "1", "--proxy",
                           "socks5://127.0.0.1:{DANTE}"},
                          {"alice", "secret", "127.0.0.1", "offer", "--proxy", "ftp://127.0.0.1:{DANTE}"}});
  ASSERT_EQ(O.Trouble, "");
  auto Says = [&](size_t I, const std::string& Text) {
    EXPECT_EQ(O.Outputs[I].rfind(Banner + "Proxy Error: ", 0), 0u) << O.Outputs[I];
    EXPECT_NE(O.Outputs[I].find(Text), std::string::npos) << O.Outputs[I];
    EXPECT_EQ(O.Statuses[I], 0);
  };
  Says(0, "refused the user name and password");
  Says(1, "may want a user name and password");
  Says(2, "answered HTTP/1.0 401 Unauthorized");
  Says(3, "cannot connect to the proxy at 127.0.0.1:1: Connection refused (10061)");
  Says(4, "connection refused");
  EXPECT_EQ(O.Outputs[5], "");
  EXPECT_EQ(O.Statuses[5], 2);
  EXPECT_NE(O.Errors[5].find("unknown proxy scheme 'ftp'"), std::string::npos) << O.Errors[5];
  EXPECT_EQ(O.Left, (std::vector<int>{1, 2}));
}

}  // namespace
