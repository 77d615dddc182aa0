// The program through real proxies (dante, microsocks, tinyproxy) to a real
// Dovecot, in clear and over TLS. Everything runs in a child process with a
// network namespace of its own, so that nothing of it is seen from outside.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/process.h"
#include "support/proxies.h"

using namespace quorrel;

namespace {

const std::string Banner = "Quorrel version 1.0 https://quorrel.example.org\r\n";

std::string Quote(const std::string& Text) {
  std::string Quoted = "'";
  for (char C : Text) Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Quoted + "'";
}

std::string Crlf(const std::vector<std::string>& Lines) {
  std::string Text;
  for (const auto& L : Lines) Text += L + "\r\n";
  return Text;
}

const std::string Minutes = Crlf({"Subject: Minutes", "", "Hello."});
const std::string Offer = Crlf({"Subject: Special offer", "", "Buy."});

struct TRun {
  std::string Out, Err;
  int Status = -1;
};

// The peers, started inside the namespace; Args of each run may name their ports
// as {DOVECOT}, {DOVECOT_TLS}, {DANTE}, {MICRO}, {TINY} and the CA as {CA}.
class TProxyWorld {
 public:
  std::string Dir;
  std::vector<std::vector<std::string>> Runs;
  std::vector<TRun> Results;
  size_t Left = 0;
  std::string Trouble;

  void Run() {
    Dir = MakeTempDir("quorrel-proxy");
    pid_t Child = fork();
    if (Child == 0) _exit(InChild());
    int Status = 0;
    waitpid(Child, &Status, 0);
    Trouble = ReadFile(Dir + "/trouble");
    for (size_t I = 0; I < Runs.size(); ++I) {
      TRun R;
      R.Out = ReadFile(Dir + "/out" + std::to_string(I));
      R.Err = ReadFile(Dir + "/err" + std::to_string(I));
      const std::string S = ReadFile(Dir + "/status" + std::to_string(I));
      R.Status = S.empty() ? -1 : std::atoi(S.c_str());
      Results.push_back(R);
    }
    Left = std::atoi(ReadFile(Dir + "/left").c_str());
    RemoveTree(Dir);
  }

 private:
  int InChild() {
    auto Fail = [this](const std::string& Why) {
      WriteFile(Dir + "/trouble", Why);
      return 0;
    };
    if (unshare(CLONE_NEWNET) != 0) return Fail("no network namespace (needs root)");
    if (std::system("ip link set lo up") != 0) return Fail("cannot bring loopback up");
    TDovecot Dovecot;
    if (!Dovecot.AddUser("alice", "secret") ||
        !Dovecot.Deliver("alice", Minutes) || !Dovecot.Deliver("alice", Offer) || !Dovecot.Start())
      return Fail("Dovecot did not start: " + Dovecot.Log());
    TProxyProcess Dante, Micro, Tiny;
    if (!Dante.StartDante()) return Fail("danted did not start: " + Dante.Log());
    if (!Micro.StartMicrosocks("mu", "p@ss:w%rd")) return Fail("microsocks did not start: " + Micro.Log());
    if (!Tiny.StartTinyproxy({Dovecot.Port, Dovecot.TlsPort}, "tu", "tp")) return Fail("tinyproxy did not start");
    const std::vector<std::pair<std::string, std::string>> Names = {
        {"{DOVECOT}", std::to_string(Dovecot.Port)}, {"{DOVECOT_TLS}", std::to_string(Dovecot.TlsPort)},
        {"{DANTE}", Dante.PortText()},               {"{MICRO}", Micro.PortText()},
        {"{TINY}", Tiny.PortText()},                 {"{CA}", Dovecot.Dir + "/ca.pem"}};
    const char* Binary = std::getenv("QUORREL_BINARY");
    for (size_t I = 0; I < Runs.size(); ++I) {
      std::string Command = std::string("timeout -k 5 120 ") + Binary;
      for (std::string Arg : Runs[I]) {
        for (const auto& [Name, Value] : Names)
          for (size_t At; (At = Arg.find(Name)) != std::string::npos;) Arg.replace(At, Name.size(), Value);
        Command += " " + Quote(Arg);
      }
      const std::string N = std::to_string(I);
      RunCommand(Command + " >" + Quote(Dir + "/out" + N) + " 2>" + Quote(Dir + "/err" + N) +
                 " </dev/null; echo $? >" + Quote(Dir + "/status" + N));
    }
    WriteFile(Dir + "/left", std::to_string(Dovecot.List("alice").size()));
    return 0;
  }
};

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("QUORREL_BINARY"), nullptr) << "QUORREL_BINARY is not set";
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_TRUE(TDovecot::Available()) << "needs Dovecot (Debian packages dovecot-core, dovecot-pop3d)";
    ASSERT_TRUE(HaveProgram("danted")) << "needs danted (Debian package dante-server)";
    ASSERT_TRUE(HaveProgram("microsocks")) << "needs microsocks (Debian package microsocks)";
    ASSERT_TRUE(HaveProgram("tinyproxy")) << "needs tinyproxy (Debian package tinyproxy)";
  }
};

const std::string Count = "2 emails found, " + std::to_string(Minutes.size() + Offer.size()) + " bytes\r\n";
const std::string WouldSweep = Banner + Count + "2:Special offer WOULD DELETE\r\n1:Minutes SKIPPED\r\n";

TEST_F(Proxy, SweepsThroughEveryKindInClearAndOverTls) {
  TProxyWorld W;
  auto Through = [&](const std::string& Server, const std::string& Proxy, std::vector<std::string> More) {
    std::vector<std::string> Args = {"alice", "secret", Server, "offer", "--dry-run", "--proxy", Proxy};
    Args.insert(Args.end(), More.begin(), More.end());
    return Args;
  };
  const std::vector<std::string> Clear = {"--port", "{DOVECOT}"};
  const std::vector<std::string> Tls = {"--tls", "--port", "{DOVECOT_TLS}", "--ca-file", "{CA}"};
  const std::string Micro = "socks5h://mu:p%40ss%3Aw%25rd@127.0.0.1:{MICRO}";
  W.Runs = {Through("127.0.0.1", "socks5://127.0.0.1:{DANTE}", Clear),
            Through("127.0.0.1", "socks4://127.0.0.1:{DANTE}", Clear),
            Through("localhost", Micro, Clear),  // the proxy resolves the name
            Through("127.0.0.1", "http://tu:tp@127.0.0.1:{TINY}", Clear),
            Through("127.0.0.1", "socks5://127.0.0.1:{DANTE}", Tls),
            Through("127.0.0.1", "socks4://127.0.0.1:{DANTE}", Tls),
            Through("localhost", Micro, Tls),
            Through("127.0.0.1", "http://tu:tp@127.0.0.1:{TINY}", Tls),
            Through("localhost", "socks5://127.0.0.1:{DANTE}", {"--starttls", "--port", "{DOVECOT}", "--ca-file", "{CA}"}),
            {"alice", "secret", "127.0.0.1", "offer", "--port={DOVECOT}", "--proxy=socks5://127.0.0.1:{DANTE}"}};
  W.Run();
  ASSERT_EQ(W.Trouble, "");
  ASSERT_EQ(W.Results.size(), W.Runs.size());
  for (size_t I = 0; I + 1 < W.Runs.size(); ++I) {
    EXPECT_EQ(W.Results[I].Out, WouldSweep) << "run " << I << ": " << W.Results[I].Err;
    EXPECT_EQ(W.Results[I].Status, 0) << "run " << I;
  }
  EXPECT_EQ(W.Results.back().Out, Banner + Count + "2:Special offer DELETED\r\n1:Minutes SKIPPED\r\n");
  EXPECT_EQ(W.Left, 1u);
}

TEST_F(Proxy, AFailureToGetThroughSaysProxyError) {
  TProxyWorld W;
  auto Through = [](const std::string& Proxy) {
    return std::vector<std::string>{"alice", "secret", "127.0.0.1", "offer", "--port", "{DOVECOT}", "--proxy", Proxy};
  };
  W.Runs = {Through("socks5h://mu:wrong@127.0.0.1:{MICRO}"),
            Through("socks5h://127.0.0.1:{MICRO}"),
            Through("http://tu:wrong@127.0.0.1:{TINY}"),
            Through("socks5://127.0.0.1:1"),
            {"alice", "secret", "127.0.0.1", "offer", "--port", "1", "--proxy", "socks5://127.0.0.1:{DANTE}"},
            {"alice", "secret", "127.0.0.1", "offer", "--proxy", "ftp://127.0.0.1:{DANTE}"}};
  W.Run();
  ASSERT_EQ(W.Trouble, "");
  ASSERT_EQ(W.Results.size(), W.Runs.size());
  auto Says = [&](size_t I, const std::string& Text) {
    EXPECT_EQ(W.Results[I].Out.rfind(Banner + "Proxy Error: ", 0), 0u) << W.Results[I].Out;
    EXPECT_NE(W.Results[I].Out.find(Text), std::string::npos) << W.Results[I].Out;
    EXPECT_EQ(W.Results[I].Status, 0);
  };
  Says(0, "refused the user name and password");
  Says(1, "may want a user name and password");
  Says(2, "answered HTTP/1.0 401 Unauthorized");
  Says(3, "cannot connect to the proxy at 127.0.0.1:1: Connection refused (10061)");
  Says(4, "connection refused");
  EXPECT_EQ(W.Results[5].Out, "");
  EXPECT_EQ(W.Results[5].Status, 2);
  EXPECT_NE(W.Results[5].Err.find("unknown proxy scheme 'ftp'"), std::string::npos) << W.Results[5].Err;
  EXPECT_EQ(W.Left, 2u);
}

}  // namespace
