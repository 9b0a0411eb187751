#include "vemoscript/interpreters.hpp"

#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/environment.hpp"

namespace vemoscript {

using namespace vemocommon;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> interpreters_which(const std::string& name) {
  const auto path = utils::get_env("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    auto end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    const std::string dir = path->substr(start, end - start);
    const std::string candidate = (fs::path(dir.empty() ? "." : dir) / name).string();
    // As the search of a shell: an executable entry that is no directory.
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool interpreters_is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> codeset_of(locale_t loc) {
  const char* codeset = loc ? ::nl_langinfo_l(CODESET, loc) : ::nl_langinfo(CODESET);
  if (!codeset || !*codeset) return std::nullopt;
  return std::string(codeset);
}

std::optional<std::string> interpreters_preferred_encoding() {
  // The user's locale as the environment names it, looked at without changing ours.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (!loc) throw OSError("cannot load the locale of the environment");
  auto codeset = codeset_of(loc);
  ::freelocale(loc);
  return codeset;
}

std::string interpreters_chcp() {
  system::RunOptions options;
  options.stderr_to_stdout = true;
  const auto comspec = utils::get_env_or("ComSpec", "cmd.exe");
  return system::run({comspec, "/c", "chcp"}, options).out;
}

std::mutex& platform_mutex() {
  static std::mutex m;
  return m;
}

std::optional<InterpreterPlatform>& platform_slot() {
  static std::optional<InterpreterPlatform> p;
  return p;
}

std::map<std::string, std::string>& encoding_cache() {
  static std::map<std::string, std::string> c;
  return c;
}

InterpreterPlatform platform() {
  std::lock_guard lock(platform_mutex());
  return platform_slot() ? *platform_slot() : real_interpreter_platform();
}

std::string detect_encoding(const InterpreterPlatform& p,
                            const std::optional<std::string>& interpreter) {
  auto& log = logging::get_logger();
  std::optional<std::string> encoding;
  if (p.is_windows() && interpreter == "cmd") {
    try {
      std::string out = p.chcp_output();
      for (char& c : out)
        if (static_cast<unsigned char>(c) > 127) c = '?';
      const auto colon = out.find(": ");
      if (colon == std::string::npos) throw ValueError("no code page in " + text_repr(out));
      std::size_t i = colon + 2;
      while (i < out.size() && !std::isdigit(static_cast<unsigned char>(out[i]))) ++i;
      std::size_t j = i;
      while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
      if (i == j) throw ValueError("no code page in " + text_repr(out));
      encoding = "cp" + out.substr(i, j - i);
    } catch (const std::exception& e) {
      log.info("Failed to determine codepage: %s", error_text(e));
    }
  }
  if (!encoding) {
    try {
      encoding = p.preferred_encoding();
    } catch (const std::exception& e) {
      log.info("Failed to get preferred encoding: %s", error_text(e));
    }
  }
  if (!encoding) {
    try {
      encoding = p.locale_encoding();
    } catch (const std::exception& e) {
      log.info("Failed to get locale encoding: %s", error_text(e));
    }
  }
  if (!encoding) encoding = "utf-8";
  log.info("Using encoding %r for process I/O", *encoding);
  return *encoding;
}

void append_arguments(std::vector<std::string>& command,
                      const std::optional<std::vector<std::string>>& arguments) {
  if (arguments) command.insert(command.end(), arguments->begin(), arguments->end());
}

std::string lower_path_extension(const std::string& path) {
  const std::string lower = types::unicode_lower(path);
  const auto dot = lower.rfind('.');
  return dot == std::string::npos ? lower : lower.substr(dot + 1);
}

}  // namespace

InterpreterPlatform real_interpreter_platform() {
  return {
      .is_windows = &system::is_windows,
      .which = &interpreters_which,
      .is_file = &interpreters_is_file,
      .get_env = [](const std::string& name) { return utils::get_env(name); },
      .chcp_output = &interpreters_chcp,
      .preferred_encoding = &interpreters_preferred_encoding,
      .locale_encoding = [] { return codeset_of(nullptr); },
  };
}

void set_interpreter_platform(std::optional<InterpreterPlatform> p) {
  std::lock_guard lock(platform_mutex());
  platform_slot() = std::move(p);
  encoding_cache().clear();
}

std::string get_process_io_encoding(const std::optional<std::string>& interpreter) {
  // "\x01" stands for none: no interpreter is named so.
  const std::string key = interpreter.value_or("\x01");
  {
    std::lock_guard lock(platform_mutex());
    if (auto it = encoding_cache().find(key); it != encoding_cache().end()) return it->second;
  }
  std::string encoding = detect_encoding(platform(), interpreter);
  std::lock_guard lock(platform_mutex());
  return encoding_cache().emplace(key, std::move(encoding)).first->second;
}

std::vector<std::string> get_interpreter_command(
    const std::string& interpreter, const std::string& script_file,
    const std::optional<std::vector<std::string>>& arguments) {
  const InterpreterPlatform p = platform();
  auto& log = logging::get_logger();
  std::vector<std::string> command;
  if (p.is_windows() && interpreter == "cmd") {
    command = {script_file};
    append_arguments(command, arguments);
    log.debug("Using shell command %r (%%ComSpec%%)", Value(List(command.begin(), command.end())));
    return command;
  }
  if (p.is_windows() && interpreter == "powershell") {
    std::optional<std::string> program;
    for (const char* name : {"powershell.exe", "pwsh.exe"}) {
      const auto hit = p.which(name);
      if (!hit) continue;
      if (p.is_file(*hit)) {
        program = hit;
        break;
      }
      log.warning("Found %r in PATH but it is not a file: '%s'", name, *hit);
    }
    if (!program) {
      log.warning("PowerShell executable not found in PATH");
      const std::string root = p.get_env("SystemRoot").value_or("c:\\Windows");
      const std::string fallback = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
      if (!p.is_file(fallback)) throw FileNotFoundError("PowerShell executable not found");
      program = fallback;
    }
    command = {*program,           "-NoLogo", "-NonInteractive", "-NoProfile",
               "-ExecutionPolicy", "Bypass",  "-File",           script_file};
    append_arguments(command, arguments);
    log.debug("Using shell command %r", Value(List(command.begin(), command.end())));
    return command;
  }
  const auto hit = p.which(interpreter);
  if (!hit) throw FileNotFoundError("Interpreter not found: " + interpreter);
  if (!p.is_file(*hit)) {
    log.warning("Found %r in PATH but it is not a file: '%s'", interpreter, *hit);
    throw FileNotFoundError("Interpreter not found: " + interpreter);
  }
  command = {*hit, script_file};
  append_arguments(command, arguments);
  log.debug("Using interpreter command %r", Value(List(command.begin(), command.end())));
  return command;
}

std::string line_separator() { return platform().is_windows() ? "\r\n" : "\n"; }

std::vector<std::string_view> split_line_views(std::string_view text) {
  return vemocommon::types::split_unicode_lines(text, false);
}

std::vector<std::string> split_lines(std::string_view text) {
  const auto views = split_line_views(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::string normalise_script_body(const std::string& body, const std::string& interpreter) {
  const std::string sep = line_separator();
  std::string out;
  for (const auto& line : split_lines(body)) out += line + sep;
  if (out.empty()) out = sep;
  if (interpreter == "cmd" && out.rfind("@echo ", 0) != 0) out = "@echo off" + sep + out;
  return out;
}

ScriptSetup prepare_script(const std::string& script, bool script_is_path,
                           const std::optional<InterpreterChoice>& interpreter,
                           const std::vector<std::string>& arguments,
                           const std::optional<std::string>& encoding) {
  // The named interpreter, or the words of a custom one.
  std::string named;
  std::vector<std::string> custom;
  if (interpreter) {
    if (const auto* words = std::get_if<std::vector<std::string>>(&*interpreter)) {
      custom = *words;
    } else {
      const auto& word = std::get<std::string>(*interpreter);
      if (word == "cmd" || word == "powershell" || word == "bash")
        named = word;
      else
        custom = {word};
    }
  } else if (script_is_path) {
    const std::string ext = lower_path_extension(script);
    if (ext == "cmd" || ext == "bat")
      named = "cmd";
    else if (ext == "ps1")
      named = "powershell";
    else if (ext == "sh")
      named = "bash";
    else
      throw ValueError("Cannot auto-detect interpreter for file extension '." + ext + "'");
  } else {
    named = platform().is_windows() ? "cmd" : "bash";
  }

  ScriptSetup setup;
  setup.encoding = encoding ? *encoding
                            : get_process_io_encoding(
                                  named.empty() ? std::nullopt : std::optional<std::string>(named));
  std::string script_file;
  if (script_is_path) {
    setup.script_path = script;
    script_file = script;
  } else {
    setup.script = normalise_script_body(script, named);
    const std::string extension = named == "cmd"          ? "cmd"
                                  : named == "powershell" ? "ps1"
                                  : named == "bash"       ? "sh"
                                                          : "tmp";
    setup.temp_path = temp_file_path(extension);
    script_file = *setup.temp_path;
  }
  if (!named.empty()) {
    setup.command = get_interpreter_command(
        named, script_file,
        arguments.empty() ? std::nullopt : std::optional<std::vector<std::string>>(arguments));
  } else {
    setup.command = custom;
    setup.command.push_back(script_file);
    setup.command.insert(setup.command.end(), arguments.begin(), arguments.end());
  }
  return setup;
}

}  // namespace vemoscript
