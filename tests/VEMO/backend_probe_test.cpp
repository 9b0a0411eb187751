// The probe's backend command from the shell's side: what a reviewer runs, with Python's re as
// the independent judge of the wildcard filters.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

using vemocommon::Value;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

support::Result backend_probe(std::vector<std::string> args, const std::string& input = "") {
  support::TempDir t;
  args.insert(args.begin(), {support::probe(), "backend"});
  return support::run(args, t.path(), input, {"VEMO_HOST_ID=srv.test.local"});
}

TEST(BackendProbe, InterfaceThroughLayersAndInfo) {
  const auto plain = backend_probe({"call", "--module", "Memory", "backend_getInterface"});
  const auto wrapped =
      backend_probe({"call", "backend_getInterface", "--module", "Memory", "--wrap", "2"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(wrapped.status, 0) << wrapped.err;
  const auto a = json_decode(plain.out).as_list();
  const auto b = json_decode(wrapped.out).as_list();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].as_map().at("name"), b[i].as_map().at("name"));
    if (!a[i].as_map().at("name").text().starts_with("backend_")) {
      EXPECT_EQ(json_encode(a[i]), json_encode(b[i]));
    }
  }
  const auto info = backend_probe({"call", "--module", "Memory", "--wrap", "2", "backend_info"});
  EXPECT_EQ(info.out, "{\"vemoVersion\":\"4.3.10.8\"}\n");
  const auto bad = backend_probe({"call", "--class", "Backend", "backend_setOptions", "5"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "!ValueError: Not a dict '5'\n");
}

TEST(BackendProbe, WildcardsAgreeWithPythonsRe) {
  const std::vector<std::string> patterns = {"a*",   "a.*",  "*.b",  "x*y",  "*",  "a**b",
                                             "(a)*", "[x]*", "\\d*", "a+b*", "*ä*"};
  const std::vector<std::string> texts = {"a",    "a.b",  "aXb",  "x\ny", "xy\n", "",
                                          "(a)c", "[x]z", "\\d9", "a+bb", "zäz",  "ab"};
  std::string input;
  for (const auto& t : texts) input += json_encode(Value(vemocommon::Map{{"id", Value(t)}})) + "\n";
  for (const auto& p : patterns) {
    const auto ours =
        backend_probe({"match", json_encode(Value(vemocommon::Map{{"id", Value(p)}}))}, input);
    ASSERT_EQ(ours.status, 0) << ours.err;
    std::string script =
        "import json, re, sys\np = json.loads(sys.argv[1])\n"
        "rx = '.*'.join(re.escape(part) for part in p.split('*'))\n"
        "for line in sys.stdin:\n"
        "    v = json.loads(line)['id']\n"
        "    hit = v == p or re.fullmatch(rx, v, re.S) is not None\n"
        "    print('true' if hit else 'false')\n";
    support::TempDir t;
    const auto python =
        support::run({"/usr/bin/python3", "-c", script, json_encode(Value(p))}, t.path(), input);
    ASSERT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(ours.out, python.out) << p;
  }
}

TEST(BackendProbe, ScriptAnswersInInputOrderOnSeveralThreads) {
  std::string input;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(i) + ".test.local";
    input +=
        R"({"method":"host_insertObject","params":[{"type":"VemoClient","id":")" + id +
        R"(","vemoHostKey":"0123456789abcdef0123456789abcdef","created":"2020-01-01 00:00:00","lastSeen":"2020-01-01 00:00:00"}]})"
        "\n";
    input += R"({"method":"host_getObjects","params":[["id"]],"kw":{"id":")" + id +
             R"("}})"
             "\n";
  }
  input += R"({"method":"host_getObjects","kw":{"nosuch":1}})"
           "\n";
  const auto serial = backend_probe({"script", "--module", "Memory"}, input);
  const auto parallel = backend_probe({"script", "--module", "Memory", "--parallel", "4"}, input);
  ASSERT_EQ(serial.status, 0) << serial.err;
  const auto lines = vemocommon::utils::split(serial.out, '\n');
  ASSERT_EQ(lines.size(), 82u);
  EXPECT_EQ(lines[0], R"({"result":null})");
  EXPECT_NE(lines[1].find(R"("id":"c0.test.local")"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[80],
            R"({"error":{"class":"BackendBadValueError","message":"Backend bad value error: )"
            R"(Class Host has no attribute 'nosuch'"}})");
  // Every read follows its own insert in the input, but on four threads a read may run first:
  // each line is either its serial answer or an empty result.
  const auto plines = vemocommon::utils::split(parallel.out, '\n');
  ASSERT_EQ(plines.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(plines[i] == lines[i] || plines[i] == R"({"result":[]})") << i << plines[i];
}

}  // namespace
