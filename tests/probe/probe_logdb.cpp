// vemo-probe logdb: the log database from the shell, for tests that check it with sqlite3 and
// other processes.
//   logdb write <db> <n> <threads> [--max-records N] [--busy-timeout ms]
//       n records in all, spread over that many threads, through a logger and the real
//       handler; then an orderly close. Exits with 1 when records were dropped.
//   logdb lines <db> [--since T] [--until T] [--max-level N] [--context k=v]... [--search s]
//       [--max-records N] [--colored] [--format F] [-f] [--timeout s]
//   logdb tail <db> [-n N] [-f] [--timeout s]        the last N (10) lines, then follows
//   logdb delete <db> [--until T] [--keep N] [--busy-timeout ms]
// T is seconds since the epoch or an ISO 8601 date-time (without offset: local time).
// Errors print "!<ErrorClass>: <message>" and exit with 1.
#include <charconv>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/sqlite_handler.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::logging;

struct LogdbOptions {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> named;
  bool has(const std::string& name) const {
    for (const auto& [k, v] : named)
      if (k == name) return true;
    return false;
  }
  std::optional<std::string> get(const std::string& name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : named)
      if (k == name) out = v;
    return out;
  }
};

LogdbOptions parse_logdb(const probe::Args& args, std::size_t from) {
  static const std::vector<std::string> flags = {"-f", "--colored"};
  LogdbOptions o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        o.named.emplace_back(a, "");
      } else {
        if (i + 1 >= args.size()) throw ValueError("missing value for " + a);
        o.named.emplace_back(a, args[++i]);
      }
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

int64_t to_int(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) throw ValueError("not an integer: " + s);
  return v;
}

double to_double(const std::string& s) {
  std::size_t used = 0;
  double v = std::stod(s, &used);
  if (used != s.size()) throw ValueError("not a number: " + s);
  return v;
}

Value to_time(const std::string& s) {
  try {
    return Value(to_double(s));
  } catch (const std::exception&) {
  }
  auto dt = DateTime::parse_iso(s);
  if (!dt) throw ValueError("Invalid isoformat string: '" + s + "'");
  return Value(*dt);
}

LogDatabaseOptions db_options(const LogdbOptions& o) {
  LogDatabaseOptions d;
  if (auto v = o.get("--busy-timeout")) d.busy_timeout = std::chrono::milliseconds(to_int(*v));
  return d;
}

int write(const std::string& db, const LogdbOptions& o) {
  if (o.positional.size() != 2) throw ValueError("usage: logdb write <db> <n> <threads>");
  const int64_t n = to_int(o.positional[0]);
  const int64_t threads = std::max<int64_t>(1, to_int(o.positional[1]));
  SQLiteHandlerOptions ho;
  if (auto v = o.get("--max-records")) ho.max_records = to_int(*v);
  ho.database = db_options(o);
  auto handler = std::make_shared<SQLiteHandler>(db, ho);
  handler->set_level(SECRET);
  auto& log = get_logger("vemoprobe.logdb");
  log.set_level(SECRET);
  log.add_handler(handler);
  std::vector<std::thread> workers;
  for (int64_t t = 0; t < threads; ++t) {
    const int64_t count = n / threads + (t < n % threads ? 1 : 0);
    workers.emplace_back([&log, t, count] {
      log_context scope(Value::map({{"instance", "writer-" + std::to_string(t)}}));
      for (int64_t i = 0; i < count; ++i) log.info("record %d of thread %d", i, t);
    });
  }
  for (auto& w : workers) w.join();
  log.remove_handler(handler);
  handler->close();
  const auto dropped = static_cast<int64_t>(handler->dropped());
  std::cout << probe::write_value(Value::map({{"records", n}, {"dropped", dropped}})) << '\n';
  return dropped > 0 ? 1 : 0;
}

LineQuery line_query(const LogdbOptions& o) {
  LineQuery q;
  if (auto v = o.get("--since")) q.since = to_time(*v);
  if (auto v = o.get("--until")) q.until = to_time(*v);
  if (auto v = o.get("--max-level")) q.max_level = static_cast<int>(to_int(*v));
  for (const auto& [k, v] : o.named) {
    if (k != "--context") continue;
    auto eq = v.find('=');
    if (eq == std::string::npos) throw ValueError("--context takes key=value");
    q.context.set(v.substr(0, eq), v.substr(eq + 1));
  }
  if (auto v = o.get("--search")) q.search = *v;
  if (auto v = o.get("--max-records")) q.max_records = to_int(*v);
  if (auto v = o.get("--format")) q.format = *v;
  if (auto v = o.get("--timeout")) q.timeout = to_double(*v);
  q.colored = o.has("--colored");
  q.follow = o.has("-f");
  return q;
}

int print_lines(const std::string& db, const LineQuery& q) {
  SQLiteLogDatabase database(db);
  database.get_lines(q, [](const std::string& line) {
    // Line by line, so a follower's reader sees each row as it comes.
    std::cout << line << '\n' << std::flush;
    return true;
  });
  return 0;
}

int remove(const std::string& db, const LogdbOptions& o) {
  DeleteQuery q;
  if (auto v = o.get("--until")) q.until = to_time(*v);
  if (auto v = o.get("--keep")) q.keep_number = to_int(*v);
  SQLiteLogDatabase database(db, db_options(o));
  database.delete_records(q);
  return 0;
}

int logdb(const probe::Args& args) {
  try {
    if (args.size() < 2) throw ValueError("usage: logdb write|lines|tail|delete <db> ...");
    const std::string& sub = args[0];
    const std::string& db = args[1];
    const LogdbOptions o = parse_logdb(args, 2);
    if (sub == "write") return write(db, o);
    if (sub == "lines") return print_lines(db, line_query(o));
    if (sub == "tail") {
      LineQuery q = line_query(o);
      q.max_records = o.get("-n") ? to_int(*o.get("-n")) : 10;
      return print_lines(db, q);
    }
    if (sub == "delete") return remove(db, o);
    throw ValueError("unknown logdb command: " + sub);
  } catch (const std::exception& e) {
    probe::print_error(e);
    std::cout.flush();
    return 1;
  }
}

probe::Registrar logdb_cmd{"logdb", "log database: write, lines, tail, delete", logdb};

}  // namespace
