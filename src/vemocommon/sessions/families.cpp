#include "vemocommon/sessions/families.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/sessions/file_transfer.hpp"
#include "vemocommon/sessions/process.hpp"
#include "vemocommon/sessions/terminal.hpp"

namespace vemocommon::sessions {

const SessionFamily& session_family(std::string_view name) {
  static const SessionFamily families[] = {
      {"process", &process::process_messagebus_message, &process::stop_running_processes,
       [] {
         std::vector<std::string> ids;
         for (const auto& p : process::get_processes()) ids.emplace_back(p->process_id());
         return ids;
       }},
      {"terminal", &terminal::process_messagebus_message, &terminal::stop_running_terminals,
       [] {
         std::vector<std::string> ids;
         for (const auto& t : terminal::get_terminals()) ids.emplace_back(t->terminal_id());
         return ids;
       }},
      {"file_transfer", &file_transfer::process_messagebus_message,
       &file_transfer::stop_running_file_transfers,
       [] {
         std::vector<std::string> ids;
         for (const auto& f : file_transfer::get_file_transfers()) ids.push_back(f->file_id());
         return ids;
       }},
  };
  for (const auto& family : families)
    if (family.name == name) return family;
  throw ValueError("Unknown session family '" + std::string(name) + "'");
}

}  // namespace vemocommon::sessions
