// Which bus a block device hangs on and which storage controller serves it, read from the
// listings of hwinfo and lshw. The parsers take the listing's lines, so that recorded listings
// can be checked without the tools.
#pragma once

#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Posix {

// The bus type ("SATA", "SCSI", ...) that a `hwinfo --disk --cdrom` listing shows for `device`,
// or null.
vemocommon::Value parseHwinfoBusType(const std::vector<std::string>& lines,
                                     const std::string& device);
// The controller record (hwPath, device, description, vendorId, deviceId) that an
// `lshw -short -numeric` listing shows behind `device`, or null.
vemocommon::Value parseLshwController(const std::vector<std::string>& lines,
                                      const std::string& device);

// The device is followed through one symbolic link (a relative target joined to the link's
// directory as it stands, ".." kept) before hwinfo's listing is searched.
vemocommon::Value getBlockDeviceBusType(const vemocommon::Value& device);
// "Contoller" (sic): the name callers have always used. A non-empty `lshwoutput` replaces the
// lshw run.
vemocommon::Value getBlockDeviceContollerInfo(const vemocommon::Value& device,
                                              const std::vector<std::string>& lshwoutput = {});

}  // namespace VEMO::System::Posix
