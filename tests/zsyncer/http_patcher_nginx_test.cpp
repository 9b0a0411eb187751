// `vemo-probe zsync patch --remote-url` against nginx (nginx-light, started here on a free
// loopback port with a configuration of its own): the target is rebuilt from a changed seed and
// its remote ranges are fetched in as few requests as 30 ranges a request allow, counted in
// nginx's own access log. The control file comes from zsyncmake.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace fs = std::filesystem;

class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root) : dir_(dir) {
    port_ = support::free_port();
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
      fs::create_directories(dir / sub);
    support::write_file(
        dir / "nginx.conf",
        "daemon off;\nmaster_process on;\nworker_processes 1;\npid " +
            (dir / "nginx.pid").string() + ";\nerror_log " + (dir / "error.log").string() +
            ";\nevents { worker_connections 64; }\nhttp {\n  access_log " +
            (dir / "access.log").string() + ";\n  client_body_temp_path " +
            (dir / "body").string() + ";\n  proxy_temp_path " + (dir / "proxy").string() +
            ";\n  fastcgi_temp_path " + (dir / "fastcgi").string() + ";\n  uwsgi_temp_path " +
            (dir / "uwsgi").string() + ";\n  scgi_temp_path " + (dir / "scgi").string() +
            ";\n  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(port_) + ";\n    root " + root.string() + ";\n  }\n}\n");
    // A group of its own: the master and its worker are stopped together.
    server_ = std::make_unique<support::Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string(), "-c",
                                 (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()},
        support::Streams{.out = dir / "nginx.out", .err = dir / "nginx.err", .own_group = true});
    const bool up =
        support::eventually([&] { return support::port_accepts(port_) || !server_->running(); },
                            std::chrono::seconds(30));
    EXPECT_TRUE(up && server_->running())
        << "nginx did not start: " << support::read_file(dir / "error.log");
  }
  // The master's worker is gone too once this returns (an orphaned worker kept the port).
  ~Nginx() { server_->stop(); }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  std::vector<std::string> access_log() const {
    std::vector<std::string> lines;
    for (auto& line : support::read_lines(dir_ / "access.log"))
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<support::Child> server_;
};

TEST(HttpPatcherNginx, RebuildsTheTargetInAsFewRequestsAsRangesAllow) {
  // nginx's workers may run as another user: the root must be readable to them.
  support::TempDir dir("http_patcher_nginx", support::Reach::everyone);
  fs::create_directories(dir / "www");
  std::mt19937 gen(29);
  std::string target(2'000'000, '\0');
  for (char& c : target) c = char(gen() & 0xff);
  support::write_file(dir / "www" / "t.bin", target);
  ::chmod((dir / "www" / "t.bin").c_str(), 0644);
  // 45 changed places, 40,000 bytes apart: 45 remote ranges, so two requests of 30 and 15.
  std::string seed = target;
  for (int i = 0; i < 45; ++i) seed[std::size_t(i) * 40000 + 7] ^= 0x5a;
  support::write_file(dir / "seed", seed);
  support::Child make({"zsyncmake", "-b", "2048", "-u", "t.bin", "-o", (dir / "t.zsync").string(),
                       (dir / "www" / "t.bin").string()},
                      dir.path());
  ASSERT_EQ(make.wait(), 0);

  Nginx nginx(dir / "nginx", dir / "www");
  support::Child patch({support::probe(), "zsync", "patch", (dir / "t.zsync").string(),
                        (dir / "out").string(), "--local", (dir / "seed").string(), "--keep-files",
                        "--remote-url", nginx.url("t.bin"), "--header", "X-Test: 1"},
                       dir.path());
  ASSERT_EQ(patch.wait(), 0) << patch.err();
  const auto result = vemocommon::utils::json_decode(patch.out());
  const int64_t ranges = result.as_map().at("remote_instructions").as_int();
  EXPECT_EQ(ranges, 45);
  const auto log = nginx.access_log();
  EXPECT_EQ(int64_t(log.size()), (ranges + 29) / 30);
  for (const auto& line : log)
    EXPECT_NE(line.find("\"GET /t.bin HTTP/1.1\" 206 "), std::string::npos) << line;
  EXPECT_EQ(result.as_map().at("requests").as_int(), int64_t(log.size()));
  // The digest against sha1sum of nginx's file, and the bytes themselves.
  support::Child sha({"sha1sum", (dir / "www" / "t.bin").string()}, dir.path());
  ASSERT_EQ(sha.wait(), 0);
  EXPECT_EQ(result.as_map().at("digest").as_text(), sha.out().substr(0, 40));
  EXPECT_TRUE(support::read_file(dir / "out") == target);
}

}  // namespace
