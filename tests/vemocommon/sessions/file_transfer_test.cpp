// File transfers in both directions against a private directory: chunk numbering and sizes,
// free names, containment, planted links, the chunk time-out on a test clock, following a
// growing file, and the replies to bad input.
#include "vemocommon/sessions/file_transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "session_harness.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

using namespace session_harness;
using namespace std::chrono_literals;
namespace ft = vemocommon::sessions::file_transfer;
namespace fs = std::filesystem;

const Handler handle_file_transfer = [](MessageRef m, sessions::SendMessage s, std::string sender,
                                        std::optional<std::string> back) {
  return ft::process_messagebus_message(std::move(m), std::move(s), std::move(sender),
                                        std::move(back));
};

Map transfer_message(const std::string& type, const std::string& id, Map extra = {}) {
  Map m{{"type", Value(type)},
        {"sender", Value("user:admin")},
        {"channel", Value("host:agent")},
        {"file_id", Value(id)}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return m;
}

Map upload_request(const std::string& id, const std::string& name, Value destination,
                   bool overwrite = false, const std::string& content_type = "text/plain") {
  return transfer_message("file_upload_request", id,
                          Map{{"content_type", Value(content_type)},
                              {"name", Value(name)},
                              {"destination_dir", destination},
                              {"overwrite", Value(overwrite)}});
}

Map chunk(const std::string& id, int number, const std::string& data, bool last = false) {
  return transfer_message(
      "file_chunk", id,
      Map{{"number", Value(number)}, {"data", Value(Bytes{data})}, {"last", Value(last)}});
}

bool no_transfers() { return ft::get_file_transfers().empty(); }

class FileTransfers : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(support::eventually(no_transfers, 20s)) << "a transfer stayed registered";
  }
  // Uploads `data` in the given pieces and returns the path of the result.
  std::string upload(const std::string& name, const std::vector<std::string>& pieces,
                     bool overwrite = false) {
    const std::string id = messagebus::new_uuid4();
    const auto before = bus.of_type("file_upload_result").size();
    bus.hand(handle_file_transfer, upload_request(id, name, Value(dir.path().string()), overwrite));
    for (std::size_t i = 0; i < pieces.size(); ++i)
      bus.hand(handle_file_transfer,
               chunk(id, static_cast<int>(i) + 1, pieces[i], i + 1 == pieces.size()));
    bus.wait_for_type("file_upload_result", before + 1);
    return *bus.of_type("file_upload_result").back().message->optional_text("path");
  }
  SessionHarness bus;
  support::TempDir dir{"file_transfer"};
};

TEST_F(FileTransfers, DownloadsComeInChunksFromZeroWithAnEmptyLastOne) {
  struct Case {
    std::size_t size;
    Value chunk_size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {655360, Value(), {262144, 262144, 131072, 0}},
      {655360, Value(0), {262144, 262144, 131072, 0}},
      {10, Value(4), {4, 4, 2, 0}},
      {0, Value(), {0}},
      // A larger chunk than the default is not granted: one request must not claim the memory.
      {655360, Value(int64_t{1} << 26), {262144, 262144, 131072, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / ("download" + std::to_string(n));
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    support::write_file(path, content);
    const std::string id = messagebus::new_uuid4();
    const auto before = bus.sent().size();
    bus.hand(handle_file_transfer,
             transfer_message("file_download_request", id,
                              Map{{"path", Value(path.string())}, {"chunk_size", c.chunk_size}}));
    bus.wait([&](const std::vector<Sent>& s) {
      return s.size() > before && s.back().type() == "file_chunk" &&
             s.back().message->get("last").as_bool();
    });
    const auto sent = bus.sent();
    ASSERT_EQ(sent.size() - before, c.chunks.size() + 1) << n;
    const auto& info = *sent[before].message;
    EXPECT_EQ(info.type(), "file_download_information");
    EXPECT_EQ(info.integer("size"), static_cast<int64_t>(c.size));
    EXPECT_EQ(info.back_channel(), "$");
    std::string received;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& m = *sent[before + 1 + i].message;
      EXPECT_EQ(m.text("file_id"), id);
      EXPECT_EQ(m.integer("number"), static_cast<int64_t>(i));
      EXPECT_EQ(m.bytes("data").size(), c.chunks[i]) << n << " chunk " << i;
      EXPECT_EQ(m.get("last").as_bool(), i + 1 == c.chunks.size());
      received += m.bytes("data");
    }
    EXPECT_EQ(received, content);
    EXPECT_TRUE(support::eventually(no_transfers, 10s));
    ++n;
  }
}

// The embedding program may grant larger chunks than the default, up to its own ceiling.
TEST_F(FileTransfers, AConfiguredCeilingGrantsLargerChunksUpToItself) {
  struct RestoreCeiling {
    ~RestoreCeiling() { ft::FileDownload::max_chunk_size = ft::DEFAULT_CHUNK_SIZE; }
  } restore;
  ft::FileDownload::max_chunk_size = 1 << 20;
  const auto path = dir / "large";
  support::write_file(path, std::string(3 << 19, 'x'));
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_file_transfer, transfer_message("file_download_request", id,
                                                  Map{{"path", Value(path.string())},
                                                      {"chunk_size", Value(int64_t{1} << 26)}}));
  const auto sent = bus.wait([&](const std::vector<Sent>& s) {
    return !s.empty() && s.back().type() == "file_chunk" && s.back().message->get("last").as_bool();
  });
  std::vector<std::size_t> sizes;
  for (const auto& s : sent)
    if (s.type() == "file_chunk") sizes.push_back(s.message->bytes("data").size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1 << 20, 1 << 19, 0}));
  EXPECT_TRUE(support::eventually(no_transfers, 10s));
}

TEST_F(FileTransfers, AFollowingDownloadSendsWhatIsAppendedUntilAborted) {
  const auto path = dir / "growing.log";
  support::write_file(path, "first\n");
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_file_transfer,
           transfer_message("file_download_request", id,
                            Map{{"path", Value(path.string())}, {"follow", Value(true)}}));
  bus.wait_for_type("file_chunk");
  EXPECT_TRUE(bus.of_type("file_download_information").at(0).message->get("size").is_null());
  {
    std::ofstream out(path, std::ios::app);
    out << "second\n";
  }
  bus.wait_for_type("file_chunk", 2);
  const auto chunks = bus.of_type("file_chunk");
  EXPECT_EQ(chunks[0].message->bytes("data"), "first\n");
  EXPECT_EQ(chunks[1].message->bytes("data"), "second\n");
  EXPECT_EQ(chunks[1].message->integer("number"), 1);
  EXPECT_FALSE(chunks[1].message->get("last").as_bool());
  bus.hand(handle_file_transfer, transfer_message("file_download_abort_request", id));
  EXPECT_TRUE(support::eventually(no_transfers, 10s));
  EXPECT_EQ(bus.of_type("file_chunk").size(), 2u);
  EXPECT_TRUE(bus.of_type("file_transfer_error").empty());
}

TEST_F(FileTransfers, UploadsTakeTheNextFreeNameWithMode0660OrReplaceTheFile) {
  support::write_file(dir / "report.txt", "old");
  support::write_file(dir / "report.txt.1", "older");
  const auto path = upload("report.txt", {"new ", "content"});
  EXPECT_EQ(path, (dir / "report.txt.2").string());
  EXPECT_EQ(support::read_file(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  const auto response = bus.of_type("file_upload_response").at(0).message;
  EXPECT_EQ(response->optional_text("path"), path);
  EXPECT_EQ(response->channel(), "user:admin");

  // Replacing: a hard link to the old file keeps the old content.
  fs::create_hard_link(dir / "report.txt", dir / "kept");
  EXPECT_EQ(upload("report.txt", {"replaced"}, true), (dir / "report.txt").string());
  EXPECT_EQ(support::read_file(dir / "report.txt"), "replaced");
  EXPECT_EQ(support::read_file(dir / "kept"), "old");

  // An empty file is one empty last chunk.
  EXPECT_EQ(support::read_file(upload("empty", {""})), "");
}

TEST_F(FileTransfers, APlantedLinkIsNeverFollowed) {
  const auto target = dir / "elsewhere";
  fs::create_symlink(target, dir / "report.txt");
  EXPECT_EQ(upload("report.txt", {"data"}), (dir / "report.txt.1").string());
  EXPECT_FALSE(fs::exists(target));
  // Overwriting removes the link itself.
  EXPECT_EQ(upload("report.txt", {"data"}, true), (dir / "report.txt").string());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::is_symlink(dir / "report.txt"));
  EXPECT_EQ(support::read_file(dir / "report.txt"), "data");
}

// No symbolic link on the way below the destination, not even one that stays inside: what is
// written lands exactly where it was named.
TEST_F(FileTransfers, AnUploadThroughALinkedDirectoryIsRefused) {
  support::TempDir outside{"file_transfer_outside"};
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "inside");
  fs::create_directory_symlink(outside.path(), dir / "out");
  const std::string names[] = {"inside/x", "out/x", "inside/deeper/../x"};
  for (const auto& name : names) {
    const std::string id = messagebus::new_uuid4();
    const auto before = bus.of_type("file_transfer_error").size();
    bus.hand(handle_file_transfer, upload_request(id, name, Value(dir.path().string())));
    ASSERT_EQ(bus.of_type("file_transfer_error").size(), before + 1) << name;
    EXPECT_TRUE(bus.of_type("file_upload_response").empty()) << name;
  }
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(support::eventually(no_transfers, 10s));
}

TEST_F(FileTransfers, BadUploadRequestsFailWithTheirTexts) {
  fs::create_directory(dir / "sub");
  struct Case {
    std::string name;
    Value destination;
    std::string content_type;
    std::string error;
  };
  const std::string d = dir.path().string();
  const Case cases[] = {
      {"../x", Value(d), "text/plain", "Invalid name"},
      {"../file-transfer-climbed-out", Value(d), "text/plain", "Invalid name"},
      {"sub/../../x", Value(d), "text/plain", "Invalid name"},
      {".", Value(d), "text/plain", "Invalid name"},
      {"/etc/x", Value(d), "text/plain", "Invalid name"},
      {"", Value(d), "text/plain", "Invalid name"},
      {"x", Value("relative/dir"), "text/plain", "Invalid name"},
      {"x", Value(d), "", "Invalid content_type"},
      {"x", Value(), "text/plain", "Invalid destination_dir"},
  };
  for (const auto& c : cases) {
    const std::string id = messagebus::new_uuid4();
    const auto request = bus.hand(handle_file_transfer,
                                  upload_request(id, c.name, c.destination, false, c.content_type));
    const auto errors = bus.of_type("file_transfer_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(error_message(errors.back()), c.error) << c.name;
    EXPECT_EQ(errors.back().message->ref_id(), request->id());
    EXPECT_EQ(errors.back().message->text("file_id"), id);
    EXPECT_FALSE(errors.back().message->back_channel().has_value());
  }
  EXPECT_TRUE(support::eventually(no_transfers, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bus.of_type("file_transfer_error").size(), std::size(cases)) << "a second error";
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "file-transfer-climbed-out"));

  // A name below the destination is fine.
  EXPECT_EQ(upload("sub/inner", {"x"}), (dir / "sub" / "inner").string());
}

TEST_F(FileTransfers, AWrongChunkNumberFailsAndThenTheStopBeforeCompletion) {
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_file_transfer, upload_request(id, "numbered", Value(dir.path().string())));
  const auto bad = bus.hand(handle_file_transfer, chunk(id, 0, "data"));
  bus.wait_for_type("file_transfer_error", 2);
  const auto errors = bus.of_type("file_transfer_error");
  EXPECT_EQ(error_message(errors[0]), "Expected chunk number 1");
  EXPECT_EQ(errors[0].message->ref_id(), bad->id());
  EXPECT_EQ(error_message(errors[1]), "File transfer stopped before completion");
  EXPECT_FALSE(errors[1].message->ref_id().has_value());
  EXPECT_LE(errors[1].at - errors[0].at, 2s);
  EXPECT_EQ(support::read_file(dir / "numbered"), "");
}

TEST_F(FileTransfers, AnAbortedUploadReportsTheStopAndKeepsThePart) {
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_file_transfer, upload_request(id, "partial", Value(dir.path().string())));
  bus.hand(handle_file_transfer, chunk(id, 1, "part"));
  bus.hand(handle_file_transfer, transfer_message("file_download_abort_request", id));
  bus.wait_for_type("file_transfer_error");
  EXPECT_EQ(error_message(bus.of_type("file_transfer_error").at(0)),
            "File transfer stopped before completion");
  EXPECT_EQ(support::read_file(dir / "partial"), "part");
}

TEST_F(FileTransfers, AnUploadWithoutChunksTimesOutAfterThreeHundredSeconds) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_file_transfer, upload_request(id, "slow", Value(dir.path().string())));
  bus.hand(handle_file_transfer, chunk(id, 1, "a"));
  clock->advance(std::chrono::seconds(295));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bus.of_type("file_transfer_error").empty());
  clock->advance(std::chrono::seconds(10));
  bus.wait_for_type("file_transfer_error");
  EXPECT_EQ(error_message(bus.of_type("file_transfer_error").at(0)),
            "File transfer timed out while waiting for next chunk");
}

TEST_F(FileTransfers, RoutingErrors) {
  const std::string unknown = messagebus::new_uuid4();
  const auto orphan = bus.hand(handle_file_transfer, chunk(unknown, 1, "x"));
  auto errors = bus.of_type("file_transfer_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(error_message(errors[0]), "FileTransfer " + unknown + " not found");
  EXPECT_EQ(errors[0].message->ref_id(), orphan->id());
  EXPECT_EQ(errors[0].message->channel(), "user:admin");

  const std::string missing = messagebus::new_uuid4();
  bus.hand(handle_file_transfer, transfer_message("file_download_request", missing,
                                                  Map{{"path", Value((dir / "none").string())}}));
  bus.hand(handle_file_transfer,
           transfer_message("file_download_request", messagebus::new_uuid4()));
  errors = bus.of_type("file_transfer_error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(error_message(errors[1]),
            "File '" + (dir / "none").string() + "' is missing or file path is incorrect");
  EXPECT_EQ(error_message(errors[2]), "File path missing");

  // A duplicate request fails and stops the running upload too.
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_file_transfer, upload_request(id, "dup", Value(dir.path().string())));
  bus.hand(handle_file_transfer, upload_request(id, "dup", Value(dir.path().string())));
  bus.wait_for_type("file_transfer_error", 5);
  errors = bus.of_type("file_transfer_error");
  EXPECT_THAT(error_message(errors[3]),
              testing::StartsWith("File upload already running: FileUpload((file_upload_request, "
                                  "host:agent, user:admin))"));
  EXPECT_EQ(error_message(errors[4]), "File transfer stopped before completion");
}

}  // namespace
