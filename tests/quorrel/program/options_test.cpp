#include "quorrel/program/options.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorrel;

namespace {

using Words = std::vector<std::string>;

TSettings Parsed(const Words& Args) {
  TSettings S;
  const TStatus Status = ParseOptions(Args, S);
  EXPECT_TRUE(Status) << Status.Message();
  return S;
}

std::string Refusal(const Words& Args) {
  TSettings S;
  const TStatus Status = ParseOptions(Args, S);
  EXPECT_EQ(Status.Kind(), TFailureKind::Usage);
  return Status.Message();
}

// Where each parameter goes, with options anywhere and "--" ending them.
TEST(Options, ParametersByPosition) {
  struct TCase {
    Words Args;
    Words Mailbox;  // user name, password, server; empty when fewer were given
    Words Filters;
    bool ListOnly;
    bool DryRun = false;
  };
  const Words Ups = {"u", "p", "s"};
  const TCase Cases[] = {
      {{"--dry-run", "u", "p", "s", "offer"}, Ups, {"offer"}, false, true},
      {{"u", "p", "--dry-run", "s", "offer"}, Ups, {"offer"}, false, true},
      {{"u", "p", "s", "offer", "--dry-run"}, Ups, {"offer"}, false, true},
      {{"u", "p", "s"}, Ups, {}, true},
      // From the fourth place on, words with a single dash are counted but ignored.
      {{"u", "p", "s", "-v", "-x", "-", "-dry-run", "offer", ""}, Ups, {"offer", ""}, false},
      {{"-v", "-", "-x"}, {"-v", "-", "-x"}, {}, true},
      {{"u", "p"}, {}, {}, false},
      // "--" ends the options; behind the server it counts as an ignored parameter.
      {{"u", "--", "--dry-run", "s", "--help"}, {"u", "--dry-run", "s"}, {}, false},
      {{"--", "--", "x"}, {}, {}, false},
      {{"u", "p", "s", "--"}, Ups, {}, false},
      {{"u", "p", "s", "--", "--dry-run", "w"}, Ups, {"w"}, false},
      // A value option takes its value with it, never a parameter.
      {{"--port", "995", "u", "p", "s", "w"}, Ups, {"w"}, false},
      {{"u", "p", "s", "--port=995", "w"}, Ups, {"w"}, false},
      {{"u", "p", "s", "--keep", "w", "--field", "From"}, Ups, {}, true},
      // A size limit alone judges the mailbox.
      {{"u", "p", "s", "--larger-than", "5M"}, Ups, {}, false},
  };
  for (const TCase& C : Cases) {
    const TSettings S = Parsed(C.Args);
    const std::string Shown = ::testing::PrintToString(C.Args);
    EXPECT_EQ((S.HasMailbox ? Words{S.Mailbox.User, S.Mailbox.Password, S.Mailbox.Server} : Words{}), C.Mailbox) << Shown;
    EXPECT_EQ(S.Rules.FilterWords, C.Filters) << Shown;
    EXPECT_EQ(S.Mode.ListOnly, C.ListOnly) << Shown;
    EXPECT_EQ(S.Mode.DryRun, C.DryRun) << Shown;
    EXPECT_FALSE(S.Mode.Help || S.Mode.Version) << Shown;
  }
}

// A word with two dashes that is no option would log in under its name, or
// add its value to the words that delete: it is refused, wherever it stands.
TEST(Options, UnknownOptionsAreRefused) {
  for (const Words& Args : {Words{"--bogus", "u", "p", "host"}, Words{"u", "p", "s", "--authorise", "user"},
                            Words{"u", "p", "s", "--kept=casino"}, Words{"u", "p", "s", "--casino"},
                            Words{"--dry", "u", "p", "s"}, Words{"u", "--DRY-RUN", "p", "s"},
                            Words{"u", "p", "s", "w", "--dry-runs"}, Words{"---", "u", "p", "s"}}) {
    const std::string Name = *std::find_if(Args.begin(), Args.end(), [](const std::string& A) { return A[0] == '-'; });
    EXPECT_EQ(Refusal(Args), "unknown option " + Name.substr(0, Name.find('='))) << ::testing::PrintToString(Args);
  }
}

TEST(Options, SwitchesTakeNoValue) {
  EXPECT_EQ(Refusal({"u", "p", "s", "--dry-run=yes"}), "--dry-run takes no value");
  EXPECT_NE(Refusal({"--help="}), "");
  EXPECT_TRUE(Parsed({"--help"}).Mode.Help);
  EXPECT_TRUE(Parsed({"--version"}).Mode.Version);
}

TEST(Options, PortsAndTheirBounds) {
  EXPECT_EQ(Parsed({"--port", "995"}).Mailbox.Port, "995");
  EXPECT_EQ(Parsed({"--port=1"}).Mailbox.Port, "1");
  EXPECT_EQ(Parsed({"--port", "0995"}).Mailbox.Port, "995");
  EXPECT_EQ(Parsed({"--port", "65535"}).Mailbox.Port, "65535");
  EXPECT_EQ(Parsed({"u"}).Mailbox.Port, "");
  for (const char* Bad : {"0", "65536", "99999", "-1", "+5", "1e3", "", " 80", "80 ", "pop3", "0x50", "123456"})
    EXPECT_EQ(Refusal({"--port", Bad}), std::string("--port: '") + Bad + "' is not a port number (1-65535)");
  EXPECT_EQ(Refusal({"u", "p", "s", "--port"}), "--port needs a value (N)");
}

TEST(Options, TlsSettingsGoTogether) {
  TSettings S = Parsed({"--starttls", "--ca-file", "/etc/hostname", "--insecure"});
  EXPECT_TRUE(S.Mailbox.StartTls);
  EXPECT_FALSE(S.Mailbox.Tls);
  EXPECT_EQ(S.Mailbox.CaFile, "/etc/hostname");
  EXPECT_TRUE(S.Mailbox.Insecure);
  EXPECT_TRUE(Parsed({"--tls"}).Mailbox.Tls);
  EXPECT_EQ(Refusal({"--tls", "--starttls"}), "--tls and --starttls exclude each other");
  EXPECT_EQ(Refusal({"--ca-file=/etc/hostname"}), "--ca-file needs --tls or --starttls");
  EXPECT_EQ(Refusal({"--insecure"}), "--insecure needs --tls or --starttls");
  EXPECT_EQ(Refusal({"--tls", "--ca-file", "/nonexistent"}), "--ca-file: cannot read the file '/nonexistent'");
  EXPECT_EQ(Refusal({"--tls", "--ca-file", "/etc"}), "--ca-file: cannot read the file '/etc'");
  EXPECT_EQ(Refusal({"--tls", "--ca-file="}), "--ca-file: cannot read the file ''");
  const std::string Pin = std::string(62, 'a') + "F0";
  EXPECT_EQ(Parsed({"--tls", "--tls-fingerprint", Pin, "--tls-fingerprint=0" + std::string(63, '1')})
                .Mailbox.TlsFingerprints.size(), 2u);
  EXPECT_EQ(Refusal({"--tls", "--tls-fingerprint", Pin.substr(1)}),
            "--tls-fingerprint: '" + Pin.substr(1) + "' is not a SHA-256 fingerprint (64 hex digits, colons allowed)");
  EXPECT_EQ(Refusal({"--tls-fingerprint", Pin}), "--tls-fingerprint needs --tls or --starttls");
  EXPECT_EQ(Refusal({"--tls", "--insecure", "--tls-fingerprint", Pin}), "--tls-fingerprint and --insecure exclude each other");
}

TEST(Options, LoginMethodAndSecretCommand) {
  EXPECT_EQ(Parsed({"u", "p", "s"}).Mailbox.Auth, "auto");
  for (const char* Method : {"auto", "user", "apop", "plain", "scram-sha-256", "xoauth2", "oauthbearer"})
    EXPECT_EQ(Parsed({"--auth", Method}).Mailbox.Auth, Method);
  EXPECT_EQ(Refusal({"--auth", "LOGIN"}),
            "--auth: 'LOGIN' is none of auto, user, apop, plain, scram-sha-256, xoauth2, oauthbearer");
  const TSettings S = Parsed({"--password-command", "pass show mail", "u", "-", "s", "w"});
  EXPECT_EQ(S.Mailbox.PasswordCommand, "pass show mail");
  EXPECT_EQ(S.Rules.FilterWords, Words{"w"});
  EXPECT_EQ(Refusal({"--password-command", "cmd", "u", "secret", "s"}),
            "with --password-command the password parameter must be -");
  EXPECT_EQ(Refusal({"--password-command="}), "--password-command: an empty command");
  EXPECT_EQ(Parsed({"--only-new", "--state-file", "/tmp/s", "u", "p", "s"}).Mailbox.StateFile, "/tmp/s");
  EXPECT_EQ(Refusal({"--state-file", "/tmp/s", "u", "p", "s"}), "--state-file needs --only-new");
}

TEST(Options, TheRecycleBin) {
  const TSettings S = Parsed({"--recycle", "/tmp/bin", "--recycle-days=0", "u", "p", "s", "w"});
  EXPECT_EQ(S.Bin.Folder, "/tmp/bin");
  EXPECT_EQ(S.Bin.Days, 0);
  EXPECT_EQ(Parsed({"--recycle", "b", "u", "p", "s"}).Bin.Days, 30);
  EXPECT_EQ(Parsed({"--list-recycled", "b"}).Bin.Listed, "b");
  EXPECT_EQ(Refusal({"--recycle="}), "--recycle: an empty folder name");
  for (const char* Bad : {"-1", "x", "1234567", ""})
    EXPECT_EQ(Refusal({"--recycle", "b", "--recycle-days", Bad}),
              std::string("--recycle-days: '") + Bad + "' is not a number of days (0-999999)");
  EXPECT_EQ(Refusal({"--recycle-days", "3", "u", "p", "s"}), "--recycle-days needs --recycle");
  EXPECT_EQ(Refusal({"--list-recycled", "b", "u", "p", "s"}), "--list-recycled takes no mailbox and no --recycle");
}

TEST(Options, AccountsFromTheFile) {
  const TSettings S = Parsed({"--all", "--jobs=8", "--config", "f.toml", "--dry-run", "--keep", "x"});
  EXPECT_TRUE(S.Accounts.All);
  EXPECT_EQ(S.Accounts.Jobs, 8);
  EXPECT_EQ(S.Accounts.Config, "f.toml");
  EXPECT_EQ(Parsed({"--account", "a", "--account=b"}).Accounts.Names, (Words{"a", "b"}));
  EXPECT_EQ(OptionsForEachAccount({"--all", "--jobs=8", "--config", "f.toml", "--dry-run", "--account", "a", "--keep",
                                   "x", "--list-accounts"}),
            (Words{"--dry-run", "--keep", "x"}));
  EXPECT_EQ(Refusal({"--all", "u"}),
            "parameters do not go with --account, --all or --list-accounts: the accounts file names the mailboxes");
  EXPECT_EQ(Refusal({"--all", "--account", "a"}), "--all and --account exclude each other");
  EXPECT_EQ(Refusal({"--jobs", "2", "u", "p", "s"}), "--jobs needs --all or --account");
  EXPECT_EQ(Refusal({"--config", "f", "u", "p", "s"}), "--config needs --all, --account or --list-accounts");
  for (const char* Bad : {"0", "65", "x"})
    EXPECT_EQ(Refusal({"--all", "--jobs", Bad}), std::string("--jobs: '") + Bad + "' is not a number of jobs (1-64)");
}

TEST(Options, Classifiers) {
  const TSettings S = Parsed({"--classifier=rspamd", "--spam-score", "8.5", "--classify-timeout", "500ms",
                              "--classify-lines", "20", "u", "p", "s"});
  EXPECT_EQ(S.Classifier.Kind, TClassifierKind::Rspamd);
  EXPECT_EQ(S.Classifier.SpamScore, 8.5);
  EXPECT_EQ(S.Classifier.TimeoutMs, 500);
  EXPECT_EQ(S.Classifier.Lines, 20);
  EXPECT_FALSE(S.Mode.ListOnly);  // three parameters sweep with a classifier
  const TSettings T = Parsed({"--classifier", "bogofilter", "--learn-spam", "a", "b", "c"});
  EXPECT_EQ(T.Classifier.LearnSpam, (Words{"a", "b", "c"}));
  EXPECT_FALSE(T.HasMailbox);
  EXPECT_EQ(Refusal({"--classifier", "spamc"}), "--classifier: 'spamc' is none of bogofilter, spamassassin, rspamd");
  EXPECT_EQ(Refusal({"--classifier", "rspamd", "--classify-command", "x"}),
            "--classify-command: it and --classifier exclude each other");
  EXPECT_EQ(Refusal({"--spam-score", "5", "u", "p", "s"}).rfind("--classifier-db, ", 0), 0u);
  EXPECT_EQ(Refusal({"--classifier", "rspamd", "--learn-spam", "a", "--learn-ham", "b", "c"}),
            "with both --learn-spam and --learn-ham, name each message with its option");
  EXPECT_EQ(Refusal({"--classify-command", "x", "--learn-ham", "a"}), "a --classify-command cannot be taught");
  for (const char* Bad : {"0", "3601", "x", "ms"})
    EXPECT_EQ(Refusal({"--classify-timeout", Bad}).rfind("--classify-timeout: '", 0), 0u) << Bad;
}

TEST(Options, RulesBesideTheFilterWords) {
  const TSettings S = Parsed({"--keep", "boss@", "--field", "Subject", "--keep=list", "--field=FROM", "--field",
                              "subject", "--regex", "u", "p", "s", "w"});
  EXPECT_EQ(S.Rules.KeepWords, (Words{"boss@", "list"}));
  EXPECT_EQ(S.Rules.Fields, (Words{"subject", "from"}));
  EXPECT_TRUE(S.Rules.Regex);
  EXPECT_FALSE(S.Rules.LargerThan);
  const struct {
    const char* Text;
    uint64_t Bytes;
  } Sizes[] = {{"0", 0}, {"12", 12}, {"500k", 512000}, {"500K", 512000}, {"5M", 5242880}, {"1g", 1073741824},
               {"18446744073709551615", UINT64_MAX}, {"17179869183G", 17179869183ull << 30}};
  for (const auto& Size : Sizes) EXPECT_EQ(Parsed({"--larger-than", Size.Text}).Rules.LargerThan, Size.Bytes) << Size.Text;
  for (const char* Bad : {"", "k", "5 M", "5MB", "-1", "+5", "1.5M", "0x10", "18446744073709551616", "17179869184G"})
    EXPECT_EQ(Refusal({"--larger-than", Bad}),
              std::string("--larger-than: '") + Bad + "' is not a size (bytes, or a number with k, M or G)");
  EXPECT_EQ(Refusal({"--keep="}), "--keep: an empty word");
  for (const char* Bad : {"", "Sub ject", "Subject:", "Sü"})
    EXPECT_EQ(Refusal({"--field", Bad}), std::string("--field: '") + Bad + "' is not a header field name");
}

TEST(ProxyUrl, SchemesCredentialsHostsAndPorts) {
  TProxy P;
  ASSERT_EQ(ParseProxyUrl("socks5h://us%65r:p%40ss%3Aw%25rd@proxy.example:1081", P).Message(), "");
  EXPECT_EQ(P.Scheme, TProxyScheme::Socks5h);
  EXPECT_EQ(P.User, "user");
  EXPECT_EQ(P.Password, "p@ss:w%rd");
  EXPECT_EQ(P.Host, "proxy.example");
  EXPECT_EQ(P.Port, "1081");
  ASSERT_EQ(ParseProxyUrl("HTTP://10.0.0.1/", P).Message(), "");
  EXPECT_EQ(P.Scheme, TProxyScheme::Http);
  EXPECT_EQ(P.Port, "1080");  // for every scheme
  EXPECT_EQ(P.User, "");
  ASSERT_EQ(ParseProxyUrl("socks4a://[::1]:9050", P).Message(), "");
  EXPECT_EQ(P.Scheme, TProxyScheme::Socks4a);
  EXPECT_EQ(P.Host, "::1");
  EXPECT_EQ(P.Port, "9050");
  ASSERT_EQ(ParseProxyUrl("socks4://me@h", P).Message(), "");
  EXPECT_EQ(P.User, "me");
  // A user name alone, and an "@" that only the last one ends the credentials.
  ASSERT_EQ(ParseProxyUrl("socks5://a@b@h:1", P).Message(), "");
  EXPECT_EQ(P.User, "a@b");
  EXPECT_EQ(P.Host, "h");
}

TEST(ProxyUrl, RefusesWhatCannotBeUsed) {
  TProxy Kept;
  Kept.Host = "kept";
  for (const char* Bad : {"ftp://h", "socks6://h", "h:1080", "socks5:/h", "socks5://", "socks5://:1080",
                          "socks5://h:0", "socks5://h:65536", "socks5://h:", "socks5://h:x", "socks5://h/path",
                          "socks5://u:%zz@h", "socks5://%4@h", "socks5://[::1", "socks5://[::1]x",
                          "socks4://u:p@h"}) {
    TProxy P = Kept;
    EXPECT_NE(ParseProxyUrl(Bad, P).Message(), "") << Bad;
    EXPECT_EQ(P.Host, "kept") << Bad;
  }
  TProxy P;
  EXPECT_EQ(ParseProxyUrl("ftp://h", P).Message(), "unknown proxy scheme 'ftp' (socks5, socks5h, socks4, socks4a, http)");
  EXPECT_EQ(Refusal({"--proxy", "socks5://h:0"}), "--proxy: '0' is not a port number (1-65535)");
  EXPECT_EQ(Parsed({"--proxy=socks5://h"}).Mailbox.Proxy.Host, "h");
}

TEST(Options, HelpNamesEveryOption) {
  const std::string Help = HelpText("quorrel");
  EXPECT_EQ(Help.rfind("Usage: quorrel [options] UserName Password Server [Filter1] [...]\r\n", 0), 0u) << Help;
  for (const char* Name : {"--dry-run", "--decode", "--no-pipelining", "--port", "--tls", "--starttls", "--ca-file",
                           "--insecure", "--proxy", "--auth", "--password-command", "--only-new", "--state-file", "--quiet",
                           "--sysexits", "--keep", "--field", "--regex", "--larger-than", "--why", "--help", "--version",
                           "--recycle", "--recycle-days", "--list-recycled", "--all", "--account", "--config", "--jobs",
                           "--list-accounts", "--serverinfo", "--tls-fingerprint", "--classifier", "--classify-command",
                           "--classifier-db", "--classifier-address", "--classifier-controller", "--spam-score",
                           "--classify-lines", "--classify-jobs", "--classify-timeout", "--learn-spam", "--learn-ham"})
    EXPECT_NE(Help.find(std::string("\r\n  ") + Name + " "), std::string::npos) << Name;
  EXPECT_EQ(Help.substr(Help.size() - 2), "\r\n");
}

}  // namespace
