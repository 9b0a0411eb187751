// The probe's view of the Windows layer, checked against outside peers: Python's difflib for the
// match ratio and iconv for the console code page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

std::string wl_probe_out(const std::vector<std::string>& args, const support::TempDir& dir) {
  std::vector<std::string> argv{support::probe(), "win"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = support::run(argv, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(WindowsLayerProbe, RatioEqualsDifflib) {
  support::TempDir dir;
  std::string long_name;
  for (int i = 0; i < 250; ++i) long_name += static_cast<char>('a' + (i * 11) % 7);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Intel(R) Ethernet", "Intel(R) Ethernet Connection I219-LM"},
      {"eth0", "eth0"},
      {"", ""},
      {"", "Loopback"},
      {long_name, long_name.substr(3, 240) + "xyz"},
  };
  for (const auto& [a, b] : pairs) {
    const double ours = std::stod(wl_probe_out({"ratio", a, b}, dir));
    const auto py = support::run({"/usr/bin/python3", "-c",
                                  "import difflib, sys; print(difflib.SequenceMatcher(None, "
                                  "sys.argv[1], sys.argv[2]).ratio())",
                                  a, b},
                                 dir.path());
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_NEAR(ours, std::stod(py.out), 1e-12) << a << " / " << b;
  }
}

TEST(WindowsLayerProbe, DecodeOutputAgreesWithIconv) {
  support::TempDir dir;
  const auto file = dir.path() / "out.bin";
  support::write_file(file,
                      "Gr\x81\xe1"
                      "e\r\nx\r\n");
  EXPECT_EQ(wl_probe_out({"decode-output", file.string()}, dir), "[\"Grüße\",\"x\"]\n");
  // iconv's reading of the same bytes, line by line without the carriage returns.
  const auto iconv =
      support::run({"iconv", "-f", "CP850", "-t", "UTF-8", file.string()}, dir.path());
  ASSERT_EQ(iconv.status, 0) << iconv.err;
  EXPECT_EQ(iconv.out, "Grüße\r\nx\r\n");
}

TEST(WindowsLayerProbe, RunScriptWithFortyAdapters) {
  support::TempDir dir;
  std::string adapters;
  for (int i = 0; i < 40; ++i)
    adapters += std::string(i ? "," : "") + "{\"description\":\"Adapter " + std::to_string(i) +
                "\"" + (i == 39 ? ",\"gateway\":\"10.0.0.1\"" : "") + "}";
  const auto script = dir.path() / "script.json";
  support::write_file(script, "{\"port\":{\"adapters\":[" + adapters +
                                  "]},\"ops\":[{\"op\":\"getNetworkInterfaces\"},"
                                  "{\"op\":\"getDefaultNetworkInterfaceName\"}]}");
  const std::string out = wl_probe_out({"run", script.string()}, dir);
  std::vector<vemocommon::Value> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(vemocommon::utils::json_decode(out.substr(start, lf - start)));
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0].as_map().find("result")->as_list().size(), 40u);
  EXPECT_EQ(*lines[1].as_map().find("result"), vemocommon::Value("Adapter 39"));
  EXPECT_EQ(*lines[2].as_map().find("leaked"), vemocommon::Value(0));
}
