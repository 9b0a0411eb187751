// Patching the placeholders of a file in one call: what reading it into a TextFile, patching
// its lines and flushing would leave on disk, byte for byte, but read and written in blocks, so
// that the memory it takes does not grow with the file (a single line longer than a block
// grows the buffer for as long as that line is in it). The lines are replaced as they are read
// and written into the temporary file that replaces the original; a file in which no line
// changes is not written at all. A file that is not UTF-8 (the encoding detection tries first)
// or is no regular file is handed to TextFile whole, as before.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vemocommon/types/text_codecs.hpp"
#include "vemoscript/file/placeholders.hpp"
#include "vemoscript/retry.hpp"

namespace vemoscript::file {

struct PatchFileOptions {
  std::optional<RetryConfig> retry_config = std::nullopt;  // none: the "file_io" preset
  // For the files handed to TextFile: none, the native codecs only.
  std::shared_ptr<const vemocommon::codecs::TextCodecs> codecs = nullptr;
  // Bytes read at a time.
  std::size_t block_size = 256 * 1024;
};

// The file is written back only when a line changed; any error leaves it as it was.
void patch_text_file(const std::string& path, const PatchOptions& patch,
                     const PatchFileOptions& options = {});

}  // namespace vemoscript::file
