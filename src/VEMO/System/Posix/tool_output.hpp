// The progress output of the image tools (partclone, ntfsclone), which rewrite their progress
// line with carriage returns and arrive in small chunks cut anywhere. Chunks become complete
// lines in order; the part after the last line break waits for the next chunk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace VEMO::System::Posix {

class ToolOutputLines {
 public:
  // The chunk's bytes taken as Latin-1. Returns the lines it completes; pieces() then holds
  // every piece of the chunk (the first joined to what was kept), as failure texts quote them.
  std::vector<std::string> feed(std::string_view chunk);
  const std::vector<std::string>& pieces() const { return pieces_; }
  // The last line completed so far (a chunk that completes none keeps the earlier one).
  const std::string& last_message() const { return last_; }
  const std::string& incomplete() const { return incomplete_; }

 private:
  std::string incomplete_;
  std::string last_;
  std::vector<std::string> pieces_;
};

// Latin-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace VEMO::System::Posix
