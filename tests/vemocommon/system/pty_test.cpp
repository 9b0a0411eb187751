// Children on pseudo-terminals through the spawn facility, and the shell-text splitter against
// Python's shlex.split.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/subprocess_asio.hpp"
#include "vemocommon/system/subprocess_shlex.hpp"
#include "vemocommon/utils/asio_loop.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::system;
namespace asio = boost::asio;

// Everything the master end delivers until the child's side is gone (EIO on Linux).
std::string read_master(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) != 1) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Pty, ChildRunsInItsOwnSessionWithTheTerminalAsControllingTerminalAndStreams) {
  PopenOptions o;
  o.args = {"/bin/sh", "-c",
            "stty size; test -t 0 && test -t 1 && test -t 2 && echo ttys; "
            "ps -o sid= -o tty= -p $$; echo pid $$; echo err >&2"};
  o.pty = PtySize{33, 101};
  // Stream choices are overridden by the terminal.
  o.set_stdout(Stdio::pipe());
  Popen p(o);
  EXPECT_EQ(p.stdout_fd(), -1);
  ASSERT_GE(p.pty_fd(), 0);
  const std::string out = read_master(p.pty_fd());
  EXPECT_EQ(p.wait(30), 0);
  EXPECT_THAT(out, testing::HasSubstr("33 101\r\n"));
  EXPECT_THAT(out, testing::HasSubstr("ttys\r\n"));
  EXPECT_THAT(out, testing::HasSubstr("err\r\n"));
  // Session leader (sid = its pid) with a pts as controlling terminal.
  EXPECT_THAT(out, testing::ContainsRegex(std::to_string(p.pid()) + " +pts/[0-9]+"));
}

TEST(Pty, ResizeSignalsTheForegroundAndTheMasterGoesToALoop) {
  PopenOptions o;
  o.args = {"/bin/sh", "-c",
            "trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.05; done"};
  o.pty = PtySize{10, 20};
  Popen p(o);
  asio::io_context io;
  utils::LoopDescriptor master(io, p.release_pty());
  EXPECT_EQ(p.pty_fd(), -1);
  std::string out;
  std::optional<int> code;
  auto session = [&]() -> asio::awaitable<void> {
    char buf[1024];
    boost::system::error_code ec;
    while (out.find("ready") == std::string::npos) {
      const auto n = co_await master.read_some(buf, sizeof buf, ec);
      if (ec) throw boost::system::system_error(ec);
      out.append(buf, n);
    }
    set_pty_size(master.native_handle(), {40, 132});
    const auto size = get_pty_size(master.native_handle());
    EXPECT_EQ(size.rows, 40);
    EXPECT_EQ(size.cols, 132);
    // To the end of the shell's output, which the master reports as an error.
    for (;;) {
      const auto n = co_await master.read_some(buf, sizeof buf, ec);
      if (ec) break;
      out.append(buf, n);
    }
    code = co_await async_wait(p);
  };
  utils::spawn(io, session(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(30));
  EXPECT_THAT(out, testing::HasSubstr("40 132"));
  EXPECT_EQ(code, 0);
}

TEST(Pty, NoDescriptorLeaksIntoTheChildOrStaysBehind) {
  const auto count_fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = count_fds();
  {
    PopenOptions o;
    o.args = {"/bin/ls", "/proc/self/fd"};
    o.pty = PtySize{};
    Popen p(o);
    const std::string out = read_master(p.pty_fd());
    p.wait(30);
    EXPECT_EQ(out, "0  1  2  3\r\n") << "only the terminal (and the listing's own directory)";
  }
  EXPECT_EQ(count_fds(), before);
}

TEST(ShlexSplit, AgreesWithPythonOnAGeneratedCorpus) {
  const support::TempDir dir("shlex");
  const auto in = dir / "in.jsonl", want = dir / "want.jsonl";
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/shlex_corpus.py"), "3000",
                          "11", in.string(), want.string()}),
            0);
  const auto texts = support::read_lines(in), expected = support::read_lines(want);
  ASSERT_EQ(texts.size(), expected.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < texts.size() && mismatches < 10; ++i) {
    const std::string text(utils::json_decode(texts[i]).as_text());
    Value got;
    try {
      List words;
      for (auto& w : shlex_split(text)) words.emplace_back(w);
      got = Value(std::move(words));
    } catch (const ValueError& e) {
      got = Value(Map{{"error", Value(e.what())}});
    }
    if (utils::json_encode(got) != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "text " << texts[i] << "\n python: " << expected[i]
                    << "\n    ours: " << utils::json_encode(got);
    }
  }
}

}  // namespace
