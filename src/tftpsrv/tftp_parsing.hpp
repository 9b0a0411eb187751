// Request bodies and option values of the TFTP server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tftpsrv/options.hpp"

namespace tftpsrv {

// Option value bytes to the value kept; UnacknowledgedOption for a value out of range,
// vemocommon::ValueError for a value that is no number.
using OptionParser = std::function<OptionValue(std::string_view)>;
// Supported option name -> its parser, in a fixed order.
using SupportedOptions = std::vector<std::pair<std::string, OptionParser>>;

inline constexpr int64_t MIN_BLKSIZE = 8;
inline constexpr int64_t MAX_BLKSIZE = 65464;
inline constexpr double MIN_TIMEOUT = 1;
inline constexpr double MAX_TIMEOUT = 255;
inline constexpr int64_t MIN_WINDOWSIZE = 1;
inline constexpr int64_t MAX_WINDOWSIZE = 65535;

OptionValue blksize_parser(std::string_view value);
OptionValue timeout_parser(std::string_view value);
OptionValue tsize_parser(std::string_view value);
OptionValue windowsize_parser(std::string_view value);

// "blksize", "timeout", "tsize" and "windowsize" with their parsers.
const SupportedOptions& all_supported_options();

struct ParsedRequest {
  std::string fname;
  std::string mode;
  RawOptions options;
};

// The request body (the datagram after the opcode): name, mode and options. BadRequest when
// fewer than two non-empty fields remain.
ParsedRequest parse_req(std::string_view req);

struct ValidatedRequest {
  std::string fname;  // ASCII text
  std::string mode;   // bytes as received
  OptionMap options;  // acknowledged, in request order
};

// Keeps the options whose parsers accept them. A name with a byte outside ASCII raises
// vemocommon::ValueError (the decode error).
ValidatedRequest validate_req(std::string_view fname, std::string_view mode, const RawOptions& opts,
                              const SupportedOptions& supported_opts);

// Text to ASCII bytes; vemocommon::ValueError for a character outside ASCII.
std::string text_to_bytes(std::string_view text);

}  // namespace tftpsrv
