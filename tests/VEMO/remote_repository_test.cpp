// HTTP and WebDAV repositories against apache2 (TLS from a test CA, basic authentication, an
// access log that shows what reached the server) and against small misbehaving servers: ranges
// asked and honoured, a server that ignores them, replies without length or cut short, listings
// cached only when recursive, uploads, deletes, and the URL errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/depot_sync.hpp"
#include "VEMO/Util/Repository/factory.hpp"
#include "VEMO/Util/Repository/http_repository.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/version.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/client/service_peers.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

namespace R = VEMO::Util::Repository;
namespace fs = std::filesystem;
using service_peers::Apache;
using service_peers::ApacheOptions;
using service_peers::KeyPair;
using vemocommon::Map;
using vemocommon::Value;

std::string remote_pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919 + 13) >> 3);
  return out;
}

class RemoteRepository : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new support::TempDir("repocerts", support::Reach::everyone);
    ca_ = service_peers::make_ca(certs_->path(), "Repo CA");
    other_ca_ = service_peers::make_ca(certs_->path(), "Other CA");
    server_ = service_peers::make_cert(certs_->path(), ca_, "localhost");
  }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    fs::create_directories(root_ / "depot" / "prod" / "sub");
    support::write_file(root_ / "depot" / "prod" / "big.bin", big_);
    support::write_file(root_ / "depot" / "prod" / "sub" / "a b.txt", "blank\n");
    apache_ = std::make_unique<Apache>(
        tmp_ / "apache", root_,
        ApacheOptions{
            .tls = server_, .basic_auth = std::pair{"u", "secret-pw"}, .access_log = true});
  }
  std::string dav_url() const {
    return "webdavs://u:secret-pw@127.0.0.1:" + std::to_string(apache_->port()) + "/depot";
  }
  Map ca_options() const { return {{"ca_cert_file", Value(ca_.cert)}}; }
  // Lines of the access log once `n` requests have been logged.
  std::vector<std::string> logged(std::size_t n) const {
    EXPECT_TRUE(support::eventually([&] { return apache_->access_lines().size() >= n; }))
        << apache_->access_lines().size();
    return apache_->access_lines();
  }

  static support::TempDir* certs_;
  static KeyPair ca_, other_ca_, server_;
  support::TempDir tmp_{"remoterepo", support::Reach::everyone};
  fs::path root_ = tmp_ / "root";
  std::string big_ = remote_pattern(3 * 1024 * 1024 + 77);
  std::unique_ptr<Apache> apache_;
};
support::TempDir* RemoteRepository::certs_ = nullptr;
KeyPair RemoteRepository::ca_, RemoteRepository::other_ca_, RemoteRepository::server_;

TEST_F(RemoteRepository, DownloadsWholeFilesAndTheRangesAsked) {
  auto repo = R::getRepository(dav_url(), ca_options());
  ASSERT_EQ(repo->getClass(), "WebDAVRepository");
  const struct {
    int64_t start, end;
    std::string expected, log_tail;
  } cases[] = {
      {-1, -1, big_, " 200 " + std::to_string(big_.size()) + " -"},
      {1000, -1, big_.substr(1000), " 206 " + std::to_string(big_.size() - 1000) + " bytes=1000-"},
      {-1, 99, big_.substr(0, 100), " 206 100 bytes=0-99"},
      {5, 9, big_.substr(5, 5), " 206 5 bytes=5-9"},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    const fs::path out = tmp_ / "out.bin";
    VEMO::Util::Message::ProgressSubject progress(Value("p"));
    repo->download("prod/big.bin", out.string(), &progress, c.start, c.end);
    EXPECT_EQ(support::read_file(out), c.expected) << c.log_tail;
    EXPECT_EQ(progress.getState(), static_cast<int64_t>(c.expected.size()));
    const auto lines = logged(++requests);
    EXPECT_EQ(lines.back(), "GET /depot/prod/big.bin" + c.log_tail);
  }
  EXPECT_EQ(support::error_of<vemocommon::RepositoryError>([&] {
              repo->download("prod/missing", (tmp_ / "m").string());
            }).substr(0, 80),
            ("Repository error: Failed to download '/prod/missing' to '" + (tmp_ / "m").string() +
             "': 404 - ")
                .substr(0, 80));
  // The password never shows: it is masked in every log line.
  const auto secrets = vemocommon::logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "secret-pw"), secrets->end());
}

// Under a limit each piece the network hands over is written in the limiter's steps: a body
// of many pieces, held back, arrives whole.
TEST_F(RemoteRepository, ALargeBodyArrivesWholeUnderALimit) {
  const std::string huge = remote_pattern(9 * 1024 * 1024 + 5);
  support::write_file(root_ / "depot" / "prod" / "huge.bin", huge);
  auto repo = R::getRepository(dav_url(), ca_options());
  repo->setMaxBandwidth(Value(int64_t{40} * 1000 * 1000));  // bytes per second
  const fs::path out = tmp_ / "huge.out";
  repo->download("prod/huge.bin", out.string());
  EXPECT_TRUE(support::read_file(out) == huge);
}

// A paused download waits inside the network's callback; the wait is the caller's, not the
// server's silence, so a pause longer than the read time-out must not end the download. A body
// of one piece: the time-out is checked right after the paused piece, with no later piece
// between.
TEST_F(RemoteRepository, APauseLongerThanTheReadTimeoutDoesNotEndTheDownload) {
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  Map options = ca_options();
  options["readTimeout"] = Value(int64_t{2});
  auto repo = R::getRepository(dav_url(), options);
  VEMO::Util::Repository::PauseEvent pause(false);
  const auto paused_at = clock->monotonic();
  // The transfer's half-second pauses move the manual clock; the pause ends after ten seconds
  // of them, five times the time-out (or when the download ended without pausing: a failure
  // before the body must fail the test, not hang it).
  std::atomic<bool> returned{false};
  std::thread resume([&] {
    while (!returned && clock->monotonic() - paused_at < std::chrono::seconds(10))
      std::this_thread::yield();
    pause.set();
  });
  const fs::path out = tmp_ / "paused.out";
  const std::string err = support::error_of<vemocommon::RepositoryError>(
      [&] { repo->download("prod/sub/a b.txt", out.string(), nullptr, -1, -1, &pause); });
  returned = true;
  resume.join();
  EXPECT_EQ(err, "<no error>");
  EXPECT_EQ(support::read_file(out), "blank\n");
}

TEST_F(RemoteRepository, AForeignCaOrNoCredentialsFail) {
  R::WebDAVRepository foreign(dav_url(), {{"caCertFile", Value(other_ca_.cert)}});
  const std::string err = support::error_of<vemocommon::RepositoryError>(
      [&] { foreign.download("prod/big.bin", (tmp_ / "x").string()); });
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  R::WebDAVRepository anonymous("webdavs://127.0.0.1:" + std::to_string(apache_->port()) + "/depot",
                                ca_options());
  EXPECT_NE(support::error_of<vemocommon::RepositoryError>([&] {
              anonymous.content("prod");
            }).find("Failed to list dir '/prod': 401 - "),
            std::string::npos);
}

TEST_F(RemoteRepository, RecursiveListingsAreCachedForAMinuteUntilAnUpload) {
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  R::WebDAVRepository repo(dav_url(), ca_options());
  const auto names = [](const std::vector<R::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
      out.push_back(e.at("type").text() + ":" + e.at("path").text() + ":" +
                    std::to_string(e.at("size").as_int()));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> tree = {"dir:sub:0", "file:big.bin:" + std::to_string(big_.size()),
                                         "file:sub/a b.txt:6"};
  EXPECT_EQ(names(repo.content("prod", true)), tree);
  EXPECT_EQ(names(repo.content("/prod", true)), tree);
  EXPECT_EQ(logged(1).size(), 1u);
  EXPECT_EQ(names(repo.content("prod", false)),
            (std::vector<std::string>{"dir:sub:0", "file:big.bin:" + std::to_string(big_.size())}));
  repo.content("prod", false);
  EXPECT_EQ(logged(3).size(), 3u);
  clock->advance(std::chrono::seconds(61));
  repo.content("prod", true);
  EXPECT_EQ(logged(4).size(), 4u);

  const fs::path local = tmp_ / "up.bin";
  support::write_file(local, big_.substr(0, 100000));
  VEMO::Util::Message::ProgressSubject progress(Value("up"));
  repo.upload(local.string(), "prod/sub/up.bin", &progress);
  EXPECT_EQ(progress.getState(), 100000);
  EXPECT_EQ(support::read_file(root_ / "depot" / "prod" / "sub" / "up.bin"),
            big_.substr(0, 100000));
  EXPECT_TRUE(logged(5).back().starts_with("PUT /depot/prod/sub/up.bin 201 ")) << logged(5).back();
  const auto after = names(repo.content("prod", true));
  EXPECT_NE(std::find(after.begin(), after.end(), "file:sub/up.bin:100000"), after.end());
  EXPECT_EQ(logged(6).size(), 6u);

  repo.delete_("prod/sub/up.bin");
  EXPECT_FALSE(fs::exists(root_ / "depot" / "prod" / "sub" / "up.bin"));
  EXPECT_EQ(
      support::error_of<vemocommon::RepositoryError>([&] { repo.delete_("prod/sub/up.bin"); }),
      "Repository error: Failed to delete 'prod/sub/up.bin': 404");
}

TEST_F(RemoteRepository, DepotSyncThroughTheProbeFetchesOnlyWhatChanged) {
  // The product's content file, as the server's packaging writes it.
  const fs::path prod = root_ / "depot" / "prod";
  std::string content = "d 'sub' 0 \n";
  for (const char* rel : {"big.bin", "sub/a b.txt"}) {
    const std::string data = support::read_file(prod / rel);
    content += std::string("f '") + rel + "' " + std::to_string(data.size()) + " " +
               VEMO::Util::md5sum(prod / rel) + "\n";
  }
  support::write_file(prod / "prod.files", content);
  Apache::give_to_server(root_);
  const fs::path local = tmp_ / "local";
  const auto run = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {support::probe(), "depot",        "sync",
                                     dav_url(),        local.string(), "prod"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return support::run(argv, tmp_.path());
  };
  // Method, path and status of each request logged after the first `from`.
  const auto requests_since = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto lines = apache_->access_lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string method, path, status;
      in >> method >> path >> status;
      out.push_back(method + " " + path + " " + status);
    }
    return out;
  };
  const auto refused = run();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("certificate"), std::string::npos) << refused.out;

  const auto first = run({"--ca-cert-file", ca_.cert});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err.find("secret-pw"), std::string::npos);
  EXPECT_EQ(support::read_file(local / "prod" / "big.bin"), big_);
  EXPECT_EQ(support::read_file(local / "prod" / "sub" / "a b.txt"), "blank\n");
  std::size_t seen = logged(1).size();

  ASSERT_EQ(run({"--ca-cert-file", ca_.cert}).status, 0);
  // One GET (the content file) and one PROPFIND per directory.
  ASSERT_TRUE(support::eventually([&] { return apache_->access_lines().size() >= seen + 3; }));
  auto again = requests_since(seen);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again,
            (std::vector<std::string>{"GET /depot/prod/prod.files 200", "PROPFIND /depot/prod/ 207",
                                      "PROPFIND /depot/prod/sub/ 207"}));
  seen = apache_->access_lines().size();

  fs::resize_file(local / "prod" / "big.bin", big_.size() - 1000);
  ASSERT_EQ(run({"--ca-cert-file", ca_.cert}).status, 0);
  EXPECT_EQ(support::read_file(local / "prod" / "big.bin"), big_);
  ASSERT_TRUE(support::eventually([&] { return apache_->access_lines().size() >= seen + 4; }));
  const auto all = apache_->access_lines();
  const std::vector<std::string> tail(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
  EXPECT_EQ(
      std::count_if(tail.begin(), tail.end(),
                    [](const std::string& l) { return l.find(" 206 ") != std::string::npos; }),
      1);
  EXPECT_NE(std::find(tail.begin(), tail.end(),
                      "GET /depot/prod/big.bin 206 1000 bytes=" +
                          std::to_string(big_.size() - 1000) + "-"),
            tail.end());
  EXPECT_EQ(requests_since(seen).size(), 4u);
}

// apache2's WebDAV leaves symbolic links out of its listings: the synchroniser makes the links
// the product's content file records, with the checks of every link (here sub/up is the product's
// top, so zz would lead beside it).
TEST_F(RemoteRepository, DepotSyncMakesTheLinksTheListingLeavesOut) {
  const fs::path prod = root_ / "depot" / "prod";
  fs::create_symlink("big.bin", prod / "lnk");
  fs::create_symlink("..", prod / "sub" / "up");
  std::string content = "d 'sub' 0 \n";
  for (const char* rel : {"big.bin", "sub/a b.txt"})
    content += std::string("f '") + rel + "' " + std::to_string(fs::file_size(prod / rel)) + " " +
               VEMO::Util::md5sum(prod / rel) + "\n";
  content += "l 'lnk' 0 'big.bin'\nl 'sub/up' 0 '.'\nl 'zz' 0 'sub/up/../../x'\n";
  support::write_file(prod / "prod.files", content);
  Apache::give_to_server(root_);
  R::WebDAVRepository repo(dav_url(), ca_options());
  std::vector<std::string> listed;
  for (const auto& e : repo.content("prod", true)) listed.push_back(e.at("path").text());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"big.bin", "prod.files", "sub", "sub/a b.txt"}));

  const fs::path local = tmp_ / "local";
  R::DepotToLocalDirectorySychronizer(repo, local.string(), {"prod"}).synchronize();
  EXPECT_EQ(fs::read_symlink(local / "prod" / "lnk"), "big.bin");
  EXPECT_TRUE(support::read_file(local / "prod" / "lnk") == big_);
  EXPECT_EQ(fs::read_symlink(local / "prod" / "sub" / "up"), "../.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(local / "prod" / "zz")));
}

// A server of one reply per connection, written by Python: "norange" answers 200 with the whole
// body whatever Range says, "nolength" sends the body without Content-Length and closes, "cut"
// promises more than it sends. As a WebDAV server: "dav" answers PROPFIND with the body as its
// listing and any GET with "planted\n"; "padded" answers PROPFIND with 64 MiB of blanks in chunks
// and then holds the connection; "announced" promises a listing of 1 GiB, sends the body and
// holds the connection; "error" answers 500 with the body; "pieces" sends the body in chunks of
// 700 bytes, each of which the client library hands over as a piece of its own.
class OddServer {
 public:
  OddServer(const support::TempDir& dir, const std::string& mode, const std::string& body)
      : port_(support::free_port()) {
    support::write_file(dir.path() / "body", body);
    const std::string script =
        "import socket, sys\n"
        "mode, port, body = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], 'rb').read()\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', port)); s.listen(8)\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    req = b''\n"
        "    while b'\\r\\n\\r\\n' not in req:\n"
        "        d = c.recv(4096)\n"
        "        if not d: break\n"
        "        req += d\n"
        "    if not req:\n"
        "        c.close(); continue\n"
        "    try:\n"
        "        serve(c, mode, req, body)\n"
        "    except OSError:\n"
        "        pass\n"
        "    c.close()\n";
    const std::string serve =
        "def serve(c, mode, req, body):\n"
        "    if mode == 'dav':\n"
        "        if req.startswith(b'PROPFIND'):\n"
        "            c.sendall(b'HTTP/1.1 207 Multi-Status\\r\\nContent-Length: %d\\r\\n"
        "Connection: close\\r\\n\\r\\n' % len(body) + body)\n"
        "        else:\n"
        "            c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 8\\r\\n"
        "Connection: close\\r\\n\\r\\nplanted\\n')\n"
        "    elif mode == 'padded':\n"
        "        c.sendall(b'HTTP/1.1 207 Multi-Status\\r\\nTransfer-Encoding: chunked\\r\\n"
        "\\r\\n')\n"
        "        chunk = b' ' * (1 << 20)\n"
        "        for _ in range(64):\n"
        "            c.sendall(b'%x\\r\\n' % len(chunk) + chunk + b'\\r\\n')\n"
        "        c.recv(1)\n"
        "    elif mode == 'announced':\n"
        "        c.sendall(b'HTTP/1.1 207 Multi-Status\\r\\nContent-Length: 1073741824\\r\\n"
        "\\r\\n' + body)\n"
        "        c.recv(1)\n"
        "    elif mode == 'error':\n"
        "        c.sendall(b'HTTP/1.1 500 Oops\\r\\nContent-Length: %d\\r\\n"
        "Connection: close\\r\\n\\r\\n' % len(body) + body)\n"
        "    elif mode == 'pieces':\n"
        "        c.sendall(b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n"
        "Connection: close\\r\\n\\r\\n' + b''.join(b'%x\\r\\n' % len(body[i:i + 700]) + "
        "body[i:i + 700] + b'\\r\\n' for i in range(0, len(body), 700)) + b'0\\r\\n\\r\\n')\n"
        "    elif mode == 'nolength':\n"
        "        c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\n' + body)\n"
        "    elif mode == 'cut':\n"
        "        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n' % (len(body) + "
        "500)"
        " + body)\n"
        "    else:\n"
        "        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n"
        "\\r\\n' % len(body) + body)\n";
    support::write_file(dir.path() / "odd.py", serve + script);
    child_ = std::make_unique<support::Child>(
        std::vector<std::string>{support::python(), (dir.path() / "odd.py").string(), mode,
                                 std::to_string(port_), (dir.path() / "body").string()},
        dir.path());
    EXPECT_TRUE(support::eventually([&] { return support::port_accepts(port_); }));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }
  std::string dav_url() const { return "webdav://127.0.0.1:" + std::to_string(port_) + "/r"; }

 private:
  int port_;
  std::unique_ptr<support::Child> child_;
};

TEST(RemoteRepositoryOddServers, RangesIgnoredBodiesWithoutLengthAndCutBodies) {
  const std::string body = remote_pattern(200000);
  const struct {
    std::string mode;
    int64_t start;
    std::string error;  // empty: the whole body arrives
  } cases[] = {
      {"norange", 100, "Server ignored the requested range (status 200)"},
      {"norange", -1, ""},
      {"nolength", -1, ""},
      {"cut", -1, "transfer closed with 500 bytes remaining"},
  };
  for (const auto& c : cases) {
    support::TempDir dir{"odd"};
    OddServer server(dir, c.mode, body);
    R::HTTPRepository repo(server.url());
    const fs::path out = dir.path() / "out";
    support::write_file(out, "old content");
    const std::string err = support::error_of<vemocommon::RepositoryError>(
        [&] { repo.download("f", out.string(), nullptr, c.start); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>") << c.mode;
      EXPECT_EQ(support::read_file(out), body) << c.mode;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.mode << ": " << err;
    }
  }
}

// Under a limit the limiter is handed reads of the size it answered, as from a file, however
// small the pieces the network hands over: each read but the last is the answer to the one
// before. Counted piece by piece, its reads shrank to the pieces and the ends of cut ones, and
// its pauses between them held a transfer far below its limit. The pauses move a test clock.
TEST(RemoteRepositoryOddServers, UnderALimitTheLimiterIsHandedTheReadsItAskedFor) {
  const std::string body = remote_pattern(4000000);
  const double limit = 1000000;  // bytes per second
  support::TempDir dir{"odd"};
  OddServer server(dir, "pieces", body);
  double now = 0;
  // At each read handed to the limiter: the bytes moved so far and the answer then in force.
  std::vector<std::pair<int64_t, int64_t>> reads;
  R::HTTPRepository* repo = nullptr;
  R::HTTPRepository repository(
      server.url(), {{"maxBandwidth", Value(static_cast<int64_t>(limit))}},
      R::SpeedLimiterSeams{.now =
                               [&] {
                                 reads.emplace_back(repo->bytesTransfered(), repo->bufferSize());
                                 return now;
                               },
                           .sleep = [&](double seconds) { now += seconds; },
                           .make_counter = {}});
  repo = &repository;
  const fs::path out = dir.path() / "out";
  repository.download("f", out.string());
  EXPECT_TRUE(support::read_file(out) == body);
  ASSERT_GE(reads.size(), 3u);
  int64_t before = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto [moved, asked] = reads[i];
    if (i + 1 < reads.size())
      ASSERT_EQ(moved - before, asked) << "read " << i;
    else
      EXPECT_LE(moved - before, asked) << "the last read";
    before = moved;
  }
  EXPECT_EQ(before, static_cast<int64_t>(body.size()));
  // Never above the limit, and not far below it (each pause pays for the read after it, the last
  // one for a read that never comes).
  const double rate = static_cast<double>(body.size()) / now;
  EXPECT_LE(rate, limit);
  EXPECT_GE(rate, limit * 0.9);
}

// A listing names what lies in the listed directory: hrefs that climb out (relative, absolute,
// as a URI, percent-encoded), or name another directory, become no entry and no copy of them
// lands outside the destination; relative hrefs and URIs of the directory itself are kept.
TEST(RemoteRepositoryOddServers, AHostileListingNamesNothingOutsideTheListedDirectory) {
  const auto response = [](const std::string& href, bool dir) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
           (dir ? "<D:resourcetype><D:collection/></D:resourcetype>"
                : "<D:getcontentlength>8</D:getcontentlength><D:resourcetype/>") +
           "</D:prop></D:propstat></D:response>";
  };
  std::string listing = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& [href, dir] : std::vector<std::pair<std::string, bool>>{
           {"/r/d/", true},
           {"/r/d/good.txt", false},
           {"sub/", true},
           {"sub/inner.txt", false},
           {"http://elsewhere.invalid/r/d/uri.txt", false},
           {"../../../../escaped-rel", false},
           {"/r/d/../../../../escaped-abs", false},
           {"http://elsewhere.invalid/r/d/../../../../../escaped-uri", false},
           {"/r/d/sub/%2e%2e/%2e%2e/%2e%2e/%2e%2e/escaped-enc", false},
           {"sub/./dot.txt", false},
           {"/r/other/escaped-sibling", false},
       })
    listing += response(href, dir);
  listing += "</D:multistatus>";
  support::TempDir dir{"hostile"};
  OddServer server(dir, "dav", listing);
  R::WebDAVRepository repo(server.dav_url());

  std::vector<std::string> listed;
  for (const auto& e : repo.content("d", true))
    listed.push_back(e.at("type").text() + ":" + e.at("path").text() + ":" + e.at("name").text());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"dir:sub:sub", "file:good.txt:good.txt",
                                      "file:sub/inner.txt:inner.txt", "file:uri.txt:uri.txt"}));

  support::TempDir out{"hostileout"};
  const fs::path dest = out / "a" / "b" / "c" / "d" / "dest";
  repo.copy("d/*", dest.string());
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(out.path()))
    if (e.is_regular_file()) written.push_back(fs::relative(e.path(), dest).string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"good.txt", "sub/inner.txt", "uri.txt"}));
  EXPECT_EQ(support::read_file(dest / "sub" / "inner.txt"), "planted\n");
}

// A reply that is held whole (a listing, an error's text) has a bound: beyond it the request
// ends at once, announced or not, and an error's text shows only its first KiB.
TEST(RemoteRepositoryOddServers, HeldRepliesAreBoundedAndErrorTextsCut) {
  const std::string bound = std::to_string(R::HTTPRepository::DEFAULT_MAX_REPLY_SIZE);
  const struct {
    std::string mode, body, error;
  } cases[] = {
      {"padded", "",
       "Repository error: Failed to list dir '/': Reply of more than " + bound + " bytes refused"},
      {"announced", "<D:multistatus",
       "Repository error: Failed to list dir '/': Reply of more than " + bound + " bytes refused"},
      {"error", std::string(100000, 'E'),
       "Repository error: Failed to list dir '/': 500 - " + std::string(1024, 'E') +
           "... (100000 bytes)"},
  };
  for (const auto& c : cases) {
    support::TempDir dir{"bounded"};
    OddServer server(dir, c.mode, c.body);
    // A client that held the whole reply would wait for the rest and end with this time-out.
    R::WebDAVRepository repo(server.dav_url(), {{"readTimeout", Value(int64_t{20})}});
    EXPECT_EQ(support::error_of<vemocommon::Error>([&] { repo.content(""); }), c.error) << c.mode;
  }
  // The bound is an option.
  support::TempDir dir{"bounded"};
  OddServer server(dir, "dav", std::string(5000, ' ') + "<D:multistatus xmlns:D=\"DAV:\"/>");
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] {
              R::WebDAVRepository(server.dav_url(), {{"max_reply_size", Value(int64_t{4096})}})
                  .content("");
            }),
            "Repository error: Failed to list dir '/': Reply of more than 4096 bytes refused");
  EXPECT_TRUE(R::WebDAVRepository(server.dav_url()).content("").empty());
}

TEST(RemoteRepositoryUrls, OptionsAndBadUrls) {
  R::HTTPRepository repo("https://[::1]/repo/",
                         {{"ip_version", Value("4")}, {"Application", Value("probe/1")}});
  EXPECT_EQ(repo.base_url(), "https://[::1]:443/repo");
  EXPECT_EQ(repo.ipVersion(), "6");
  EXPECT_EQ(repo.application(), "probe/1");
  R::HTTPRepository named("http://h/", {{"ipversion", Value("5")}});
  EXPECT_EQ(named.ipVersion(), "auto");
  EXPECT_EQ(R::WebDAVRepository("webdav://h/x").application(),
            std::string("vemo-webdav-repository/") + VEMO::VERSION);
  EXPECT_EQ(support::error_of<vemocommon::RepositoryError>(
                [] { R::WebDAVRepository("https://u:pw@h/x"); }),
            "Repository error: Bad webdav url: 'https://h/x'");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { R::HTTPRepository("http:///x"); }),
            "Invalid url 'http:///x', hostname missing");
  EXPECT_EQ(R::getRepository("HTTPS://h/x")->getClass(), "HTTPRepository");
}

}  // namespace
