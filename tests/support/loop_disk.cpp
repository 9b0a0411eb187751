#include "support/loop_disk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/child.hpp"
#include "support/files.hpp"

namespace support {

namespace {

// partprobe DEVICE: forget the maps made before, then map every partition sfdisk now lists.
// partprobe --forget: only forget them.
std::string partprobe_script(const std::filesystem::path& state,
                             const std::filesystem::path& image) {
  return "#!/usr/bin/python3\n"
         "import json, os, subprocess, sys\n"
         "state = '" +
         state.string() +
         "'\n"
         "image = '" +
         image.string() +
         "'\n"
         "try:\n"
         "    maps = json.load(open(state))\n"
         "except OSError:\n"
         "    maps = {}\n"
         "for link, loop in maps.items():\n"
         "    if os.path.islink(link):\n"
         "        os.unlink(link)\n"
         "    subprocess.run(['/usr/sbin/losetup', '-d', loop])\n"
         "maps = {}\n"
         "if sys.argv[1:] != ['--forget']:\n"
         "    out = subprocess.run(['/usr/sbin/sfdisk', '--json', sys.argv[-1]],\n"
         "                         capture_output=True, text=True).stdout\n"
         "    table = json.loads(out).get('partitiontable', {}) if out.strip() else {}\n"
         "    unit = table.get('sectorsize', 512)\n"
         "    for p in table.get('partitions', []):\n"
         "        loop = subprocess.run(['/usr/sbin/losetup', '-f', '--show', '-o',\n"
         "                               str(p['start'] * unit), '--sizelimit',\n"
         "                               str(p['size'] * unit), image],\n"
         "                              capture_output=True, text=True, "
         "check=True).stdout.strip()\n"
         "        maps[p['node']] = loop\n"
         "        if not os.path.exists(p['node']):\n"
         "            os.symlink(loop, p['node'])\n"
         "json.dump(maps, open(state, 'w'))\n";
}

}  // namespace

std::string LoopDisk::unavailable() {
  if (::geteuid() != 0) return "loop devices need root";
  if (!std::filesystem::exists("/dev/loop-control")) return "no /dev/loop-control";
  if (!std::filesystem::exists("/usr/sbin/losetup")) return "no losetup";
  return {};
}

LoopDisk::LoopDisk(uint64_t bytes) : dir_("loopdisk"), image_(dir_.path() / "disk.img") {
  write_file(image_, "");
  std::filesystem::resize_file(image_, bytes);
  const auto attached = run({"/usr/sbin/losetup", "-f", "--show", image_.string()}, dir_.path());
  if (attached.status != 0) throw std::runtime_error("losetup failed: " + attached.err);
  device_ = attached.out.substr(0, attached.out.find('\n'));
  const auto script = tools_.dir() / "partprobe";
  write_file(script, partprobe_script(dir_.path() / "maps.json", image_));
  ::chmod(script.c_str(), 0755);
  tools_.add("modprobe", {""});
}

LoopDisk::~LoopDisk() {
  run({(tools_.dir() / "partprobe").string(), "--forget"}, dir_.path());
  if (!device_.empty()) run({"/usr/sbin/losetup", "-d", device_}, dir_.path());
}

}  // namespace support
