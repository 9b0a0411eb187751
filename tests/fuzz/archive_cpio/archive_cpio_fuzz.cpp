// libFuzzer target of the cpio relay's reader: arbitrary bytes, fed in pieces whose size the
// first byte chooses (0: all at once), each member judged by the member guard as the relay
// judges it. Beyond what the sanitizers find, it stops on a broken promise the relay relies on:
// the bytes passed on are the bytes taken (only a mode may lose bits), nothing is taken after
// the trailer, and no accepted member's name climbs out of the destination.
#include <sys/stat.h>

#include <string>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/cpio_scanner.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/utils/strings.hpp"

using namespace vemocommon;
using namespace vemocommon::package;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(archive_cpio) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0] % 97 + 1;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  CpioScanner scanner;
  MemberGuard guard;
  scanner.on_member = [&](CpioScanner::Member& m) {
    const auto member = MemberGuard::describe(m.name, m.mode, m.target);
    MemberGuard::check_type(member);
    if (member.kind == MemberGuard::Kind::Symlink) guard.add_symlink(member);
    const std::string relative = guard.check(member);
    for (const auto& part : utils::split(relative, '/')) require(part != "..");
    m.mode &= ~07000u;
  };
  std::string pending, out;
  std::size_t fed = 0;
  try {
    for (std::size_t at = 0; at < input.size() && !scanner.finished(); at += piece) {
      const std::string chunk = input.substr(at, piece);
      pending += chunk;
      fed += chunk.size();
      scanner.consume(pending, out);
    }
    scanner.finish();
  } catch (const ValueError&) {
    return 0;  // not a well-formed cpio stream: the relay fails the extraction
  } catch (const RuntimeError&) {
    return 0;  // a member the guard refuses
  }
  // Everything taken went on, byte for byte but for cleared mode bits; nothing after the end.
  const std::size_t taken = fed - pending.size();
  require(out.size() == taken);
  for (std::size_t i = 0; i < taken; ++i)
    if (out[i] != input[i])
      require(std::string("0123456789abcdefABCDEF").find(out[i]) != std::string::npos);
  return 0;
}
