// A local disk with a DOS (MBR) partition table of up to four primary partitions, read and
// written through sfdisk; its boot records, partition entries and file systems; partition
// images, wiping and NTFS resizing. Every operation that changes or reads the disk runs under
// the hook protocol (hooks.hpp, rows "Harddisk_<operation>"). Waits for device nodes and tools
// go through the clock seam, so tests with a manual clock never sleep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/environment.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::System::Posix {

// The library that overrides the BIOS geometry the tools see; only 32-bit processes load it.
inline constexpr const char* GEO_OVERWRITE_SO = "/usr/local/lib/geo_override.so";

class Harddisk {
 public:
  // Fills the fields, then runs useBIOSGeometry, readPartitionTable and readRotational.
  explicit Harddisk(const vemocommon::Value& device);
  // Only the fields, nothing read: for a caller that brings its own partition records (a
  // partition device or image file without a table around it, which a read would give one).
  struct Unscanned {};
  Harddisk(const vemocommon::Value& device, Unscanned);

  std::string device;
  std::string model;
  vemocommon::Value signature;
  vemocommon::Value biosDevice;
  int64_t totalCylinders = 0;
  int64_t totalSectors = 0;
  int64_t cylinders = 0, heads = 0, sectors = 0;
  int64_t bytesPerSector = 512;
  int64_t bytesPerCylinder = 0;
  vemocommon::Value label;
  int64_t size = -1;
  // Records keyed device, number, cylStart, cylEnd, cylSize, start, end, size, type, fs, boot,
  // and secStart, secEnd, secSize once the sector listing gave them.
  std::vector<vemocommon::Map> partitions;
  std::optional<std::string> ldPreload;
  bool dosCompatibility = true;
  bool blockAlignment = false;  // true: sector mode, aligned to 2048 sectors
  bool rotational = true;

  void setDosCompatibility(const vemocommon::Value& comp = vemocommon::Value(true));
  void setBlockAlignment(const vemocommon::Value& align = vemocommon::Value(false));
  vemocommon::Value getBusType() const;
  vemocommon::Value getControllerInfo() const;
  void useBIOSGeometry();
  void readRotational();

  void readPartitionTable();
  void writePartitionTable();
  // "Partion" (sic): the name callers have always used.
  void _forceReReadPartionTable();
  void deletePartitionTable();
  std::vector<vemocommon::Map>& getPartitions() { return partitions; }
  // "Partition <n> does not exist" (ValueError) when no record has the number.
  vemocommon::Map& getPartition(const vemocommon::Value& number);
  void createPartition(const vemocommon::Value& start, const vemocommon::Value& end,
                       const vemocommon::Value& fs,
                       const vemocommon::Value& type = vemocommon::Value("primary"),
                       const vemocommon::Value& boot = vemocommon::Value(false),
                       const vemocommon::Value& lba = vemocommon::Value(false),
                       const vemocommon::Value& number = vemocommon::Value());
  void deletePartition(const vemocommon::Value& partition);

  // Boot records, entry bytes, file systems.
  void getSignature();
  void setDiskLabelType(const vemocommon::Value& label);
  void setPartitionId(const vemocommon::Value& partition, const vemocommon::Value& id);
  void setPartitionBootable(const vemocommon::Value& partition, const vemocommon::Value& bootable);
  std::string readMasterBootRecord();
  void writeMasterBootRecord(const vemocommon::Value& system = vemocommon::Value("auto"));
  std::string readPartitionBootRecord(const vemocommon::Value& partition = vemocommon::Value(1));
  void writePartitionBootRecord(const vemocommon::Value& partition = vemocommon::Value(1),
                                const vemocommon::Value& fsType = vemocommon::Value("auto"));
  void setNTFSPartitionStartSector(const vemocommon::Value& partition,
                                   const vemocommon::Value& sector = vemocommon::Value(0));
  // The partition's device through mount and umount (mount.hpp); the options go to mount as
  // they are.
  void mountPartition(const vemocommon::Value& partition, const vemocommon::Value& mountpoint,
                      const vemocommon::Map& options = {});
  void umountPartition(const vemocommon::Value& partition);
  void createFilesystem(const vemocommon::Value& partition,
                        const vemocommon::Value& fs = vemocommon::Value());

  // Images, wiping, resizing.
  void shred(const vemocommon::Value& partition = vemocommon::Value(0),
             const vemocommon::Value& iterations = vemocommon::Value(25),
             Util::Message::ProgressSubject* progressSubject = nullptr);
  void zeroFill(const vemocommon::Value& partition = vemocommon::Value(0),
                Util::Message::ProgressSubject* progressSubject = nullptr);
  void randomFill(const vemocommon::Value& partition = vemocommon::Value(0),
                  Util::Message::ProgressSubject* progressSubject = nullptr);
  void fill(const vemocommon::Value& partition = vemocommon::Value(0),
            const vemocommon::Value& infile = vemocommon::Value(""),
            Util::Message::ProgressSubject* progressSubject = nullptr);
  void resizeFilesystem(const vemocommon::Value& partition,
                        const vemocommon::Value& size = vemocommon::Value(0),
                        const vemocommon::Value& fs = vemocommon::Value());
  // TotalTime, AveRate, AveUnit ("n/a" until partclone reports its totals).
  vemocommon::Map saveImage(const vemocommon::Value& partition, const vemocommon::Value& imageFile,
                            Util::Message::ProgressSubject* progressSubject = nullptr);
  void restoreImage(const vemocommon::Value& partition, const vemocommon::Value& imageFile,
                    Util::Message::ProgressSubject* progressSubject = nullptr);

 private:
  void parseListing(const std::vector<std::string>& lines);
  void parseSectorListing(const std::vector<std::string>& lines);
  std::vector<std::string> runSfdisk(const std::vector<std::string>& args,
                                     const std::string& input = {}) const;
  int64_t convertUnit(const std::string& text) const;
  // The environment of a tool run with the preload.
  vemocommon::utils::EnvMap preloadEnv() const;
};

// One disk per line of `sfdisk -s` (or of `data`, lines a caller already holds).
std::vector<Harddisk> getHarddisks(const std::optional<std::vector<std::string>>& data = {});

}  // namespace VEMO::System::Posix
