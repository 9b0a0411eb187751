#include "vemocommon/logging/secret.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/capture.hpp"

namespace lg = vemocommon::logging;
using support::IsolatedLogger;
using vemocommon::Value;

namespace {
struct SecretTest : ::testing::Test {
  void SetUp() override { lg::secret_filter().clear_secrets(); }
  void TearDown() override {
    lg::secret_filter().clear_secrets();
    lg::secret_filter().set_min_length(5);
  }
  static std::vector<std::string> secrets() {
    auto s = lg::secret_filter().secrets();
    std::vector<std::string> v(s->begin(), s->end());
    std::sort(v.begin(), v.end());
    return v;
  }
};
}  // namespace

TEST_F(SecretTest, UrlEncoding) {
  EXPECT_EQ(lg::url_encode_secret("Azaz09_.-~/"), "Azaz09_.-~/");
  EXPECT_EQ(lg::url_encode_secret("pass word"), "pass%20word");
  EXPECT_EQ(lg::url_encode_secret("a+b&c=d%"), "a%2Bb%26c%3Dd%25");
  EXPECT_EQ(lg::url_encode_secret("pässwört"), "p%C3%A4ssw%C3%B6rt");
}

TEST_F(SecretTest, RegistrationRules) {
  lg::secret_filter().add_secrets(
      {"abcd", "", "plain123", "pass word", "\u00e4\u00f6\u00fc\u00df\u00e9"});
  // Four characters are too short; the five umlauts (ten bytes) count as five characters.
  std::vector<std::string> expected{"pass word", "pass%20word", "plain123",
                                    "%C3%A4%C3%B6%C3%BC%C3%9F%C3%A9",
                                    "\u00e4\u00f6\u00fc\u00df\u00e9"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(secrets(), expected);
  lg::secret_filter().remove_secrets({"pass word", "plain123", "never added"});
  auto s = secrets();
  // The encoded twin of the secret with a blank stays.
  EXPECT_EQ(std::count(s.begin(), s.end(), "pass%20word"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "pass word"), 0);
  EXPECT_EQ(std::count(s.begin(), s.end(), "plain123"), 0);
  lg::secret_filter().set_min_length(3);
  lg::secret_filter().add_secrets({"abc"});
  s = secrets();
  EXPECT_EQ(std::count(s.begin(), s.end(), "abc"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "pass%20word"), 1);  // earlier ones stay
  lg::secret_filter().clear_secrets();
  EXPECT_TRUE(secrets().empty());
}

TEST_F(SecretTest, MaskingEveryOccurrenceInTheWholeLine) {
  IsolatedLogger t("st_mask");
  t.capture->set_formatter(std::make_shared<lg::ContextSecretFormatter>(
      std::make_shared<lg::Formatter>("%(name)s|%(message)s")));
  lg::secret_filter().add_secrets({"Secret99", "pass word", "abcd"});
  t.logger.set_context_name("Secret99");
  t.logger.info("a=%s b=%s c=pass%%20word d=PASS WORD e=abcd", "Secret99", "xSecret99x");
  ASSERT_EQ(t.capture->lines.size(), 1u);
  EXPECT_EQ(t.capture->lines[0],
            "st_mask|a=***secret*** b=x***secret***x c=***secret*** d=PASS WORD e=abcd");
  t.logger.set_context_name("");
}

TEST_F(SecretTest, AuthorizationHeaderCredentialsAreMaskedUnregistered) {
  const std::string masked = "***secret***";
  for (const auto& [line, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Authorization: Basic dXNlcjpwYXNzd29yZA==\r\nHost: h",
            "Authorization: Basic " + masked + "\r\nHost: h"},
           {"authorization:basic dXNlcjpw", "authorization:basic " + masked},
           {"authorization-header basic dXNlcjpw", "authorization-header basic dXNlcjpw"},
           {"Proxy-Authorization:  BASIC  dXNlcjpw x",
            "Proxy-Authorization:  BASIC  " + masked + " x"},
           {"{'authorization': 'Bearer eyJ.a-b_c~'}", "{'authorization': 'Bearer " + masked + "'}"},
           {"Authorization: Digest abc", "Authorization: Digest abc"},
           {"a Authorization: Basic x; b Authorization: Basic y",
            "a Authorization: Basic " + masked + "; b Authorization: Basic " + masked},
           {"Authorization: Basic", "Authorization: Basic"},
       }) {
    std::string text = line;
    lg::secret_filter().mask(text);
    EXPECT_EQ(text, expected) << line;
  }
}

TEST_F(SecretTest, AddSecretsWrapsRootHandlerFormatters) {
  auto& root = lg::get_logger();
  auto h = std::make_shared<support::CaptureHandler>(lg::NONE);
  auto plain = std::make_shared<lg::Formatter>("%(message)s");
  h->set_formatter(plain);
  auto bare = std::make_shared<support::CaptureHandler>(lg::NONE);
  root.add_handler(h);
  root.add_handler(bare);
  lg::secret_filter().add_secrets({"hunter22"});
  auto f = std::dynamic_pointer_cast<const lg::ContextSecretFormatter>(h->formatter());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->orig_formatter(), plain);
  EXPECT_EQ(f->fmt(), "%(message)s");
  EXPECT_EQ(bare->formatter(), nullptr);  // no formatter: left alone
  root.remove_handler(h);
  root.remove_handler(bare);
}

TEST_F(SecretTest, ContextString) {
  IsolatedLogger t("st_ctx");
  t.capture->set_formatter(std::make_shared<lg::ContextSecretFormatter>(
      std::make_shared<lg::Formatter>("[%(contextstring)-15s] %(message)s")));
  t.logger.set_context_name("webserver");
  struct Case {
    Value context;
    std::string line;
  };
  const Case cases[] = {
      {Value::map({{"instance", "webserver_worker_2"}}), "[webserver,webserver_worker_2] m"},
      {Value::map({{"instance", "webserver"}}), "[webserver      ] m"},
      {Value::map({{"client", 42}, {"instance", "w1"}}), "[webserver,42,w1] m"},
      {Value(), "[webserver      ] m"},
  };
  for (const auto& c : cases) {
    lg::log_context scope(c.context);
    t.logger.info("m");
    EXPECT_EQ(t.capture->lines.back(), c.line);
  }
  t.logger.set_context_name("");
  {
    lg::log_context scope(Value::map({{"a", 1.5}, {"b", "x"}}));
    t.logger.info("m");
  }
  EXPECT_EQ(t.capture->lines.back(), "[1.5,x          ] m");
  t.logger.info("m");
  EXPECT_EQ(t.capture->lines.back(), "[               ] m");
}

TEST_F(SecretTest, ConcurrentRegistrationIsNeverHalfApplied) {
  // A line holds a secret and its encoded twin. A masking pass that saw only half of one
  // registration would leave one of them visible.
  IsolatedLogger t("st_race");
  t.capture->set_formatter(std::make_shared<lg::ContextSecretFormatter>());
  std::atomic<bool> stop{false};
  std::atomic<int> half{0};
  std::thread logger_thread([&] {
    lg::ContextSecretFormatter fmt;
    while (!stop.load()) {
      for (int i = 0; i < 50; ++i) {
        lg::LogRecord r;
        r.msg = "k" + std::to_string(i) + " pw" + std::to_string(i) + "%20x / pw" +
                std::to_string(i) + " x";
        std::string line = fmt.format(r);
        bool a = line.find("%20x") == std::string::npos;
        bool b = line.find(" x") == std::string::npos;
        if (a != b) ++half;
      }
    }
  });
  for (int i = 0; i < 50; ++i) lg::secret_filter().add_secrets({"pw" + std::to_string(i) + " x"});
  stop.store(true);
  logger_thread.join();
  EXPECT_EQ(half.load(), 0);
}
