#include "VEMO/Util/File/Vemo/mysql_defaults_file.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Util::File::Vemo {

namespace {

void check_defaults_value(const std::string& value, const char* what) {
  if (value.find('"') != std::string::npos)
    throw vemocommon::ValueError(std::string("Double quotation marks not allowed in ") + what);
  // A line break would start a line of options of its own.
  if (value.find_first_of("\r\n") != std::string::npos)
    throw vemocommon::ValueError(std::string("Line breaks not allowed in ") + what);
}

std::string defaults_quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string createMySQLDefaultsFile(const std::string& program, const std::string& username,
                                    const std::string& password) {
  check_defaults_value(username, "username");
  check_defaults_value(password, "password");
  if (program.find_first_of("[]\r\n") != std::string::npos)
    throw vemocommon::ValueError("Invalid program name '" + program + "'");
  std::string path = (std::filesystem::temp_directory_path() / "vemo-mysql-XXXXXX").string();
  // mkstemp: created exclusively, mode 0600, a name nobody can guess.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) vemocommon::OSError::raise_from_errno(errno, path);
  const std::string text = "[" + program + "]\nuser = " + defaults_quoted(username) +
                           "\npassword = " + defaults_quoted(password) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      vemocommon::OSError::raise_from_errno(err, path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    vemocommon::OSError::raise_from_errno(err, path);
  }
  return path;
}

}  // namespace VEMO::Util::File::Vemo
