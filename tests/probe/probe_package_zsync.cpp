// zsync subcommands, for checks against the zsync tools (zsyncmake, zsync):
//   zsync make <file> <control> [--short]           writes the control file (--short: not legacy)
//   zsync headers <control>                          the control file's header as one JSON line
//   zsync instructions <control> <local>... [--optimize]   one instruction per line
//   zsync patch <control> <output> --local F... [--remote-file F] [--keep-files]
//               [--hash sha1|sha256|none] [--remote-url URL [--header 'N: v']... [--max-ranges N]]
// `patch` fetches its remote instructions from --remote-file through a FilePatcher that stands
// in for the remote copy, or from --remote-url through an HTTPPatcher, and prints {"digest",
// "instructions","remote_instructions","remote_bytes","local_bytes"} (and "requests" with
// --remote-url).
#include <iostream>
#include <optional>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/strings.hpp"
#include "zsyncer/http_patcher.hpp"
#include "zsyncer/patcher.hpp"

namespace {

using probe_package::guarded;
using namespace vemocommon;
namespace fs = std::filesystem;

// Counts the requests of the patcher it is, once the patcher is done with.
struct CountingHttpPatcher : zsyncer::HTTPPatcher {
  using HTTPPatcher::HTTPPatcher;
  int* requests = nullptr;
  ~CountingHttpPatcher() override { *requests = request_number(); }
};

Value instruction_value(const zsyncer::PatchInstruction& i) {
  return Value::map({{"source", i.source},
                     {"source_offset", int64_t(i.source_offset)},
                     {"target_offset", int64_t(i.target_offset)},
                     {"size", int64_t(i.size)}});
}

int zsync_cmd(const probe::Args& args) {
  std::vector<std::string> positional;
  std::vector<fs::path> locals;
  std::optional<std::string> remote_file, remote_url;
  zsyncer::HTTPPatcherOptions http;
  std::optional<std::string> hash = std::string("sha1");
  bool optimize = false, keep_files = false, short_mode = false, in_locals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw ValueError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--optimize") {
      optimize = true;
    } else if (a == "--keep-files") {
      keep_files = true;
    } else if (a == "--short") {
      short_mode = true;
    } else if (a == "--remote-file") {
      remote_file = next();
      in_locals = false;
    } else if (a == "--remote-url") {
      remote_url = next();
      in_locals = false;
    } else if (a == "--header") {
      const std::string header = next();
      const auto colon = header.find(':');
      if (colon == std::string::npos) throw ValueError("--header needs 'Name: value'");
      http.headers.set(utils::trim(header.substr(0, colon)), utils::trim(header.substr(colon + 1)));
      in_locals = false;
    } else if (a == "--max-ranges") {
      http.max_ranges_per_request = std::stoul(next());
      in_locals = false;
    } else if (a == "--hash") {
      const std::string h = next();
      hash = h == "none" ? std::nullopt : std::optional<std::string>(h);
      in_locals = false;
    } else if (a == "--local") {
      in_locals = true;
    } else if (in_locals) {
      locals.emplace_back(a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) throw ValueError("usage: zsync make|headers|instructions|patch ...");
  const std::string verb = positional[0];
  return guarded([&] {
    if (verb == "make" && positional.size() == 3) {
      zsyncer::create_zsync_file(positional[1], positional[2], !short_mode);
    } else if (verb == "headers" && positional.size() == 2) {
      const auto info = zsyncer::read_zsync_file(positional[1]);
      std::cout << probe::write_value(
                       Value::map({{"zsync", info.version},
                                   {"Filename", info.filename},
                                   {"MTime", info.mtime ? Value(*info.mtime) : Value()},
                                   {"Blocksize", int64_t(info.block_size)},
                                   {"Length", info.length},
                                   {"Hash-Lengths", std::to_string(info.seq_matches) + "," +
                                                        std::to_string(info.rsum_bytes) + "," +
                                                        std::to_string(info.checksum_bytes)},
                                   {"URL", info.url},
                                   {"SHA-1", info.sha1},
                                   {"blocks", int64_t(info.blocks.size())}}))
                << '\n';
    } else if (verb == "instructions" && positional.size() >= 3) {
      const auto info = zsyncer::read_zsync_file(positional[1]);
      std::vector<fs::path> files(positional.begin() + 2, positional.end());
      for (const auto& i : zsyncer::get_patch_instructions(info, files, {}, optimize))
        std::cout << probe::write_value(instruction_value(i)) << '\n';
    } else if (verb == "patch" && positional.size() == 3) {
      const auto info = zsyncer::read_zsync_file(positional[1]);
      const auto instructions = zsyncer::get_patch_instructions(info, locals);
      int64_t remote_count = 0, remote_bytes = 0, local_bytes = 0;
      for (const auto& i : instructions) {
        if (i.source == zsyncer::SOURCE_REMOTE) {
          ++remote_count;
          remote_bytes += int64_t(i.size);
        } else {
          local_bytes += int64_t(i.size);
        }
      }
      zsyncer::PatcherFactory factory;
      int requests = 0;
      if (remote_url)
        factory = [&](std::vector<zsyncer::PatchInstruction> remote, zsyncer::TargetFile& target) {
          auto patcher =
              std::make_unique<CountingHttpPatcher>(std::move(remote), target, *remote_url, http);
          patcher->requests = &requests;
          return patcher;
        };
      else if (remote_file)
        factory = [&](std::vector<zsyncer::PatchInstruction> remote, zsyncer::TargetFile& target) {
          return std::make_unique<zsyncer::FilePatcher>(std::move(remote), target, *remote_file);
        };
      zsyncer::PatchFileOptions options;
      options.output_file = fs::path(positional[2]);
      options.delete_files = !keep_files;
      options.return_hash = hash;
      if (!info.sha1.empty()) options.sha1 = info.sha1;
      options.length = info.length;
      const std::string digest = zsyncer::patch_file(locals, instructions, factory, options);
      Value result = Value::map({{"digest", utils::hex_text(digest)},
                                 {"instructions", int64_t(instructions.size())},
                                 {"remote_instructions", remote_count},
                                 {"remote_bytes", remote_bytes},
                                 {"local_bytes", local_bytes}});
      if (remote_url) result.as_map_mut().set("requests", int64_t(requests));
      std::cout << probe::write_value(result) << '\n';
    } else {
      throw ValueError("zsync " + verb + ": wrong arguments");
    }
  });
}

probe::Registrar zsync_registrar{"zsync", "zsync control files and patching", zsync_cmd};

}  // namespace
