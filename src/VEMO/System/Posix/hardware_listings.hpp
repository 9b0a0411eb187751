// The Linux hardware listings: the outputs of lshw, lspci, lsusb and dmidecode and the HD-audio
// codec files, each turned into a table that the class mapping of the inventory reads. Every
// parser takes the text as the tool printed it, so tests and fuzz targets feed recorded outputs;
// collectHardwareTables runs the tools.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Linux {

// An element of lshw's XML, copied out of the parser so the class mapping can add the PCI
// fields to a node without the XML library in this header.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the value of the first child when that is text, else empty
  std::vector<std::unique_ptr<XmlElement>> children;

  const std::string* attribute(std::string_view key) const;
  // Appends a child element holding `value` as its text.
  void add_text_child(std::string child_name, std::string value);
};

struct LshwDocument {
  std::unique_ptr<XmlElement> root;
  // Every `node` element, in document order.
  std::vector<XmlElement*> nodes() const;
};

// The five tables; PCI, HD-audio, USB and DMI as maps of values (their shapes below).
struct HardwareTables {
  LshwDocument lshw;
  // bus id -> {vendorId, deviceId, subsystemVendorId, subsystemDeviceId, revision}
  vemocommon::Map pci;
  // "card0codec#0" -> {codec, address, vendorId, deviceId, subsystemVendorId, subsystemDeviceId,
  // revision} (each only when its line was read)
  vemocommon::Map hdaudio;
  // "001:004" -> {device, configuration, interface, "hid device", hub, qualifier: {key: [texts]},
  // endpoint: [{key: [texts]}], status: [texts]}
  vemocommon::Map usb;
  // record title -> [{option: value or [values]}]
  vemocommon::Map dmi;
};

// lshw -xml output lines: joined with line feeds, the control characters and the few characters
// lshw is known to mangle replaced by ".", then parsed. ValueError when it is no XML document.
LshwDocument parseLshwXml(const std::vector<std::string>& lines);
// lspci -vn. ValueError (the hardware id coercion's) for an id that is not four hex digits.
vemocommon::Map parseLspci(const std::vector<std::string>& lines);
// One codec file's lines into its record. ValueError for a bad id.
vemocommon::Map parseHdaudioCodec(const std::vector<std::string>& lines);
// The codec files of an asound directory (default: /proc/asound below the root prefix); an
// empty map without that directory.
vemocommon::Map readHdaudioCodecs(const std::string& asound_dir = {});
// lsusb -v; never raises for odd input (logged and skipped lines).
vemocommon::Map parseLsusb(const std::vector<std::string>& lines);
// dmidecode; a line that fails to parse is logged and skipped.
vemocommon::Map parseDmidecode(const std::vector<std::string>& lines);

// Runs the tools (argument vectors, no shell, standard error discarded) and reads the codec
// files. A failing lshw, lspci or dmidecode, or an output that does not parse, raises; a failing
// lsusb is logged and leaves the USB table empty. With `tool_errors`, no tool failure raises:
// each is recorded there under the tool's name and its table stays empty (for the probe).
HardwareTables collectHardwareTables(vemocommon::Map* tool_errors = nullptr);

// The tables from recorded outputs in `dir`: lshw.xml, lspci.txt, lsusb.txt (may be missing),
// dmidecode.txt and the directory asound/. OSError for a missing required file.
HardwareTables readRecordedHardwareTables(const std::string& dir);

// The tables as one value (the lshw document as nested maps {name, attributes, text, children}),
// for the probe and the Python face.
vemocommon::Value hardwareTablesValue(const HardwareTables& tables);

}  // namespace VEMO::System::Linux
