// Partition images, wiping and resizing on fake tools that print output recorded from the real
// partclone 0.3.23 and ntfsclone 2022.10.3: progress lines rewritten with carriage returns, cut
// into chunks anywhere; the totals; success words next to the exit status; image types by
// their head; caller-named pipes; dd_rescue's and shred's progress; ntfsresize's sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/Posix/tool_output.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/exceptions.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/scripted_tools.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

namespace P = VEMO::System::Posix;
using VEMO::Util::Message::ProgressSubject;
using vemocommon::Map;
using vemocommon::Value;

const std::string kBar = "\r" + std::string(80, ' ') + "\r";

// partclone.ext4 --rescue --clone --force --source ... --overwrite ... (0.3.23), stderr merged.
const std::string kPartcloneSave =
    "Partclone v0.3.23 http://partclone.org\nStarting to clone device (d53_p.img) to image "
    "(d53_p.pcl)\nReading Super Block\nCalculating bitmap... Please wait... \n" +
    kBar +
    "Elapsed: 00:00:01, Remaining: 00:00:00, Completed: 100.00%\nTotal Time: 00:00:01, "
    "100.00% completed!\ndone!\nFile system:  EXTFS\nDevice size:   21.0 MB = 20480 Blocks\n"
    "Space in use:   2.7 MB = 2645 Blocks\nFree Space:    18.3 MB = 17835 Blocks\nBlock size:   "
    "1024 Byte\n" +
    kBar + "Elapsed: 00:00:01, Remaining: 00:01:39, Completed:   1.00%,   0.00byte/min,\n" + kBar +
    "current block:          0, total block:      20480, Complete:   0.00%\x1b[A\r" + kBar +
    "Elapsed: 00:00:02, Remaining: 00:00:00, Completed:  62.50%, Rate:  81.25MB/min,\n" + kBar +
    "current block:       9378, total block:      20480, Complete: 100.00%\r\nTotal Time: "
    "00:00:02, Ave. Rate:   1.5GB/min, 100.00% completed!\nSyncing... OK!\nPartclone "
    "successfully cloned the device (d53_p.img) to the image (d53_p.pcl)\nCloned successfully.\n";

// partclone.restore (0.3.23) of the same image.
const std::string kPartcloneRestore =
    "Partclone v0.3.23 http://partclone.org\nStarting to restore image (d53_p.pcl) to device "
    "(d53_r.img)\nCalculating bitmap... Please wait...\ndone!\nFile system:  EXTFS\nDevice "
    "size:   21.0 MB = 20480 Blocks\nSpace in use:   2.7 MB = 2645 Blocks\n" +
    kBar + "Elapsed: 00:00:01, Remaining: 00:01:39, Completed:  41.00%,   0.00byte/min,\n" +
    "Total Time: 00:00:02, Ave. Rate:   81.3MB/min, 100.00% completed!\nSyncing... OK!\n"
    "Partclone successfully restored the image (d53_p.pcl) to the device (d53_r.img)\n";

// ntfsclone --restore-image --overwrite DEV IMAGE (2022.10.3).
const std::string kNtfscloneRestore =
    "ntfsclone v2022.10.3 (libntfs-3g)\nNtfsclone image version: 10.1\nCluster size           : "
    "4096 bytes\nSpace in use           : 3 MB (12.2%)   \nRestoring NTFS from image ...\n 15.97 "
    "percent completed\r 31.95 percent completed\r 95.85 percent completed\r100.00 percent "
    "completed\nSyncing ...\n";

// Every message and state a subject shows, in order.
struct Seen : VEMO::Util::Message::ProgressObserver {
  std::vector<std::string> messages;
  std::vector<int64_t> states;
  void messageChanged(VEMO::Util::Message::Subject&, const std::string& m) override {
    messages.push_back(m);
  }
  void progressChanged(VEMO::Util::Message::Subject&, int64_t state, double, double, int64_t,
                       int64_t) override {
    if (states.empty() || states.back() != state) states.push_back(state);
  }
};

class ImageToolDisk : public testing::Test {
 protected:
  void SetUp() override {
    P::clear_which_cache();
    image = (dir / "disk.img").string();
    support::write_file(image, std::string(1 << 20, '\0'));
    tools.add("partprobe", {});
    tools.plain().add("modprobe", {""});
    disk = std::make_unique<P::Harddisk>(Value(image));
    subject.attachObserver(seen);
  }
  void TearDown() override { P::clear_which_cache(); }

  std::string add_partition(int number, const std::string& fs, int64_t size) {
    const std::string path = (dir / ("part" + std::to_string(number))).string();
    support::write_file(path, std::string(4096, '\0'));
    Map rec;
    rec["device"] = Value(path);
    rec["number"] = Value(number);
    rec["fs"] = Value(fs);
    rec["size"] = Value(size);
    rec["secStart"] = Value(2048);
    rec["secSize"] = Value(size / 512);
    disk->partitions.push_back(rec);
    return path;
  }
  // A program that prints `err` on standard error and `out` on standard output, then exits.
  void add_stream_tool(const std::string& name, const std::string& err, const std::string& out,
                       int status = 0) {
    const auto base = tools.plain().dir() / name;
    support::write_file(base.string() + ".err", err);
    support::write_file(base.string() + ".out", out);
    support::write_file(base, "#!/usr/bin/python3\nimport sys\nopen('" + base.string() +
                                  ".record', 'a').write(' '.join(sys.argv[1:]) + '\\n')\n"
                                  "sys.stdout.write(open('" +
                                  base.string() +
                                  ".out').read())\n"
                                  "sys.stdout.flush()\nsys.stderr.write(open('" +
                                  base.string() + ".err').read())\nsys.exit(" +
                                  std::to_string(status) + ")\n");
    ::chmod(base.c_str(), 0755);
  }

  support::TempDir dir{"images"};
  support::ScriptedTools tools;
  std::shared_ptr<vemocommon::utils::ManualClock> clock =
      std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped{clock};
  std::string image;
  std::unique_ptr<P::Harddisk> disk;
  ProgressSubject subject{Value("progress")};
  Seen seen;
};

TEST(ToolOutput, ChunksCutAnywhereGiveTheSameLines) {
  P::ToolOutputLines whole;
  std::vector<std::string> expected = whole.feed(kPartcloneSave);
  const auto non_empty = [](std::vector<std::string> v) {
    std::erase(v, std::string());
    return v;
  };
  expected = non_empty(expected);
  ASSERT_GT(expected.size(), 15u);
  // Every chunk size, and a cut at every single position: a "\r\n" cut in two gives one
  // empty line more, nothing else changes.
  for (std::size_t size = 1; size <= 129; size += (size < 8 ? 1 : 11)) {
    P::ToolOutputLines cut;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < kPartcloneSave.size(); at += size)
      for (auto& l : cut.feed(std::string_view(kPartcloneSave).substr(at, size))) got.push_back(l);
    EXPECT_EQ(non_empty(got), expected) << "chunks of " << size;
    EXPECT_EQ(cut.last_message(), "Cloned successfully.");
  }
  for (std::size_t at = 1; at < kPartcloneSave.size(); ++at) {
    P::ToolOutputLines cut;
    auto got = cut.feed(std::string_view(kPartcloneSave).substr(0, at));
    for (auto& l : cut.feed(std::string_view(kPartcloneSave).substr(at))) got.push_back(l);
    ASSERT_EQ(non_empty(got), expected) << "cut at " << at;
  }
  // A chunk that completes no line keeps the last message and the incomplete part.
  P::ToolOutputLines lines;
  lines.feed("first\nsec");
  EXPECT_EQ(lines.last_message(), "first");
  EXPECT_EQ(lines.feed("ond part"), std::vector<std::string>{});
  EXPECT_EQ(lines.last_message(), "first");
  EXPECT_EQ(lines.feed("\r"), std::vector<std::string>{"second part"});
  // Latin-1 bytes arrive as text.
  EXPECT_EQ(lines.feed("gr\xfc\xdf\n"), std::vector<std::string>{"gr\xc3\xbc\xc3\x9f"});
}

TEST_F(ImageToolDisk, SavingReadsTotalsAndProgressOfARecordedPartcloneRun) {
  const std::string part = add_partition(1, "ext4", 20 << 20);
  const std::string out = (dir / "p.pcl").string();
  tools.add("partclone.ext4", {{"--rescue --clone --force --source " + part + " --overwrite " + out,
                                {{kPartcloneSave}}}});
  const Map result = disk->saveImage(Value(1), Value(out), &subject);
  EXPECT_EQ(*result.find("TotalTime"), Value("00:00:02"));
  EXPECT_EQ(*result.find("AveRate"), Value("1536.0"));
  EXPECT_EQ(*result.find("AveUnit"), Value("MB/min"));
  EXPECT_EQ(subject.getEnd(), 100);
  // Setting the end shows the state 0; "Space in use" starts the image data in this partclone,
  // and "Completed:  62.50%" rounds to the even 62.
  EXPECT_EQ(seen.states, (std::vector<int64_t>{0, 1, 62}));
  const std::vector<std::string> want = {"Scanning filesystem", "File system:EXTFS",
                                         "Device size:21.0 MB = 20480 Blocks",
                                         "Space in use:2.7 MB = 2645 Blocks", "Creating image"};
  EXPECT_EQ(seen.messages, want);
  // The operation waited three seconds on the clock before closing.
  EXPECT_EQ(clock->monotonic() - vemocommon::utils::ManualClock().monotonic(),
            std::chrono::seconds(3));
}

TEST_F(ImageToolDisk, TotalsInMegabytesStayAsPrinted) {
  const std::string part = add_partition(1, "ext4", 20 << 20);
  tools.add("partclone.ext4",
            {{"--rescue --clone --force --source " + part + " --overwrite x",
              {{"Total Time: 00:01:05, Ave. Rate: 900.2MB/min, 100.00% completed!\n"
                "Partclone successfully cloned\n"}}}});
  const Map result = disk->saveImage(Value(1), Value("x"));
  EXPECT_EQ(*result.find("TotalTime"), Value("00:01:05"));
  EXPECT_EQ(*result.find("AveRate"), Value("900.2"));
  EXPECT_EQ(*result.find("AveUnit"), Value("MB/min"));
}

TEST_F(ImageToolDisk, SavingFailsOnFailWordsMissingSuccessAndExitStatus) {
  const std::string part = add_partition(1, "ext4", 20 << 20);
  const std::string args = "--rescue --clone --force --source " + part + " --overwrite img";
  struct Case {
    support::ScriptedAnswer answer;
    std::string error;
  } cases[] = {
      // Success words, then a failing status: the status decides.
      {{"Partclone successfully cloned\n", 1},
       "Failed: partclone ended with exit status 1:\n"
       "Partclone successfully cloned"},
      {{"File system:  EXTFS\nSpace in use: 2 MB\nElapsed: 00:00:01, Completed: 5.00%\n"},
       "Failed: Elapsed: 00:00:01, Completed: 5.00%"},
      {{"Reading\nPartclone fail, please check /var/log/partclone.log !\nmore"},
       "Failed: Reading\nPartclone fail, please check /var/log/partclone.log !\nmore"},
  };
  for (const auto& c : cases) {
    tools.add("partclone.ext4", {{args, {c.answer}}});
    struct Hook : P::SystemSpecificHook {
      int errors = 0;
      void error(const P::HookOperation& op, const P::HookArgs&, const std::exception&) override {
        errors += op.name == "Harddisk_saveImage";
      }
    };
    auto hook = std::make_shared<Hook>();
    P::addSystemHook(hook);
    EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                  [&] { disk->saveImage(Value(1), Value("img")); }),
              c.error);
    P::removeSystemHook(hook);
    EXPECT_EQ(hook->errors, 1);
  }
}

TEST_F(ImageToolDisk, WordsAfterTheSuccessLineAreReadSoTheToolEndsOnItsOwn) {
  add_partition(1, "ext4", 20 << 20);
  // More closing words than a pipe holds: a reader that stops at the success line leaves head
  // to die of a closed pipe, and the tool's status says so.
  const auto fake = tools.plain().dir() / "partclone.ext4";
  support::write_file(fake,
                      "#!/bin/sh\n"
                      "printf 'Partclone successfully cloned\\n'\n"
                      "yes 'closing words after success' | head -n 150000\n");
  ::chmod(fake.c_str(), 0755);
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([&] { disk->saveImage(Value(1), Value("img")); }),
      "<no error>");
}

TEST_F(ImageToolDisk, AMissingImageToolIsCommandNotFoundThroughTheErrorHook) {
  add_partition(1, "nosuchfs", 20 << 20);
  struct Hook : P::SystemSpecificHook {
    int errors = 0;
    void error(const P::HookOperation& op, const P::HookArgs&, const std::exception&) override {
      errors += op.name == "Harddisk_saveImage";
    }
  };
  auto hook = std::make_shared<Hook>();
  P::addSystemHook(hook);
  EXPECT_EQ(support::error_of<VEMO::CommandNotFoundException>(
                [&] { disk->saveImage(Value(1), Value("img")); }),
            "Command 'partclone.nosuchfs' not found in PATH");
  P::removeSystemHook(hook);
  EXPECT_EQ(hook->errors, 1);
}

TEST_F(ImageToolDisk, SavingThroughACallersPipeRunsOneShellLine) {
  const std::string part = add_partition(1, "ext4", 20 << 20);
  const std::string target = (dir / "piped.img").string();
  add_stream_tool("partclone.ext4", "Partclone successfully cloned\n", "IMAGE-DATA");
  disk->saveImage(Value(1), Value("| cat > '" + target + "'"));
  EXPECT_EQ(support::read_file(target), "IMAGE-DATA");
  EXPECT_EQ(support::read_lines(tools.plain().dir() / "partclone.ext4.record").at(0),
            "--rescue --clone --force --source " + part + " --overwrite -");
}

TEST_F(ImageToolDisk, RestoringTellsTheImageTypeByItsHead) {
  const std::string part = add_partition(1, "ext4", 52428800);
  const std::string pcl = (dir / "a.pcl").string(), both = (dir / "b.img").string(),
                    none = (dir / "c.img").string();
  support::write_file(pcl, std::string("partclone-image\0", 16) + std::string(200, 'x'));
  support::write_file(both, "partclone-image ntfsclone-image" + std::string(200, 'x'));
  support::write_file(none, std::string(300, 'x') + "partclone-image");  // beyond 128 bytes
  tools.add("partclone.restore",
            {{"--source " + pcl + " --overwrite " + part, {{kPartcloneRestore}}}});
  tools.add("ntfsclone",
            {{"--restore-image --overwrite " + part + " " + both, {{kNtfscloneRestore}}}});
  tools.add("ntfsresize", {});

  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { disk->restoreImage(Value(1), Value(none)); }),
      "Unknown image type.");
  EXPECT_TRUE(tools.calls("partclone.restore").empty());

  disk->restoreImage(Value(1), Value(pcl), &subject);
  EXPECT_EQ(tools.calls("partclone.restore").size(), 1u);
  EXPECT_EQ(seen.states, (std::vector<int64_t>{0, 41}));
  EXPECT_EQ(seen.messages.front(), "Scanning image");
  EXPECT_NE(std::find(seen.messages.begin(), seen.messages.end(), "File system: EXTFS"),
            seen.messages.end());
  EXPECT_TRUE(tools.calls("ntfsresize").empty()) << "an ext image is not resized";

  seen.states.clear();
  disk->restoreImage(Value(1), Value(both), &subject);
  EXPECT_EQ(tools.calls("ntfsclone").size(), 1u);
  // The end set again shows the state left from before; "\r100.00 percent" has no blank
  // before it and is not taken.
  EXPECT_EQ(seen.states, (std::vector<int64_t>{41, 15, 31, 95}));
  EXPECT_EQ(seen.messages.back(), "Resizing filesystem to partition size");
  // After NTFS: the boot sector holds the partition's start, and the file system is resized
  // to the partition less 10 MiB (cylinder mode).
  EXPECT_EQ(support::read_file(part).substr(28, 4), std::string("\x00\x08\x00\x00", 4));
  const auto resize = tools.calls("ntfsresize");
  ASSERT_EQ(resize.size(), 1u);
  EXPECT_EQ(resize[0].args, "--force --size 41943040 " + part);
}

TEST_F(ImageToolDisk, APartcloneImageOfNtfsIsFixedUpAfterRestoring) {
  const std::string part = add_partition(1, "ntfs", 52428800);
  disk->setBlockAlignment(Value(true));
  const std::string pcl = (dir / "n.pcl").string();
  support::write_file(pcl, std::string("partclone-image\0", 16) + std::string(200, 'x'));
  tools.add("partclone.restore",
            {{"--source " + pcl + " --overwrite " + part,
              {{"File system:  NTFS\nSpace in use: 2 MB\nPartclone successfully restored\n"}}}});
  tools.add("ntfsresize", {});
  disk->restoreImage(Value(1), Value(pcl));
  const auto resize = tools.calls("ntfsresize");
  ASSERT_EQ(resize.size(), 1u);
  // Sector mode: the partition's sectors times the sector size, no margin.
  EXPECT_EQ(resize[0].args, "--force --size 52428800 " + part);
}

TEST_F(ImageToolDisk, RestoringFromACallersPipeProbesTheHeadThenFeedsTheTool) {
  const std::string part = add_partition(1, "ext4", 52428800);
  const std::string pcl = (dir / "p.pcl").string();
  const std::string data = std::string("partclone-image\0", 16) + std::string(5000, 'y');
  support::write_file(pcl, data);
  tools.add("partclone.restore", {{"--source - --overwrite " + part, {{kPartcloneRestore}}}}, {},
            true);
  disk->restoreImage(Value(1), Value("cat '" + pcl + "' |"));
  const auto calls = tools.calls("partclone.restore");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, data) << "the second run of the caller's command feeds the tool";
}

TEST_F(ImageToolDisk, FillingPassesTheLimitAndNeedsItsSummary) {
  const std::string part = add_partition(1, "ext4", 10485760);
  // Ten records of exactly one chunk each: the tenth is the one parsed.
  std::string progress;
  for (int i = 1; i <= 10; ++i) {
    std::string record = "dd_rescue: (info): ipos:  " + std::to_string(i * 1024) +
                         ".0k, opos: 0.0k, xferd: 1.0k\n            avg.rate:  20480kB/s";
    progress += record + std::string(1024 - record.size(), ' ');
  }
  tools.add("dd_rescue", {{"-m 10240k /dev/zero " + part, {{progress + "Summary: done\n"}}},
                          {"-m 10240k /dev/urandom " + part, {{"nothing useful\n"}}}});
  disk->zeroFill(Value(1), &subject);
  EXPECT_EQ(subject.getState(), 100);
  ASSERT_FALSE(seen.messages.empty());
  EXPECT_EQ(seen.messages.front(), "Pos: 10 MB, average transfer rate: 20480 kB/s");
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { disk->randomFill(Value(1)); }),
            "Failed (timed out)");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { disk->fill(Value(1)); }),
            "No input file given");
  // The whole disk (partition 0) passes the disk's size.
  tools.add("dd_rescue", {{"-m 1024k /dev/zero " + image, {{"Summary\n", 3}}}});
  const std::string err = support::error_of<vemocommon::RuntimeError>([&] { disk->zeroFill(); });
  EXPECT_TRUE(err.starts_with("Failed: dd_rescue ended with exit status 3")) << err;
}

TEST_F(ImageToolDisk, ShreddingReportsPassAndPositionAndItsStatus) {
  const std::string part = add_partition(1, "ext4", 10485760);
  tools.add("shred",
            {{"-v -n 25 " + part,
              {{"shred: " + part + ": pass 3/25 (random)...1.0GiB/10GiB 10%\nshred: " + part +
                ": pass 3/25 (random)...2.0GiB/10GiB 20%\n\nignored after the empty line\n"}}},
             {"-v -n 2 " + image, {{"shred: " + image + ": cannot open\n", 1}}}});
  disk->shred(Value(1), Value(25), &subject);
  EXPECT_EQ(seen.states, (std::vector<int64_t>{0, 10, 20}));
  EXPECT_EQ(seen.messages.front(), "Pass 3/25 (random), position: 1.0GiB/10GiB");
  const std::string err =
      support::error_of<vemocommon::RuntimeError>([&] { disk->shred(Value(0), Value(2)); });
  EXPECT_TRUE(err.ends_with("' failed: shred: " + image + ": cannot open")) << err;
}

TEST_F(ImageToolDisk, ResizingComputesItsSizeOrRefuses) {
  const std::string big = add_partition(1, "ntfs", 52428800);
  add_partition(2, "ntfs", 10485760);
  add_partition(3, "ext4", 52428800);
  tools.add("ntfsresize", {}, {}, true);
  disk->resizeFilesystem(Value(1));
  const auto calls = tools.calls("ntfsresize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "--force --size 41943040 " + big);
  EXPECT_EQ(calls[0].input, "y\n");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { disk->resizeFilesystem(Value(2)); }),
            "New filesystem size of 0.00 MB is not possible!");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { disk->resizeFilesystem(Value(3)); }),
            "Resizing of filesystem 'ext4' not supported!");
  disk->resizeFilesystem(Value(3), Value(1000), Value("NTFS"));
  EXPECT_EQ(tools.calls("ntfsresize").back().args,
            "--force --size 1000 " + (dir / "part3").string());
}

}  // namespace
