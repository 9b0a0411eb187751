// The HTTP range patcher against tests/peers/range_server.py, whose answers take the edge cases
// of range responses (multipart forms, servers that serve fewer, merged or reordered ranges,
// cut bodies, stalls, TLS), and its header map.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "zsyncer/http_patcher.hpp"
#include "zsyncer/instructions.hpp"

namespace {

using namespace zsyncer;
namespace fs = std::filesystem;
using vemocommon::Value;

struct MemoryTarget : TargetFile {
  std::string data;
  void write_at(uint64_t offset, const unsigned char* bytes, std::size_t size) override {
    if (data.size() < offset + size) data.resize(offset + size);
    data.replace(offset, size, reinterpret_cast<const char*>(bytes), size);
  }
};

PatchInstruction remote(uint64_t offset, uint64_t size) {
  return {SOURCE_REMOTE, offset, offset, size};
}

// `count` instructions of `size` bytes, `step` bytes apart.
std::vector<PatchInstruction> spread(int count, uint64_t size, uint64_t step) {
  std::vector<PatchInstruction> out;
  for (int i = 0; i < count; ++i) out.push_back(remote(uint64_t(i) * step, size));
  return out;
}

// The range server on a free loopback port, over a file "f" of 300,000 random bytes.
class RangeServer {
 public:
  explicit RangeServer(const fs::path& dir, bool tls = false) : dir_(dir) {
    fs::create_directories(dir / "root");
    data = support::seeded_bytes(300000, 7);
    support::write_file(dir / "root" / "f", data);
    std::vector<std::string> argv = {
        support::python(), support::source("tests/peers/range_server.py"),
        "--root",          (dir / "root").string(),
        "--port-file",     (dir / "port").string(),
        "--log",           log().string()};
    if (tls) {
      support::Child openssl(
          {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
          dir);
      EXPECT_EQ(openssl.wait(), 0);
      argv.insert(argv.end(),
                  {"--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()});
    }
    server_ = std::make_unique<support::Child>(argv, dir);
    const bool up = support::eventually(
        [&] { return fs::exists(dir / "port") || !server_->running(); }, std::chrono::seconds(30));
    EXPECT_TRUE(up && fs::exists(dir / "port")) << "range server did not start";
    port_ = support::read_file(dir / "port");
    support::write_file(log(), "");
  }
  std::string url(const std::string& mode, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + port_ + "/" + mode + "/f";
  }
  fs::path log() const { return dir_ / "requests.jsonl"; }
  // The requests so far, each its headers as a map of the names as received.
  std::vector<Value> requests() const {
    std::vector<Value> out;
    for (const std::string& line : support::read_lines(log()))
      if (!line.empty()) out.push_back(vemocommon::utils::json_decode(line));
    return out;
  }
  static std::string header(const Value& request, const std::string& name) {
    std::string found = "<none>";
    for (const Value& pair : request.as_map().at("headers").as_list())
      if (pair.as_list()[0].as_text() == name) found = pair.as_list()[1].as_text();
    return found;
  }
  std::string data;

 private:
  fs::path dir_;
  std::string port_;
  std::unique_ptr<support::Child> server_;
};

// The target's bytes of each instruction are the file's.
void expect_written(const MemoryTarget& target, const std::string& data,
                    const std::vector<PatchInstruction>& instructions) {
  for (const auto& i : instructions) {
    ASSERT_GE(target.data.size(), i.target_offset + i.size);
    EXPECT_EQ(target.data.substr(i.target_offset, i.size), data.substr(i.source_offset, i.size))
        << "instruction at " << i.source_offset;
  }
}

// A range server and an empty target per test.
class HttpPatcherTest : public ::testing::Test {
 protected:
  support::TempDir dir{"http_patcher"};
  RangeServer server{dir.path()};
  MemoryTarget target;
};

struct ModeCase {
  std::string mode;
  std::vector<PatchInstruction> instructions;
  std::size_t requests;  // requests sent
  std::string error;     // "" when the run succeeds
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

class HttpPatcherModes : public HttpPatcherTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(HttpPatcherModes, FollowsTheServer) {
  const ModeCase& c = GetParam();
  HTTPPatcher patcher(c.instructions, target, server.url(c.mode));
  const std::string error = support::error_of<vemocommon::Error>([&] { patcher.run(); });
  if (c.error.empty()) {
    EXPECT_EQ(error, "<no error>");
    expect_written(target, server.data, c.instructions);
    EXPECT_EQ(patcher.total_position(), patcher.total_size());
  } else {
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
  EXPECT_EQ(server.requests().size(), c.requests);
  EXPECT_EQ(std::size_t(patcher.request_number()), c.requests);
}

const std::string THREE_RANGES = "bytes=0-99,1000-1099,2000-2099";

INSTANTIATE_TEST_SUITE_P(
    Modes, HttpPatcherModes,
    ::testing::Values(
        ModeCase{"multi", spread(5, 100, 1000), 1, ""}, ModeCase{"multi", {remote(4242, 1)}, 1, ""},
        // RFC 2046: the body may begin with the delimiter, and the boundary may be quoted.
        ModeCase{"bare", spread(3, 100, 1000), 1, ""},
        ModeCase{"reverse", spread(4, 100, 5000), 1, ""},
        // One part over every range and the gaps: more bytes than the instructions hold.
        ModeCase{"merge", spread(3, 100, 1000), 1, ""},
        ModeCase{"lower", spread(3, 20000, 30000), 1, ""},
        ModeCase{"twice", spread(3, 100, 1000), 1, ""},
        // Only the first range each time: followed to the end.
        ModeCase{"first", spread(3, 100, 1000), 3, ""},
        // A delimiter split across two reads, and a part that ends with a read.
        ModeCase{"split-3", {remote(0, 100), remote(200000, 100)}, 1, ""},
        ModeCase{"split-0", {remote(0, 100), remote(200000, 100)}, 1, ""},
        ModeCase{"split-1", {remote(0, 100), remote(200000, 100), remote(250000, 100)}, 1, ""},
        // Of a header sent twice, the last counts.
        ModeCase{"dup", {remote(10, 10)}, 1, ""},
        ModeCase{"whole", spread(2, 100, 1000), 1, "Content-Range header missing"},
        ModeCase{"shifted",
                 {remote(10, 10)},
                 1,
                 "Failed to parse Content-Range: Content-Range bytes 11-20/300000 does not match "
                 "any requested ranges [<PatchInstruction source=-1 source_offset=10 "
                 "target_offset=10 size=10>]"},
        ModeCase{"status", {remote(0, 10)}, 1, "Failed to fetch ranges from http://127.0.0.1:"},
        ModeCase{"cut", {remote(0, 80000), remote(100000, 10000)}, 1, "Failed to read data"},
        ModeCase{"empty",
                 {remote(5000, 10)},
                 1,
                 "Did not process any instructions with the last request ([<PatchInstruction "
                 "source=-1 source_offset=5000 target_offset=5000 size=10>])"}),
    [](const auto& info) {
      std::string name = info.param.mode + "_" + std::to_string(info.index);
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(HttpPatcherTest, ThirtyRangesPerRequestInTheirOrder) {
  auto instructions = spread(31, 10, 100);
  std::swap(instructions[0], instructions[1]);  // neither sorted nor merged
  HTTPPatcher patcher(instructions, target, server.url("multi"));
  patcher.run();
  expect_written(target, server.data, instructions);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string first = "bytes=100-109,0-9";
  for (int i = 2; i < 30; ++i)
    first += "," + std::to_string(i * 100) + "-" + std::to_string(i * 100 + 9);
  EXPECT_EQ(RangeServer::header(requests[0], "Range"), first);
  EXPECT_EQ(RangeServer::header(requests[1], "Range"), "bytes=3000-3009");
}

TEST_F(HttpPatcherTest, AServerServingOnlyTheFirstRangeIsAskedForTheRest) {
  HTTPPatcher patcher(spread(3, 100, 1000), target, server.url("first"));
  patcher.run();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RangeServer::header(requests[0], "Range"), THREE_RANGES);
  EXPECT_EQ(RangeServer::header(requests[1], "Range"), "bytes=1000-1099,2000-2099");
  EXPECT_EQ(RangeServer::header(requests[2], "Range"), "bytes=2000-2099");
}

TEST_F(HttpPatcherTest, HeadersOfTheCallerGoWithEveryRequestAndNothingElse) {
  support::IsolatedLogger log("zsyncer", vemocommon::logging::DEBUG);
  // libcurl would read this itself; the patcher never uses a proxy.
  vemocommon::utils::set_env("http_proxy", "http://127.0.0.1:9");
  auto headers = std::make_shared<CaseInsensitiveDict>(CaseInsensitiveDict{
      {"X-Token", "t1"}, {"accept-encoding", "gzip"}, {"Authorization", "Bearer s3cr3t-v4lue"}});
  HTTPPatcher patcher(spread(3, 100, 1000), target, server.url("first") + "?q=1#frag", headers);
  EXPECT_NO_THROW(patcher.run());
  vemocommon::utils::unset_env("http_proxy");
  // The caller's map now holds the patcher's own headers too.
  EXPECT_EQ(headers->at("Accept-Encoding"), "identity");
  EXPECT_EQ(headers->at("range"), "bytes=2000-2099");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const Value& request : requests) {
    EXPECT_EQ(request.as_map().at("path").as_text(), "/first/f");
    std::vector<std::string> names;
    for (const Value& pair : request.as_map().at("headers").as_list())
      names.emplace_back(pair.as_list()[0].as_text());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Authorization", "Host", "Range",
                                               "X-Token"}));
    EXPECT_EQ(RangeServer::header(request, "X-Token"), "t1");
    EXPECT_EQ(RangeServer::header(request, "Accept-Encoding"), "identity");
  }
  std::string all;
  for (const auto& line : log.capture->lines) all += line + "\n";
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
  EXPECT_NE(all.find("'Authorization': '***secret***'"), std::string::npos) << all;
  EXPECT_NE(all.find("Sending GET request #3 to " + server.url("first") + "?q=1#frag"),
            std::string::npos)
      << all;
}

TEST_F(HttpPatcherTest, ARepeatedPartIsWrittenAgainWithAWarning) {
  support::IsolatedLogger log("zsyncer", vemocommon::logging::WARNING);
  HTTPPatcher patcher(spread(2, 100, 1000), target, server.url("twice"));
  patcher.run();
  ASSERT_EQ(log.capture->records.size(), 1u);
  EXPECT_EQ(log.capture->records[0].get_message(),
            "Instruction <PatchInstruction source=-1 source_offset=0 target_offset=0 size=100> was "
            "processed more than once");
}

TEST_F(HttpPatcherTest, StatusErrorsCarryTheBodyDecodedWithReplacements) {
  HTTPPatcher patcher({remote(0, 10)}, target, server.url("status"));
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { patcher.run(); }),
            "Failed to fetch ranges from " + server.url("status") +
                ": 503 - busy \xEF\xBF\xBD\xEF\xBF\xBD now");
}

TEST_F(HttpPatcherTest, ProgressNeverPassesTheTotal) {
  struct Recorder : ProgressListener {
    std::vector<int64_t> positions;
    void progress_changed(Patcher&, int64_t position, int64_t total, int64_t) override {
      EXPECT_EQ(total, 300);
      positions.push_back(position);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  // The merged part holds 2,100 bytes for 300 wanted.
  HTTPPatcher patcher(spread(3, 100, 1000), target, server.url("merge"));
  patcher.register_progress_listener(recorder);
  patcher.run();
  ASSERT_FALSE(recorder->positions.empty());
  EXPECT_EQ(recorder->positions.back(), 300);
  EXPECT_TRUE(std::is_sorted(recorder->positions.begin(), recorder->positions.end()));
}

// A server that sends wrong bytes under right headers: patch_file keeps the seed, which is
// also the output, and leaves the part file; the same patch from an honest server succeeds.
TEST_F(HttpPatcherTest, PatchFileFromALyingServerKeepsTheSeed) {
  const ZsyncFileInfo info = create_zsync_info(dir / "root" / "f");
  std::string seed = server.data;
  for (std::size_t at : {5000u, 150000u, 299000u}) seed[at] ^= 1;
  for (const std::string mode : {"lie", "multi"}) {
    SCOPED_TRACE(mode);
    support::write_file(dir / "seed", seed);
    std::vector<fs::path> files = {dir / "seed"};
    const auto instructions = get_patch_instructions(info, files);
    PatcherFactory factory = [&](std::vector<PatchInstruction> remote, TargetFile& file) {
      return std::make_unique<HTTPPatcher>(std::move(remote), file, server.url(mode));
    };
    PatchFileOptions options;
    options.sha1 = info.sha1;
    options.length = info.length;
    if (mode == "lie") {
      const std::string error = support::error_of<vemocommon::RuntimeError>(
          [&] { patch_file(files, instructions, factory, options); });
      EXPECT_NE(error.find("where the control file wants " + info.sha1), std::string::npos)
          << error;
      EXPECT_EQ(support::read_file(dir / "seed"), seed);
      // Without options the instructions' own Length and SHA-1 are checked: neither the seed
      // nor another output is touched.
      support::write_file(dir / "out", "old output");
      EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] {
                  patch_file(files, instructions, factory, {.output_file = dir / "out"});
                }).find("where the control file wants " + info.sha1),
                std::string::npos);
      EXPECT_EQ(support::read_file(dir / "out"), "old output");
      EXPECT_EQ(support::read_file(dir / "seed"), seed);
      bool part_left = false;
      for (const auto& e : fs::directory_iterator(dir.path()))
        part_left |= e.path().filename().string().starts_with("seed.zsync-tmp-");
      EXPECT_TRUE(part_left);
    } else {
      patch_file(files, instructions, factory, options);
      EXPECT_EQ(support::read_file(dir / "seed"), server.data);
    }
  }
}

// The Python face: HTTPPatcher is a Patcher that a factory hands to patch_file; what patch_file
// lent to Python (its target, a patcher made over it) refuses use once patch_file has ended;
// errors reach Python with readable text.
TEST_F(HttpPatcherTest, PythonFaceLendsTargetsOnlyForTheCall) {
  // The script runner takes no arguments of the script: the server's URL and file come in the
  // script's first lines.
  support::write_file(dir / "face.py", "import os\nos.chdir('" + dir.path().string() +
                                           "')\nurl, root = '" + server.url("multi") + "', '" +
                                           (dir / "root" / "f").string() + "'\n" + R"PY(
from pathlib import Path
from zsyncer import (Patcher, FilePatcher, HTTPPatcher, ProgressListener, patch_file,
                     create_zsync_info, get_patch_instructions, read_zsync_file)
root = Path(root)
data = root.read_bytes()
info = create_zsync_info(root)
seed = bytearray(data)
seed[5000] ^= 1
seed[200000] ^= 1
Path("seed").write_bytes(seed)
instructions = get_patch_instructions(info, "seed")

kept = {}
class Keep(ProgressListener):
    def progress_changed(self, patcher, position, total, per_second):
        kept["listened"] = patcher

def http_factory(remote, target_file):
    kept["target"] = target_file
    patcher = HTTPPatcher(remote, target_file, url)
    patcher.register_progress_listener(Keep())
    return patcher

patch_file(["seed"], instructions, http_factory, output_file="out", delete_files=False,
           zsync_info=info)
print("http:", Path("out").read_bytes() == data, isinstance(kept["listened"], Patcher))

def file_factory(remote, target_file):
    kept["file"] = FilePatcher(remote, target_file, str(root))
    return kept["file"]

patch_file(["seed"], instructions, file_factory, output_file="out2", delete_files=False)
for name, use in (("listened", lambda: kept["listened"].target_file.write(b"x")),
                  ("target", lambda: kept["target"].write_at(0, b"x")),
                  ("file", lambda: kept["file"].run())):
    try:
        use()
        print(name, "wrote")
    except RuntimeError as e:
        print(name, "raised:", e)
print("outputs:", Path("out").read_bytes() == data, Path("out2").read_bytes() == data)

def liar(remote, target_file):
    return HTTPPatcher(remote, target_file, url.replace("/multi/", "/lie/"))
try:
    patch_file(["seed"], instructions, liar, output_file="seed", zsync_info=info)
except RuntimeError as e:
    print("lie:", "where the control file wants" in str(e), Path("seed").read_bytes() == seed)
# The instructions carry the control file's Length and SHA-1, also through the optimisation;
# a list built by hand carries nothing.
from zsyncer import optimize_instructions
for carried in (instructions, optimize_instructions(get_patch_instructions(info, "seed"))):
    try:
        patch_file(["seed"], carried, liar, output_file="seed")
        print("lie unchecked")
    except RuntimeError as e:
        print("carried:", carried.target_length == len(data), "where the control file wants" in str(e),
              Path("seed").read_bytes() == seed)
print("by hand:", getattr(list(instructions), "target_sha1", "none"))

Path("bad.zsync").write_bytes(b"zsync: 0.6.2\n\xff\xfe garbage\n\n")
try:
    read_zsync_file("bad.zsync")
except ValueError as e:
    print("garbage:", str(e)[str(e).index("':") + 3:])
)PY");
  const auto r = support::run(
      {std::string(VEMO_BINARY_DIR) + "/bin/vemo-script", "run", (dir / "face.py").string()},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string gone =
      " raised: The target file of patch_file is no longer available: the call that lent it has "
      "ended\n";
  EXPECT_EQ(r.out, "http: True True\nlistened" + gone + "target" + gone + "file" + gone +
                       "outputs: True True\nlie: True True\ncarried: True True True\n"
                       "carried: True True True\nby hand: none\n"
                       "garbage: header line without colon '\\xff\\xfe garbage'\n")
      << r.err;
}

TEST_F(HttpPatcherTest, AbortStopsBeforeTheNextRead) {
  HTTPPatcher patcher(spread(3, 100, 1000), target, server.url("multi"));
  patcher.abort();
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { patcher.run(); }), "Aborted");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpPatcherTest, ReadTimeOutEndsAStalledResponse) {
  HTTPPatcher patcher({remote(0, 10)}, target, server.url("stall"),
                      HTTPPatcherOptions{.read_timeout = 0.5});
  EXPECT_THROW(patcher.run(), vemocommon::TimeoutError);
}

TEST(HttpPatcher, TlsIsVerified) {
  support::TempDir dir("http_patcher");
  RangeServer server(dir.path(), true);
  MemoryTarget target;
  // A self-signed certificate that no trust store holds.
  HTTPPatcher patcher({remote(0, 10)}, target, server.url("multi", true));
  const std::string error = support::error_of<vemocommon::OSError>([&] { patcher.run(); });
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_TRUE(server.requests().empty());
}

// zsyncer.HTTPPatcher from a fixture plugin of the agent (tests/peers/http_patcher_face.py).
TEST(HttpPatcherPython, PluginPatchesThroughTheFace) {
  support::TempDir dir("http_patcher_face");
  support::Child face({support::python(), support::source("tests/peers/http_patcher_face.py"),
                       std::string(VEMO_BINARY_DIR) + "/bin/vemo-agent", dir.path().string()},
                      dir.path());
  EXPECT_EQ(face.wait(), 0) << face.out() << face.err();
  EXPECT_EQ(face.out(), "ok\n") << face.err();
}

TEST(CaseInsensitiveDictTest, KeepsLatestSpellingAndFirstOrder) {
  CaseInsensitiveDict d({{"Content-Type", "a"}, {"X-One", "1"}}, {{"content-TYPE", "b"}});
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at("CONTENT-type"), "b");
  EXPECT_EQ(d.display(), "{'content-TYPE': 'b', 'X-One': '1'}");
  d.set("x-one", "2");
  EXPECT_EQ(d.display(), "{'content-TYPE': 'b', 'x-one': '2'}");
  EXPECT_TRUE(d.erase("CONTENT-TYPE"));
  EXPECT_FALSE(d.erase("content-type"));
  d.set("Content-Type", "c");
  EXPECT_EQ(d.display(), "{'x-one': '2', 'Content-Type': 'c'}");
  EXPECT_EQ(d.find("missing"), nullptr);
  EXPECT_EQ(support::error_of<vemocommon::KeyError>([&] { d.at("Missing"); }), "'Missing'");
}

}  // namespace
