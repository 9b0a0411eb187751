// The Windows layer of the management library, driven here against the scripted port (errors
// "!Class: text", exit 1).
//   win ratio <a> <b>            the interface match ratio, as Python's repr of the float
//   win decode-output <file>     the output lines of the file's raw bytes as one JSON list
//   win run <script.json>        scripts the port and runs operations; prints one JSON line per
//                                operation ({"op":..,"result":..} or {"op":..,"error":"Class:
//                                text"}) and then {"calls":[..],"leaked":N}
// The script: {"port": {...}, "ops": [{"op": name, "args": {...}}, ...]}. Port keys:
// computer_name, adapters [{"description", "gateway"}], if_rows [{"descr", "in", "out"}],
// processes [{"pid", "name", "session"}], sessions [{"id", "station", "state", "user", "domain",
// "protocol"}], logical_drives [..], fail_with {"Call": [code, ..]}, waits_before_end, exit_code.
// Operations: getNetworkInterfaces, getDefaultNetworkInterfaceName, getPids {process, sessionId},
// getActiveSessionIds {protocol, states}, getUserToken {sessionId, duplicateFrom},
// runCommandInSession {command, sessionId, desktop, wait, timeoutSeconds}, mount {dev,
// mountpoint, username, password, domain}, umount {mountpoint}, get_available_drive_letter.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "../support/recording_windows_api.hpp"
#include "VEMO/System/Windows/windows.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
namespace W = VEMO::System::Windows;

std::string win_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno ? errno : EIO, path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Value win_get(const Value& map, std::string_view key) {
  if (!map.is_map()) return Value();
  const Value* v = map.as_map().find(key);
  return v ? *v : Value();
}

std::string win_text(const Value& map, std::string_view key, const std::string& fallback = "") {
  const Value v = win_get(map, key);
  return v.is_text() ? std::string(v.as_text()) : fallback;
}

std::optional<int64_t> win_int(const Value& map, std::string_view key) {
  const Value v = win_get(map, key);
  if (v.is_int()) return v.as_int();
  return std::nullopt;
}

uint32_t win_u32(const Value& map, std::string_view key) {
  return static_cast<uint32_t>(win_int(map, key).value_or(0));
}

void script_port(vemotest::RecordingWindowsApi& api, const Value& port) {
  api.track_process_handles = true;
  if (auto name = win_get(port, "computer_name"); name.is_text())
    api.computer_name = std::string(name.as_text());
  if (auto list = win_get(port, "adapters"); list.is_list())
    for (const auto& a : list.as_list()) {
      system::AdapterInfo info;
      info.description = win_text(a, "description");
      if (auto gw = win_text(a, "gateway"); !gw.empty()) info.gateway_list.push_back({gw, "", 0});
      api.adapters.push_back(info);
    }
  if (auto list = win_get(port, "if_rows"); list.is_list())
    for (const auto& r : list.as_list())
      api.if_rows.push_back({0, win_text(r, "descr"), win_u32(r, "in"), win_u32(r, "out")});
  if (auto list = win_get(port, "processes"); list.is_list())
    for (const auto& p : list.as_list()) {
      std::optional<uint32_t> session;
      if (auto s = win_int(p, "session")) session = static_cast<uint32_t>(*s);
      api.processes.push_back({win_u32(p, "pid"), win_text(p, "name"), session});
    }
  if (auto list = win_get(port, "sessions"); list.is_list())
    for (const auto& s : list.as_list())
      api.sessions.push_back({win_u32(s, "id"), win_text(s, "station"), win_u32(s, "state"),
                              win_text(s, "user"), win_text(s, "domain"), win_u32(s, "protocol")});
  if (auto list = win_get(port, "logical_drives"); list.is_list())
    for (const auto& d : list.as_list()) api.logical_drives.emplace_back(d.as_text());
  if (auto fails = win_get(port, "fail_with"); fails.is_map())
    for (const auto& [call, codes] : fails.as_map()) {
      auto& queue = api.fail_with[call.str()];
      for (const auto& c : codes.as_list()) queue.push_back(static_cast<uint32_t>(c.as_int()));
    }
  if (auto w = win_int(port, "waits_before_end")) api.waits_before_end = static_cast<int>(*w);
  if (auto code = win_int(port, "exit_code")) api.exit_code = static_cast<uint32_t>(*code);
}

Value win_ids(const std::vector<uint32_t>& ids) {
  List out;
  for (auto id : ids) out.emplace_back(static_cast<int64_t>(id));
  return Value(std::move(out));
}

Value run_op(const std::string& op, const Value& args) {
  if (op == "getNetworkInterfaces") {
    List out;
    for (const auto& a : W::getNetworkInterfaces()) out.emplace_back(a.description);
    return Value(std::move(out));
  }
  if (op == "getDefaultNetworkInterfaceName") {
    auto name = W::getDefaultNetworkInterfaceName();
    return name ? Value(*name) : Value();
  }
  if (op == "getPids") {
    auto pids = W::getPids(win_text(args, "process"), win_int(args, "sessionId"));
    return pids ? win_ids(*pids) : Value();
  }
  if (op == "getActiveSessionIds") {
    std::optional<Value> protocol;
    if (auto p = win_get(args, "protocol"); !p.is_null()) protocol = p;
    std::optional<std::vector<Value>> states;
    if (auto s = win_get(args, "states"); s.is_list()) states = s.as_list();
    return win_ids(W::getActiveSessionIds(protocol, states));
  }
  if (op == "getUserToken") {
    const system::WinHandle token = W::getUserToken(
        win_int(args, "sessionId"), win_text(args, "duplicateFrom", "winlogon.exe"));
    // The token is the caller's: the probe releases it as a caller would.
    system::windows_api().close_handle(token);
    return Value(static_cast<int64_t>(token));
  }
  if (op == "runCommandInSession") {
    W::RunInSessionOptions o;
    o.sessionId = win_int(args, "sessionId");
    o.desktop = win_text(args, "desktop", "default");
    if (auto w = win_get(args, "wait"); w.is_bool()) o.waitForProcessEnding = w.as_bool();
    o.timeoutSeconds = win_int(args, "timeoutSeconds").value_or(0);
    auto [process, thread, pid, tid] = W::runCommandInSession(win_text(args, "command"), o);
    if (process.is_int()) {
      system::windows_api().close_handle(process.as_int());
      system::windows_api().close_handle(thread.as_int());
    }
    return Value::list({process, thread, pid, tid});
  }
  if (op == "mount") {
    W::MountOptions o;
    if (auto u = win_get(args, "username"); u.is_text()) o.username = std::string(u.as_text());
    if (auto p = win_get(args, "password"); p.is_text()) o.password = std::string(p.as_text());
    if (auto d = win_get(args, "domain"); d.is_text()) o.domain = std::string(d.as_text());
    W::mount(win_text(args, "dev"), win_text(args, "mountpoint"), o);
    return Value();
  }
  if (op == "umount") {
    W::umount(win_text(args, "mountpoint"));
    return Value();
  }
  if (op == "get_available_drive_letter") {
    auto letter = W::get_available_drive_letter();
    return letter ? Value(*letter) : Value();
  }
  throw ValueError("win run: unknown operation '" + op + "'");
}

int win_run(const std::string& path) {
  const Value script = utils::json_decode(win_read_file(path));
  auto api = std::make_shared<vemotest::RecordingWindowsApi>();
  script_port(*api, win_get(script, "port"));
  auto previous = system::set_windows_api(api);
  const Value ops = win_get(script, "ops");
  if (ops.is_list())
    for (const auto& entry : ops.as_list()) {
      const std::string op = win_text(entry, "op");
      Map line;
      line.set("op", op);
      try {
        line.set("result", run_op(op, win_get(entry, "args")));
      } catch (const Error& e) {
        line.set("error", std::string(e.class_name()) + ": " + e.what());
      }
      std::cout << utils::json_encode(Value(std::move(line))) << "\n";
    }
  system::set_windows_api(previous);
  List calls;
  for (const auto& c : api->calls) calls.emplace_back(c);
  Map tail;
  tail.set("calls", Value(std::move(calls)));
  tail.set("leaked", static_cast<int64_t>(api->live.size() + api->bad_closes.size()));
  std::cout << utils::json_encode(Value(std::move(tail))) << "\n";
  return 0;
}

int win_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    if (a.size() == 3 && a[0] == "ratio") {
      std::cout << Value(W::sequence_ratio(a[1], a[2])).display() << "\n";
      return 0;
    }
    if (a.size() == 2 && a[0] == "decode-output") {
      List lines;
      for (auto& line : W::decode_output(win_read_file(a[1]))) lines.emplace_back(line);
      std::cout << utils::json_encode(Value(std::move(lines))) << "\n";
      return 0;
    }
    if (a.size() == 2 && a[0] == "run") return win_run(a[1]);
    throw ValueError("win ratio <a> <b> | decode-output <file> | run <script.json>");
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar win_reg{"win",
                         "win ratio <a> <b> | decode-output <file> | run <script.json>: the "
                         "Windows layer against the scripted port",
                         win_cmd};

}  // namespace
