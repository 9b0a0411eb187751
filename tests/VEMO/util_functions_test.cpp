// General utilities: units, the Blowfish text cipher beside openssl and Python's cryptography,
// renderings (shell variables evaluated by bash, HTML, indented JSON beside Python's json), file
// digests beside md5sum, random names, file finding beside find, the address test, the host's
// name, tree removal and chunking.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "VEMO/Util/util.hpp"
#include "VEMO/exceptions.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/private_host_names.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace VU = VEMO::Util;
namespace fs = std::filesystem;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

Value json(const std::string& text) { return vemocommon::utils::json_decode(text); }

// --- units ---------------------------------------------------------------------------------------

TEST(RemoveUnit, MultipliersAndLeftovers) {
  struct Case {
    const char* in;
    Value out;
  } const cases[] = {
      {"2 GB", Value(int64_t{2147483648})},
      {"1000 MHz", Value(int64_t{1000000000})},
      {"256 KB", Value(int64_t{262144})},
      {"256KB", Value(int64_t{262144})},
      {"12 V", Value(int64_t{12})},
      {"5 mV", Value(0.005)},
      {"2.5 GHz", Value(2500000000.0)},
      {"2 GiB", Value(int64_t{2})},   // "Gi" is no known prefix
      {"3 bits", Value(int64_t{3})},  // 1024 as the multiplier, no prefix left
      {"4 Mbits", Value("4 Mbits")},  // five letters: no measure
      {"3 Kb", Value(int64_t{3072})},
      {"7 ns", Value(7 / 1e6)},
      {"9 k", Value(int64_t{9000})},
      {"1 MB", Value(int64_t{1048576})},
      {"1.5", Value(1.5)},
      {"42", Value(int64_t{42})},
      {"about 2 GB", Value("about 2 GB")},
      {"2 GB!", Value("2 GB!")},
      {"", Value("")},
      {"9223372036854775807 GB", Value(9223372036854775807.0 * 1073741824.0)},
  };
  for (const auto& c : cases) {
    const Value got = VU::removeUnit(Value(c.in));
    EXPECT_EQ(got, c.out) << c.in << " gave " << got.display();
    EXPECT_EQ(got.type_name(), c.out.type_name()) << c.in;
  }
  // A number is taken as its text.
  EXPECT_EQ(VU::removeUnit(Value(int64_t{17})), Value(int64_t{17}));
}

// --- Blowfish ------------------------------------------------------------------------------------

constexpr const char* kHostKey = "00112233445566778899aabbccddeeff";

std::string run_peer(const std::vector<std::string>& argv, const std::string& input) {
  support::TempDir dir("bf_peer");
  const auto r = support::run(argv, dir.path(), input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blowfish, AgreesWithOpenSslAndRoundTrips) {
  for (const std::string clear : {"hello", "12345678", "a text over three blocks: äöü €"}) {
    std::string padded = clear;
    while (padded.size() % 8) padded += '\0';
    // xxd -p breaks lines every 30 bytes.
    std::string expected = run_peer(
        {"sh", "-c",
         "openssl enc -bf-cbc -provider legacy -provider default -K " + std::string(kHostKey) +
             " -iv 5741564537303935 -nopad | xxd -p | tr -d '\\n'"},
        padded);
    const std::string crypt = VU::blowfishEncrypt(kHostKey, Value(clear));
    EXPECT_EQ(crypt, expected) << clear;
    EXPECT_EQ(VU::blowfishDecrypt(kHostKey, crypt), clear);
  }
}

TEST(Blowfish, KeysOfOtherLengthsAgreeWithPythonCryptography) {
  const std::string script =
      "import sys, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "key, clear = sys.argv[1], sys.argv[2].encode()\n"
      "clear += b'\\0' * (-len(clear) % 8)\n"
      "e = Cipher(algorithms.Blowfish(bytes.fromhex(key)), modes.CBC(b'WAVE7095')).encryptor()\n"
      "print((e.update(clear) + e.finalize()).hex())\n";
  const std::string key4 = "0a1b2c3d";
  std::string key56;
  for (int i = 0; i < 56; ++i) key56 += "5a";
  for (const auto& key : {key4, key56}) {
    const std::string expected = run_peer({support::python(), "-c", script, key, "secret"}, "");
    EXPECT_EQ(VU::blowfishEncrypt(key, Value("secret")), expected) << key;
    EXPECT_EQ(VU::blowfishDecrypt(key, expected), "secret");
  }
}

TEST(Blowfish, LengthsOfTheCipherText) {
  EXPECT_EQ(VU::blowfishEncrypt(kHostKey, Value("")), "");
  EXPECT_EQ(VU::blowfishEncrypt(kHostKey, Value("12345678")).size(), 16u);
  EXPECT_EQ(VU::blowfishEncrypt(kHostKey, Value("123456789")).size(), 32u);
  // Eight UTF-8 bytes in four characters.
  EXPECT_EQ(VU::blowfishEncrypt(kHostKey, Value("ääää")).size(), 16u);
  EXPECT_EQ(VU::blowfishDecrypt(kHostKey, ""), "");
}

TEST(Blowfish, ErrorsAndTheirKinds) {
  using VEMO::BlowfishError;
  using vemocommon::ValueError;
  const std::string good = VU::blowfishEncrypt(kHostKey, Value("x"));
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* blowfish_text;  // nullptr: a plain ValueError, not a BlowfishError
  } const cases[] = {
      {"missing key", [] { VU::blowfishEncrypt("", Value("x")); }, "Missing key"},
      {"missing key on decrypt", [&] { VU::blowfishDecrypt("", good); }, "Missing key"},
      {"odd key", [] { VU::blowfishEncrypt("abc", Value("x")); },
       "Unable to prepare key: Odd-length hexadecimal text"},
      {"key not hex", [] { VU::blowfishEncrypt("zz112233", Value("x")); },
       "Unable to prepare key: Non-hexadecimal number found at position 0"},
      {"one-byte key", [] { VU::blowfishEncrypt("ab", Value("x")); }, nullptr},
      {"57-byte key", [] { VU::blowfishEncrypt(std::string(114, 'a'), Value("x")); }, nullptr},
      {"crypt not hex", [] { VU::blowfishDecrypt(kHostKey, "xyz0"); }, nullptr},
      {"crypt of odd bytes", [] { VU::blowfishDecrypt(kHostKey, "00112233"); },
       "Failed to decrypt"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const BlowfishError& e) {
      ASSERT_NE(c.blowfish_text, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.blowfish_text) << c.name;
    } catch (const ValueError& e) {
      EXPECT_EQ(c.blowfish_text, nullptr) << c.name << ": " << e.what();
    }
  }
  // Decrypting with another key gives bytes that are not UTF-8 (or a wrong text): never the
  // clear text.
  const std::string crypt = VU::blowfishEncrypt(kHostKey, Value("clear text"));
  std::string other;
  try {
    other = VU::blowfishDecrypt("ffeeddccbbaa99887766554433221100", crypt);
  } catch (const BlowfishError& e) {
    EXPECT_STREQ(e.what(), "Failed to convert decrypted text to unicode.");
  }
  EXPECT_NE(other, "clear text");
}

// --- renderings ----------------------------------------------------------------------------------

TEST(ObjectToBash, VariablesAndTheirNumbers) {
  struct Case {
    const char* json;
    std::vector<std::pair<std::string, std::string>> vars;
  } const cases[] = {
      {R"(["a","b"])", {{"RESULT", "(\n\"a\"\n\"b\"\n)"}}},
      {R"({"a":[1,2]})", {{"RESULT1", "(\n\"1\"\n\"2\"\n)"}, {"RESULT", "(\na=${RESULT1[*]}\n)"}}},
      {R"([null,true,1.5])", {{"RESULT", "(\n\"\"\n\"True\"\n\"1.5\"\n)"}}},
      {R"([[1],{"k":"v"}])",
       {{"RESULT2", "(\nk=\"v\"\n)"},
        {"RESULT1", "(\n\"1\"\n)"},
        {"RESULT", "(\nRESULT1=${RESULT1[*]}\nRESULT2=${RESULT2[*]}\n)"}}},
      // A deeper member of the first sibling no longer shares its variable with the second.
      {R"([[[1]],[2]])",
       {{"RESULT3", "(\n\"2\"\n)"},
        {"RESULT2", "(\n\"1\"\n)"},
        {"RESULT1", "(\nRESULT2=${RESULT2[*]}\n)"},
        {"RESULT", "(\nRESULT1=${RESULT1[*]}\nRESULT3=${RESULT3[*]}\n)"}}},
      {R"("plain")", {{"RESULT", "\"plain\""}}},
      {R"({"q":"a\"b$c`d\\e"})", {{"RESULT", "(\nq=\"a\\\"b\\$c\\`d\\\\e\"\n)"}}},
  };
  for (const auto& c : cases) {
    const Map got = VU::objectToBash(json(c.json));
    std::vector<std::pair<std::string, std::string>> vars;
    for (const auto& [k, v] : got) vars.emplace_back(std::string(k), std::string(v.as_text()));
    EXPECT_EQ(vars, c.vars) << c.json;
  }
}

TEST(ObjectToBash, BashReadsTheTextsBackAndRunsNothing) {
  support::TempDir dir("bash_eval");
  const std::string hostile = "$(touch pwn)`touch pwn2`\"q\\ ${HOME} 'x'";
  Map m;
  m["a"] = Value(hostile);
  m["l"] = Value(List{Value("one two"), Value("$(touch pwn3)")});
  m["$(touch pwn4) k"] = Value("v");
  std::string script;
  for (const auto& [k, v] : VU::objectToBash(Value(m)))
    script += std::string(k) + "=" + std::string(v.as_text()) + "\n";
  script += "printf '%s\\n' \"${RESULT[@]}\" \"${RESULT1[@]}\"\n";
  const auto r = support::run({"bash", "-c", script}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The reference to a nested array is unquoted, as the format always had it: its words split,
  // but what they hold is never run.
  EXPECT_EQ(r.out, "a=" + hostile +
                       "\nl=one\ntwo\n$(touch\npwn3)\n$(touch pwn4) k=v\none two\n$(touch pwn3)\n");
  for (const char* name : {"pwn", "pwn2", "pwn3", "pwn4"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST(Html, EscapeOrderAndStructure) {
  struct Case {
    const char* in;
    const char* out;
  } const escapes[] = {
      {"\t", "&nbsp;&nbsp;&nbsp;"},
      {"a\r\nb", "a<br />\nb"},
      {"<a href='x'>&\"</a>", "&lt;a&nbsp;href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;"},
      {"&nbsp;", "&amp;nbsp;"},
  };
  for (const auto& c : escapes)
    EXPECT_EQ(VU::replaceSpecialHTMLCharacters(Value(c.in)), c.out) << c.in;

  EXPECT_EQ(VU::objectToHtml(json("[]")), "[]");
  EXPECT_EQ(VU::objectToHtml(json("{}")), "{}");
  EXPECT_EQ(VU::objectToHtml(json(R"({"a b":[1,true,null,"<x>"],"c":{}})")),
            "{<div style=\"padding-left: 3em;\"><font class=\"json_key\">\"a&nbsp;b\"</font>: "
            "[<div style=\"padding-left: 3em;\">1,<br />\ntrue,<br />\nnull,<br />\n"
            "\"&lt;x&gt;\"</div>],<br />\n<font class=\"json_key\">\"c\"</font>: {}</div>}");
}

TEST(BeautifiedText, EqualsPythonsIndentedJson) {
  const std::string doc =
      R"({"name":"Grüße 😀","list":[1,2.5,null,true,{}],"empty":[],"m":{"k":"v"}})";
  support::TempDir dir("pretty");
  const auto r = support::run(
      {support::python(), "-c",
       "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=4))"},
      dir.path(), doc);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(VU::objectToBeautifiedText(json(doc)), r.out);
}

// --- digests, random names -----------------------------------------------------------------------

TEST(Md5sum, EqualsMd5sumTool) {
  support::TempDir dir("md5");
  // Around the 524288-byte block: one byte short, exact, one over, and empty.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{524287}, std::size_t{524288}, std::size_t{1048577}}) {
    const fs::path file = dir / ("f" + std::to_string(size));
    support::write_file(file, support::seeded_bytes(size, static_cast<unsigned>(size)));
    const auto r = support::run({"md5sum", file.string()}, dir.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(VU::md5sum(file), r.out.substr(0, 32)) << size;
  }
  EXPECT_THROW(VU::md5sum(dir / "missing"), vemocommon::FileNotFoundError);
}

TEST(RandomString, LengthAndCharacters) {
  EXPECT_EQ(VU::randomString(0), "");
  EXPECT_EQ(VU::randomString(-3), "");
  const std::string s = VU::randomString(20000);
  ASSERT_EQ(s.size(), 20000u);
  const std::set<char> seen(s.begin(), s.end());
  // 20000 uniform draws from 62 characters leave none out (chance below 1e-130).
  EXPECT_EQ(seen, std::set<char>(VU::RANDOM_CHARACTERS.begin(), VU::RANDOM_CHARACTERS.end()));
  const std::string ab = VU::randomString(2000, "ab");
  EXPECT_EQ(ab.find_first_not_of("ab"), std::string::npos);
  // Uniform: each of two characters about half the time (6 standard deviations of slack).
  const auto as = std::count(ab.begin(), ab.end(), 'a');
  EXPECT_GT(as, 1000 - 135);
  EXPECT_LT(as, 1000 + 135);
  EXPECT_THROW(VU::randomString(1, ""), vemocommon::IndexError);
}

TEST(RandomDirectory, CreatedExclusivelyAndPrivate) {
  support::TempDir dir("rnd");
  std::set<fs::path> made;
  for (int i = 0; i < 20; ++i) {
    // Two characters from one: every name after the first collides, and the retries must never
    // hand out the existing directory again.
    const auto p = VU::makeRandomDirectory(dir.path(), "mnt_", 1);
    EXPECT_TRUE(made.insert(p).second) << p;
  }
  for (const auto& p : made) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(p.filename().string().rfind("mnt_", 0), 0u);
  }
  EXPECT_THROW(VU::makeRandomDirectory(dir / "missing" / "deeper"), vemocommon::FileNotFoundError);
}

// --- file finding --------------------------------------------------------------------------------

class FindFilesTree : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "t" / ".hidden" / "deep");
    fs::create_directories(dir / "t" / "sub" / "inner");
    for (const char* f : {".hidden/deep/x.gz", ".hidden/y.txt", "sub/a.gz", "sub/inner/b.txt",
                          ".dotfile", "top.gz"})
      support::write_file(dir / "t" / f, "x");
    fs::create_symlink("../top.gz", dir / "t" / "sub" / "link.gz");
    fs::create_directory_symlink("..", dir / "t" / "sub" / "loop");
  }
  std::set<std::string> find(VU::FindFilesOptions o) {
    const auto list = VU::findFiles((dir / "t").string(), o);
    const std::set<std::string> out(list.begin(), list.end());
    EXPECT_EQ(out.size(), list.size()) << "a path came twice";
    return out;
  }
  support::TempDir dir{"find"};
};

TEST_F(FindFilesTree, PatternsOnNamesLinksAndLoops) {
  using S = std::set<std::string>;
  const auto re = VU::findFilesPattern;
  struct Case {
    const char* name;
    VU::FindFilesOptions options;
    S expected;
  };
  const Case cases[] = {
      {"everything",
       {},
       {".hidden", ".hidden/deep", ".hidden/deep/x.gz", ".hidden/y.txt", "sub", "sub/a.gz",
        "sub/inner", "sub/inner/b.txt", "sub/link.gz", "sub/loop", ".dotfile", "top.gz"}},
      {"hidden dirs excluded, hidden files kept",
       {.excludeDir = re("^\\."), .returnDirs = false},
       {"sub/a.gz", "sub/inner/b.txt", "sub/link.gz", "sub/loop", ".dotfile", "top.gz"}},
      {"names only: a pattern on the path matches nothing",
       {.includeFile = re("sub/"), .returnDirs = false},
       {}},
      {"include files",
       {.includeFile = re("\\.gz$"), .returnDirs = false},
       {".hidden/deep/x.gz", "sub/a.gz", "sub/link.gz", "top.gz"}},
      {"include dirs",
       {.includeDir = re("^su"), .returnDirs = true},
       {"sub", "sub/a.gz", "sub/link.gz", "sub/loop", ".dotfile", "top.gz"}},
      {"no links",
       {.excludeDir = re("^\\."), .returnDirs = false, .returnLinks = false},
       {"sub/a.gz", "sub/inner/b.txt", ".dotfile", "top.gz"}},
      {"prefix", {.prefix = "p", .includeFile = re("^top"), .returnDirs = false}, {"p/top.gz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.options), c.expected) << c.name;

  // Following links: the loop back to the top is not entered again, the link to a file is a
  // file.
  const S followed = find({.excludeDir = re("^\\."), .followLinks = true});
  EXPECT_EQ(followed, (S{"sub", "sub/a.gz", "sub/inner", "sub/inner/b.txt", "sub/link.gz",
                         ".dotfile", "top.gz"}));
}

TEST_F(FindFilesTree, StopsWhenAskedAndRaisesForMissingDirectories) {
  int seen = 0;
  VU::findFilesGenerator((dir / "t").string(), {}, [&](const std::string&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  EXPECT_THROW(VU::findFiles((dir / "none").string()), vemocommon::FileNotFoundError);
  EXPECT_THROW(VU::findFilesPattern("(unclosed"), vemocommon::ValueError);
}

TEST_F(FindFilesTree, WalksARepositoryThroughItsOwnLookups) {
  struct Repo : VU::FileTree {
    bool islink(const std::string&) const override { return false; }
    bool isdir(const std::string& p) const override { return p == "/r" || p == "/r/d"; }
    std::vector<std::string> listdir(const std::string& p) const override {
      if (p == "/r") return {"d", "f1"};
      if (p == "/r/d") return {"f2"};
      throw vemocommon::FileNotFoundError(p);
    }
  } repo;
  EXPECT_EQ(VU::findFiles("/r", {.repository = &repo}),
            (std::vector<std::string>{"d", "d/f2", "f1"}));
}

TEST(FindFiles, SameSetAsFindForCompressedDocs) {
  support::TempDir dir("find_doc");
  const auto r = support::run({"find", "/usr/share/doc", "-name", "*.gz"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> expected;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    const auto lf = r.out.find('\n', pos);
    expected.insert(r.out.substr(pos + std::string("/usr/share/doc/").size(),
                                 lf - pos - std::string("/usr/share/doc/").size()));
    pos = lf + 1;
  }
  ASSERT_FALSE(expected.empty());
  const auto found = VU::findFiles(
      "/usr/share/doc", {.includeFile = VU::findFilesPattern("\\.gz$"), .returnDirs = false});
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
}

// --- the address test, the host's name, removal, chunks, time stamps ---------------------------

TEST(IpAddressInNetwork, Cases) {
  EXPECT_TRUE(VU::ipAddressInNetwork("::ffff:10.1.2.3", "10.1.0.0/16"));
  EXPECT_TRUE(VU::ipAddressInNetwork("10.1.255.255", "10.1.0.0/16"));
  EXPECT_FALSE(VU::ipAddressInNetwork("10.2.0.1", "10.1.0.0/16"));
  EXPECT_FALSE(VU::ipAddressInNetwork("fe80::1", "10.1.0.0/16"));
  EXPECT_TRUE(VU::ipAddressInNetwork("fe80::1", "fe80::/64"));
  EXPECT_THROW(VU::ipAddressInNetwork("10.1.2.3", "10.1.2.3/16"), vemocommon::ValueError);
}

TEST(Getfqdn, EnvironmentFirstWhenValid) {
  using vemocommon::utils::ScopedEnv;
  {
    ScopedEnv id("VEMO_HOST_ID", "Client.Example.Org");
    ScopedEnv name("VEMO_HOSTNAME", "other.example.org");
    EXPECT_EQ(VU::getfqdn(), "client.example.org");
  }
  {
    ScopedEnv id("VEMO_HOST_ID", "");
    ScopedEnv name("VEMO_HOSTNAME", "second.example.org");
    EXPECT_EQ(VU::getfqdn(), "second.example.org");
  }
  {
    // An invalid value is passed over for the host's own name (which may itself fail to be a
    // valid FQDN on a bare test machine: then the error says so, never the invalid value).
    ScopedEnv id("VEMO_HOST_ID", "not a name");
    ScopedEnv name("VEMO_HOSTNAME", std::nullopt);
    try {
      EXPECT_NE(VU::getfqdn(), "not a name");
    } catch (const vemocommon::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("not a name"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(VU::getfqdn("localhost"), vemocommon::ValueError);  // one label only
}

// Without a valid name in the environment the server's name is the resolver's; when that is no
// FQDN either, the error says where the name came from and what to set.
TEST(Getfqdn, TheErrorSaysWhereTheNameCameFrom) {
  using vemocommon::utils::ScopedEnv;
  const std::string set_it =
      " Set VEMO_HOST_ID to the server's fully qualified name (such as server.example.org).";
  const std::string from_resolver =
      "the server's name was taken from the resolver (the name of the address that this host's "
      "name 'box' resolves to), as ";
  struct Case {
    const char* name;
    const char* hosts;
    std::optional<std::string> host_id, hostname;
    std::string expected;  // the error, or the name when there is none
  } const cases[] = {
      {"loopback address", "127.0.0.1 localhost\n127.0.0.1 box\n", std::nullopt, std::nullopt,
       "Bad fqdn: 'localhost': " + from_resolver +
           "neither VEMO_HOST_ID nor VEMO_HOSTNAME is set." + set_it},
      {"bare host name", "127.0.0.1 localhost\n127.0.1.1 box\n", "", std::nullopt,
       "Bad fqdn: 'box': the server's name was taken from this host's name 'box' (the resolver "
       "knows no fully qualified name for it), as neither VEMO_HOST_ID nor VEMO_HOSTNAME is set." +
           set_it},
      {"invalid id", "127.0.0.1 localhost\n127.0.0.1 box\n", "localhost", "ok.example.org",
       "Bad fqdn: 'localhost': " + from_resolver +
           "VEMO_HOST_ID holds no valid fully qualified name." + set_it},
      {"invalid hostname", "127.0.0.1 localhost\n127.0.0.1 box\n", "", "not a name",
       "Bad fqdn: 'localhost': " + from_resolver +
           "VEMO_HOSTNAME holds no valid fully qualified name." + set_it},
      {"resolver's fqdn", "127.0.0.1 localhost\n127.0.1.1 box.example.org box\n", std::nullopt,
       std::nullopt, "box.example.org"},
  };
  support::TempDir dir("fqdn");
  const fs::path hosts = dir / "hosts";
  support::write_file(hosts, "");
  support::PrivateHostNames names(hosts, "box");
  ASSERT_EQ(names.error(), "");
  for (const auto& c : cases) {
    support::write_file(hosts, c.hosts);
    ScopedEnv id("VEMO_HOST_ID", c.host_id);
    ScopedEnv name("VEMO_HOSTNAME", c.hostname);
    std::string got;
    try {
      got = VU::getfqdn();
    } catch (const vemocommon::ValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A name asked for is no server's name: its error stays the plain one.
  support::write_file(hosts, "127.0.0.1 localhost\n");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { VU::getfqdn("localhost"); }),
            "Bad fqdn: 'localhost'");
}

TEST(RemoveDirectory, RemovesTreesButNeverThroughLinks) {
  support::TempDir dir("rmdir");
  fs::create_directories(dir / "a" / "b");
  support::write_file(dir / "a" / "b" / "f", "x");
  fs::create_directories(dir / "keep");
  support::write_file(dir / "keep" / "k", "x");
  fs::create_directory_symlink(dir / "keep", dir / "a" / "link");
  fs::create_directory_symlink(dir / "keep", dir / "toplink");
  VU::removeDirectory(dir / "a");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "keep" / "k"));
  EXPECT_THROW(VU::removeDirectory(dir / "toplink"), vemocommon::OSError);
  EXPECT_TRUE(fs::exists(dir / "keep" / "k"));
  EXPECT_THROW(VU::removeDirectory(dir / "missing"), vemocommon::FileNotFoundError);
}

TEST(Chunk, GroupsTakenAsAsked) {
  int pulled = 0;
  auto chunks = VU::chunk<int>(
      [&]() -> std::optional<int> {
        if (pulled == 7) return std::nullopt;
        return ++pulled;
      },
      3);
  EXPECT_EQ(pulled, 0);
  EXPECT_EQ(chunks.next(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pulled, 3);
  EXPECT_EQ(chunks.next(), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(chunks.next(), (std::vector<int>{7}));
  EXPECT_EQ(chunks.next(), std::nullopt);
  EXPECT_THROW(VU::chunk<int>([] { return std::optional<int>(); }, 0), vemocommon::ValueError);
}

TEST(Timestamp, LocalTimeOfGivenSeconds) {
  // Noon of 2 January 1971 UTC is 2 January in every time zone.
  EXPECT_EQ(VU::timestamp(86400 * 366 + 43200, true), "1971-01-02");
  const std::string full = VU::timestamp(86400 * 366 + 43200);
  EXPECT_EQ(full.substr(0, 11), "1971-01-02 ");
  EXPECT_EQ(full.size(), 19u);
}

}  // namespace

namespace {

// The probe's commands as a reviewer runs them: definitions that bash evaluates, and the files
// find lists.
TEST(UtilProbe, BashDefinitionsAndFoundFiles) {
  support::TempDir dir("util_probe");
  const auto defs = support::run(
      {support::probe(), "util", "object-to-bash", R"({"a":"$(touch pwn)`x`\"q"})"}, dir.path());
  ASSERT_EQ(defs.status, 0) << defs.err;
  const auto r =
      support::run({"bash", "-c", defs.out + "printf '%s' \"${RESULT[0]}\""}, dir.path());
  EXPECT_EQ(r.out, "a=$(touch pwn)`x`\"q");
  EXPECT_FALSE(fs::exists(dir / "pwn"));

  fs::create_directories(dir / "t" / "d");
  support::write_file(dir / "t" / "d" / "x.gz", "x");
  support::write_file(dir / "t" / "y.gz", "x");
  support::write_file(dir / "t" / "z.txt", "x");
  const auto found = support::run(
      {support::probe(), "util", "find-files", (dir / "t").string(), "--include-file", "\\.gz$"},
      dir.path());
  ASSERT_EQ(found.status, 0) << found.err;
  std::set<std::string> lines;
  for (std::size_t pos = 0, lf; (lf = found.out.find('\n', pos)) != std::string::npos; pos = lf + 1)
    lines.insert(found.out.substr(pos, lf - pos));
  EXPECT_EQ(lines, (std::set<std::string>{"d/x.gz", "y.gz"}));
  const auto bad = support::run({support::probe(), "util", "bf-decrypt", "abc", "00"}, dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "!BlowfishError: Unable to prepare key: Odd-length hexadecimal text\n");
}

}  // namespace
