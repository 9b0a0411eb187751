// The program's command line and log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "server_process.hpp"
#include "support/ports.hpp"
#include "vemocommon/full_match.hpp"

using tftptest::run;
using tftptest::server_program;
using tftptest::ServerProcess;

TEST(Cli, VersionPrintsOnlyTheVersion) {
  support::TempDir dir("tftp_cli");
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{}, {"-v", "-l", (dir / "log.txt").string()}}) {
    std::vector<std::string> args = {server_program(), "--version"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out, "tftpsrv version: 1.3.0\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "log.txt"));
}

TEST(Cli, UsageErrorsExitWithTwo) {
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--port", "x"}, {"-p", "9.5"}, {"--ack-timeout", "soon"}, {"--bogus"}, {"extra"}}) {
    std::vector<std::string> args = {server_program()};
    args.insert(args.end(), bad.begin(), bad.end());
    auto r = run(args);
    EXPECT_EQ(r.returncode, 2) << bad[0];
    EXPECT_TRUE(r.err.starts_with("usage: tftpsrv [-h]")) << r.err;
    EXPECT_NE(r.err.find("tftpsrv: error: "), std::string::npos) << r.err;
  }
  auto r = run({server_program(), "-h"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_NE(r.out.find("Append output to log file."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Timeout for each ACK of the lock-step. Default: 0.5."), std::string::npos);
}

// The help is the one usage (the same as a usage error shows) followed by the options with their
// texts, each option with the value name the usage gives it.
TEST(Cli, HelpIsOneUsageWithTheHelpTexts) {
  const std::string usage = run({server_program(), "--bogus"}).err;
  ASSERT_TRUE(usage.starts_with("usage: tftpsrv [-h]")) << usage;
  const std::string usage_block = usage.substr(0, usage.find("tftpsrv: error: "));
  for (const char* flag : {"-h", "--help"}) {
    auto r = run({server_program(), flag});
    EXPECT_EQ(r.returncode, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_TRUE(r.out.starts_with(usage_block + "\n")) << r.out;
    std::string lower = r.out;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t usages = 0;
    for (auto at = lower.find("usage"); at != std::string::npos; at = lower.find("usage", at + 1))
      ++usages;
    EXPECT_EQ(usages, 1u) << r.out;
    for (const char* line :
         {"--host HOST ", "-p,--port PORT ", "--ack-timeout ACK_TIMEOUT ",
          "--conn-timeout CONN_TIMEOUT ", "--max-transfers N ", "--max-transfers-per-address N ",
          "--loops N ", "-l,--file-log FILE_LOG ", "-v,--verbose ", "--version"})
      EXPECT_NE(r.out.find(std::string("  ") + line), std::string::npos) << line << "\n" << r.out;
    for (const char* text :
         {"IP of the interface the server will listen on. Default: 0.0.0.0\n",
          "Port the server will listen on. Default: 9069. TFTP standard-compliant port: 69 - "
          "requires superuser privileges.\n",
          "Timeout for each ACK of the lock-step. Default: 0.5.\n",
          "Timeout before the server gives up on a transfer and closes the connection. Default: "
          "3.\n",
          "Append output to log file.\n", "Enable debug-level logging.\n"})
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
    // Every option says what it does, the version flag too.
    EXPECT_TRUE(vemotest::contains_match(r.out, R"(\n  --version +Show the version and exit\.\n)"))
        << r.out;
  }
}

TEST(Cli, LogLinesAndOrderlyInterrupt) {
  ServerProcess server;
  const std::string log = server.log();
  const std::string line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] Starting TFTP server on 127\.0\.0\.1:\d+\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] Listening\.\.\.\n)");
  EXPECT_TRUE(vemotest::contains_match(log, line)) << log;
  EXPECT_EQ(log.find("DEBUG"), std::string::npos);
  EXPECT_EQ(server.interrupt(), 0);
  EXPECT_NE(server.log().find("[INFO] Received signal, shutting down\n"), std::string::npos);
  EXPECT_NE(server.log().find("[INFO] TFTP server - connection lost\n"), std::string::npos);
}

TEST(Cli, FileLogAppendsAndVerboseShowsDebug) {
  support::TempDir dir("tftp_cli");
  const auto path = dir / "server.log";
  // The port was free when it was chosen, but a test beside this one may take it before the
  // server binds it: the server then ends at once, naming it, and the start is tried again on
  // another port with the log as it was.
  int port = 0;
  std::unique_ptr<vemocommon::system::Popen> started;
  for (int attempt = 0; attempt < 5; ++attempt) {
    support::write_file(path, "earlier line\n");
    port = support::free_port(SOCK_DGRAM);
    vemocommon::system::PopenOptions o;
    o.args = {server_program(),     "--host", "127.0.0.1", "-p",
              std::to_string(port), "-v",     "-l",        path.string()};
    o.cwd = dir.path().string();
    o.set_stdout(vemocommon::system::Stdio::pipe());
    o.set_stderr(vemocommon::system::Stdio::pipe());
    started = std::make_unique<vemocommon::system::Popen>(o);
    // the file is the only sign of readiness: look at it until the line is there (20 s at most)
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (support::read_file(path).find("Listening...") == std::string::npos && !started->poll() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!started->poll() ||
        support::read_file(path).find("Address already in use") == std::string::npos)
      break;
    started->communicate({}, 20);
  }
  vemocommon::system::Popen& proc = *started;
  auto reply = tftptest::raw(port, "get", {"nothing-here"});
  EXPECT_EQ(reply["reply"], "ERROR 1 File not found");
  proc.send_signal(SIGINT);
  auto out = proc.communicate({}, 20);
  EXPECT_EQ(proc.returncode(), 0);
  EXPECT_EQ(out.err, "");
  const std::string log = support::read_file(path);
  EXPECT_TRUE(log.starts_with("earlier line\n")) << log;
  EXPECT_NE(log.find("[DEBUG] received: "), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] File \"nothing-here\" does not exist!"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Received signal, shutting down"), std::string::npos) << log;
}

// A port out of range ends the program before any start is announced, on standard error and in
// the log file alike.
TEST(Cli, APortOutOfRangeIsRefusedBeforeTheStart) {
  support::TempDir dir("tftp_cli");
  const auto path = dir / "server.log";
  for (const char* port : {"99999", "65536", "-1"}) {
    auto r = run({server_program(), "--host", "127.0.0.1", "-p", port});
    EXPECT_EQ(r.returncode, 1) << port;
    EXPECT_EQ(r.out, "") << port;
    EXPECT_EQ(r.err, "tftpsrv: port must be 0-65535.\n") << port;
    auto logged = run({server_program(), "--host", "127.0.0.1", "-p", port, "-l", path.string()});
    EXPECT_EQ(logged.returncode, 1) << port;
    const std::string log = support::read_file(path);
    EXPECT_EQ(log.find("Starting"), std::string::npos) << log;
    EXPECT_NE(log.find("[CRITICAL] port must be 0-65535.\n"), std::string::npos) << log;
  }
}

TEST(Cli, RefusesToServeTheFileSystemRootAndBadLimits) {
  auto r = run({server_program(), "--host", "127.0.0.1", "-p", "0"}, "/");
  EXPECT_EQ(r.returncode, 1) << r.err;
  EXPECT_NE(r.err.find("Refusing to serve the file system root"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Listening..."), std::string::npos) << r.err;
  for (const char* option : {"--max-transfers", "--max-transfers-per-address", "--loops"}) {
    auto bad = run({server_program(), option, "0"});
    EXPECT_EQ(bad.returncode, 2) << option << bad.err;
  }
}
