#include "support/scripted_tools.hpp"

#include <sys/stat.h>

#include "support/files.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/json.hpp"

namespace support {

void ScriptedTools::add(const std::string& name, const Answers& answers,
                        const std::vector<std::string>& no_input_words, bool reads_input) {
  set_answers(name, answers);
  const auto base = fakes_.dir() / name;
  vemocommon::List words;
  for (const auto& w : no_input_words) words.push_back(vemocommon::Value(w));
  const std::string script =
      "#!/usr/bin/python3\n"
      "import json, sys\n"
      "base = " +
      vemocommon::utils::json_encode(vemocommon::Value(base.string())) +
      "\n"
      "args = ' '.join(sys.argv[1:])\n"
      "data = ''\n"
      "if " +
      std::string(reads_input ? "True" : "False") + " and not any(w in sys.argv[1:] for w in " +
      vemocommon::utils::json_encode(vemocommon::Value(words)) +
      "):\n"
      "    data = sys.stdin.read()\n"
      "with open(base + '.record', 'a') as f:\n"
      "    f.write(json.dumps({'args': args, 'input': data}) + '\\n')\n"
      "answers = json.load(open(base + '.json'))\n"
      "try:\n"
      "    counts = json.load(open(base + '.counts'))\n"
      "except OSError:\n"
      "    counts = {}\n"
      "n = counts.get(args, 0)\n"
      "counts[args] = n + 1\n"
      "json.dump(counts, open(base + '.counts', 'w'))\n"
      "pick = answers.get(args)\n"
      "if not pick:\n"
      "    sys.exit(0)\n"
      "a = pick[min(n, len(pick) - 1)]\n"
      "sys.stdout.write(a['out'])\n"
      "sys.stdout.flush()\n"
      "sys.exit(a['status'])\n";
  support::write_file(base, script);
  ::chmod(base.c_str(), 0755);
}
void ScriptedTools::set_answers(const std::string& name, const Answers& answers) {
  vemocommon::Map m;
  for (const auto& [args, list] : answers) {
    vemocommon::List l;
    for (const auto& a : list) {
      vemocommon::Map one;
      one["out"] = vemocommon::Value(a.out);
      one["status"] = vemocommon::Value(a.status);
      l.push_back(vemocommon::Value(std::move(one)));
    }
    m[args] = vemocommon::Value(std::move(l));
  }
  support::write_file(fakes_.dir() / (name + ".json"),
                      vemocommon::utils::json_encode(vemocommon::Value(std::move(m))));
}
std::vector<ScriptedCall> ScriptedTools::calls(const std::string& name) const {
  std::vector<ScriptedCall> out;
  const auto path = fakes_.dir() / (name + ".record");
  if (!std::filesystem::exists(path)) return out;
  for (const auto& line : support::read_lines(path)) {
    if (line.empty()) continue;
    const auto v = vemocommon::utils::json_decode(line);
    out.push_back({std::string(v.as_map().find("args")->as_text()),
                   std::string(v.as_map().find("input")->as_text())});
  }
  return out;
}

}  // namespace support
