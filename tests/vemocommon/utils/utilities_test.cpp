#include "vemocommon/system/utilities.hpp"
#include "vemocommon/system/subprocess.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/system/retry.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/frozen_lru_cache.hpp"
#include "vemocommon/utils/singleton.hpp"

// Designated initialisers name only the options a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vemocommon;
using namespace vemocommon::utils;
using namespace vemocommon::system;
namespace fs = std::filesystem;

struct Counter {
  explicit Counter(int start) : value(start) {}
  int value;
};
struct OtherCounter : Counter {
  using Counter::Counter;
};

TEST(Singleton, FirstConstructionFixesTheArguments) {
  auto a = Singleton<Counter>::instance(5);
  a->value += 1;
  auto b = Singleton<Counter>::instance(100);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b->value, 6);
  auto c = Singleton<OtherCounter>::instance(1);  // a class of its own gets its own entry
  EXPECT_NE(static_cast<void*>(c.get()), static_cast<void*>(a.get()));
  Singleton<Counter>::reset_instance();
}

TEST(FrozenLruCache, ListAndMapArgumentsAreKeyedByJsonAndPassedDecoded) {
  int calls = 0;
  List seen;
  FrozenLruCache cached(
      [&](const List& args, const Map&) {
        ++calls;
        seen.push_back(args[0]);
        return Value(static_cast<int64_t>(calls));
      },
      100);
  Value m1 = Value::map({{"b", 1}, {"a", Value::list({1, 2})}});
  Value m2 = Value::map({{"a", Value::list({1, 2})}, {"b", 1}});
  EXPECT_EQ(cached({m1}), Value(1));
  EXPECT_EQ(cached({m2}), Value(1));  // same entries, other order: one call
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen[0], m1);
  EXPECT_TRUE(seen[0].as_map().at_index(0).first == "a");  // decoded from the sorted JSON
  cached({Value("true")});
  EXPECT_TRUE(seen.back().is_text());  // the text "true" stays text
  auto info = cached.cache_info();
  EXPECT_EQ(info.maxsize, 100u);
  EXPECT_EQ(info.hits, 1u);
  EXPECT_EQ(info.misses, 2u);
  EXPECT_EQ(info.currsize, 2u);
  cached.cache_clear();
  EXPECT_EQ(cached.cache_info().currsize, 0u);
}

TEST(FrozenLruCache, EvictsLeastRecentlyUsedAndTypedKeepsKindsApart) {
  int calls = 0;
  auto fn = [&](const List& args, const Map&) {
    ++calls;
    return args[0];
  };
  FrozenLruCache small(fn, 2);
  small({1});
  small({2});
  small({1});  // 1 is now the most recent
  small({3});  // evicts 2
  calls = 0;
  small({1});
  small({2});
  EXPECT_EQ(calls, 1);
  FrozenLruCache untyped(fn, 10), typed(fn, 10, true);
  calls = 0;
  untyped({1});
  untyped({1.0});
  EXPECT_EQ(calls, 1);
  typed({1});
  typed({1.0});
  EXPECT_EQ(calls, 3);
}

TEST(TempDir, PrivateAndRemovedAlsoOnError) {
  auto base =
      fs::temp_directory_path() / ("vemo-tmpdir-test-" + std::to_string(::getpid())) / "deeper";
  std::string path;
  try {
    TempDir t(base.string());
    path = t.path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::path(path).parent_path(), base);
    std::ofstream(fs::path(path) / "f") << "x";
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(base.parent_path());
}

// A directory made without a base of its own goes below the set base (made when missing),
// and clearing the setting hands the set base back.
TEST(TempDir, WithoutABaseGoesBelowTheSetBase) {
  const auto base =
      fs::temp_directory_path() / ("vemo-tmpdir-base-" + std::to_string(::getpid())) / "deeper";
  const auto before = set_temp_base(base.string());
  std::string path;
  {
    TempDir t;
    path = t.path();
    EXPECT_EQ(fs::path(path).parent_path(), base);
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(set_temp_base(before), std::optional<std::string>(base.string()));
  fs::remove_all(base.parent_path());
}

TEST(TempDir, PermissionProblemFallsBackOtherErrorsDoNot) {
  if (::geteuid() == 0) {
    // root passes permission checks, but sysfs refuses new directories (EPERM)
    TempDir t(std::string("/sys/vemo-no-such/tmp"));
    EXPECT_EQ(fs::path(t.path()).parent_path(), fs::temp_directory_path());
  } else {
    TempDir t(std::string("/root/vemo-denied/tmp"));
    EXPECT_EQ(fs::path(t.path()).parent_path(), fs::temp_directory_path());
  }
  auto file = fs::temp_directory_path() / ("vemo-tmpdir-file-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  EXPECT_THROW(TempDir((file / "sub").string()), OSError);  // not a directory
  fs::remove(file);
}

TEST(IpAddressInNetwork, Cases) {
  struct Case {
    const char* address;
    const char* network;
    bool inside;
  };
  const Case cases[] = {
      {"::ffff:10.1.2.3", "10.0.0.0/8", true}, {"10.1.2.3", "fd00::/8", false},
      {"192.168.1.5", "192.168.1.0/24", true}, {"192.168.2.5", "192.168.1.0/24", false},
      {"fd00::1", "fd00::/8", true},           {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "0.0.0.0/0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ip_address_in_network(c.address, c.network), c.inside)
        << c.address << " in " << c.network;
  try {
    ip_address_in_network("10.1.2.3", "10.0.0.1/8");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "10.0.0.1/8 has host bits set");
  }
  EXPECT_THROW(ip_address_in_network("nonsense", "10.0.0.0/8"), ValueError);
  EXPECT_THROW(ip_address_in_network("10.0.0.1", "10.0.0.0/33"), ValueError);
}

TEST(Execute, OutputsExitCodesAndFailures) {
  auto r = execute({"/bin/sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  const std::vector<std::string> fail1 = {"/bin/sh", "-c", "echo out; echo err >&2; exit 1"};
  EXPECT_EQ(execute(fail1, {0, 1}).exit_code, 1);
  EXPECT_EQ(execute({"/bin/sh", "-c", "exit 7"}, {ANY_EXIT_CODE}).exit_code, 7);
  try {
    execute(fail1, {});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Command failed: 1 - err\nout\n");
  }
  try {
    execute({"vemo-missing-program", "-x"});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Command 'vemo-missing-program' not found");
  }
  EXPECT_THROW(execute({"/usr/bin/printf", "\\377"}), ValueError);  // not UTF-8
}

TEST(Retry, AttemptsCollectionAndKinds) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock scoped(manual);
  int calls = 0;
  std::vector<std::exception_ptr> caught;
  auto t0 = manual->monotonic();
  try {
    retry({.retries = 3, .wait = 0.5, .exceptions = {}, .caught_exceptions = &caught}, [&] {
      ++calls;
      throw ValueError("fail " + std::to_string(calls));
      return 0;
    });
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "fail 4");
  }
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(manual->monotonic() - t0, std::chrono::milliseconds(1500));  // three pauses
  ASSERT_EQ(caught.size(), 3u);
  try {
    std::rethrow_exception(caught[2]);
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "fail 3");
  }
  calls = 0;
  EXPECT_THROW(retry({.retries = 0},
                     [&] {
                       ++calls;
                       throw RuntimeError("x");
                     }),
               RuntimeError);
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_THROW(
      retry({.retries = 3, .wait = 0, .exceptions = {error_kind<ValueError>("ValueError")}},
            [&] {
              ++calls;
              throw RuntimeError("x");
            }),
      RuntimeError);
  EXPECT_EQ(calls, 1);
  calls = 0;
  int result =
      retry({.retries = 3, .wait = 0, .exceptions = {error_kind<LookupError>("LookupError")}}, [&] {
        if (++calls < 3) throw KeyError("k");  // a subclass is of the kind
        return 42;
      });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(calls, 3);
}

TEST(ReplacePlaceholders, LaterKeysSeeEarlierResults) {
  EXPECT_EQ(replace_placeholders("%a%", {{"%a%", "%b%"}, {"%b%", "c"}}), "c");
  EXPECT_EQ(replace_placeholders("x%b% %a%", {{"%a%", "%b%"}, {"%b%", "c"}}), "xc c");
  EXPECT_EQ(replace_placeholders("aaa", {{"aa", "b"}}), "ba");
  // An empty key puts the value between characters, as Python's str.replace does.
  EXPECT_EQ(replace_placeholders("ab", {{"", "-"}}), "-a-b-");
  EXPECT_EQ(replace_placeholders("\xc3\xa9t\xc3\xa9", {{"", "|"}}), "|\xc3\xa9|t|\xc3\xa9|");
}

}  // namespace

#include "support/capture.hpp"

namespace {

TEST(RetryLog, FourWarningsAndTheFinalDebugLine) {
  support::IsolatedLogger root("vemocommon.general");
  int calls = 0;
  EXPECT_THROW(
      vemocommon::system::retry({.retries = 3},
                                [&] {
                                  ++calls;
                                  throw vemocommon::ValueError("bad " + std::to_string(calls));
                                }),
      vemocommon::ValueError);
  std::vector<std::string> msgs;
  for (auto& r : root.capture->records) msgs.push_back(r.get_message());
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], "Attempt 1 of 4 failed with [ValueError] bad 1");
  EXPECT_EQ(msgs[3], "Attempt 4 of 4 failed with [ValueError] bad 4");
  EXPECT_EQ(msgs[4], "No retry because the maximum number of 4 attempts has been reached");
}

TEST(CompressionLog, EmptyDataLogsASavingOfZero) {
  support::IsolatedLogger general("vemocommon.general");
  vemocommon::system::compress_data("", "gzip");
  ASSERT_EQ(general.capture->records.size(), 1u);
  const std::string msg = general.capture->records[0].get_message();
  EXPECT_EQ(msg.rfind("gzip compression ratio: 0 => 20 = 0.00%, time: ", 0), 0u) << msg;
}

}  // namespace

namespace {

TEST(CompressionLog, DecompressionLogsToTheRootLogger) {
  auto& root = vemocommon::logging::get_logger();
  const int old_level = root.level();
  auto capture = std::make_shared<support::CaptureHandler>();
  root.add_handler(capture);
  root.set_level(vemocommon::logging::SECRET);
  support::IsolatedLogger general("vemocommon.general");  // the compression line stays there
  const std::string packed = vemocommon::system::compress_data("", "gzip");
  vemocommon::system::decompress_data(packed, "gzip");
  root.set_level(old_level);
  root.remove_handler(capture);
  std::vector<std::string> msgs;
  for (auto& r : capture->records)
    if (r.name.empty() || r.name == "root") msgs.push_back(r.get_message());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("gzip decompression ratio: 20 => 0 = 0.00%, time: ", 0), 0u) << msgs[0];
  EXPECT_EQ(general.capture->records.size(), 1u);
}

TEST(ExecuteLog, CommandAndItsOutputAreLogged) {
  support::IsolatedLogger general("vemocommon.general");
  vemocommon::system::execute({"/bin/sh", "-c", "echo out; echo err >&2"});
  std::vector<std::string> msgs;  // (the child environment's trace lines left out)
  for (auto& r : general.capture->records)
    if (r.levelno >= vemocommon::logging::DEBUG) msgs.push_back(r.get_message());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Executing: ['/bin/sh', '-c', 'echo out; echo err >&2']");
  EXPECT_EQ(msgs[1], "Command ['/bin/sh', '-c', 'echo out; echo err >&2'] output: err\nout\n");
}

TEST(RetryLog, KindNotListedEndsAtOnceWithItsDebugLine) {
  support::IsolatedLogger general("vemocommon.general");
  using namespace vemocommon::utils;
  EXPECT_THROW(retry({.retries = 3,
                      .wait = 0,
                      .exceptions = {error_kind<vemocommon::ValueError>("ValueError"),
                                     error_kind<vemocommon::KeyError>("KeyError")}},
                     [] { throw vemocommon::RuntimeError("r"); }),
               vemocommon::RuntimeError);
  std::vector<std::string> msgs;
  for (auto& r : general.capture->records) msgs.push_back(r.get_message());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Attempt 1 of 4 failed with [RuntimeError] r");
  EXPECT_EQ(msgs[1],
            "No retry because excetion type RuntimeError is not in [<class 'ValueError'>, <class "
            "'KeyError'>]");
}

}  // namespace

namespace {

TEST(MonkeypatchSubprocess, WarnsOnEveryCallAndInstallsTheWrapper) {
  support::IsolatedLogger general("vemocommon.general");
  vemocommon::system::monkeypatch_subprocess_for_frozen();
  vemocommon::system::monkeypatch_subprocess_for_frozen();
  EXPECT_TRUE(vemocommon::system::popen_patched());
  std::vector<std::string> msgs;
  for (auto& r : general.capture->records)
    if (r.levelno == vemocommon::logging::WARNING) msgs.push_back(r.get_message());
  EXPECT_EQ(msgs, (std::vector<std::string>(
                      2, "Use vemocommon.system.subprocess.patch_popen() instead")));
}

}  // namespace
