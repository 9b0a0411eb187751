// Updates of lists through the API layer over the File store, as a whole process of its own, for
// compare_file_updates.sh: `make` lays a tree of PRODUCTS localboot products, CLIENTS clients
// beside the one that has a state of each of CONFIGS configs; `product` then updates the first
// COUNT products in one product_updateObjects call, `configState` the client's first COUNT config
// states in one configState_updateObjects call, ROUNDS calls one after the other. Prints what
// the last call wrote, read back; a refused call fails the process.
// Usage: file_updates DIR make PRODUCTS CONFIGS [CLIENTS]
//        file_updates DIR product|configState COUNT [ROUNDS]
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/File/file_backend.hpp"

namespace {

using VEMO::Backend::Node;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const char* const CLIENT = "c1.bench.local";

Value product(int i, const std::string& description) {
  return Value(Map{{"type", Value("LocalbootProduct")},
                   {"id", Value("p" + std::to_string(i))},
                   {"productVersion", Value("1.0")},
                   {"packageVersion", Value("1")},
                   {"description", Value(description)}});
}

Value state(int i, const char* value) {
  return Value(Map{{"configId", Value("cfg" + std::to_string(i))},
                   {"objectId", Value(CLIENT)},
                   {"values", Value(List{Value(value)})}});
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4 || (std::string(argv[2]) == "make" && argc < 5)) {
    std::cerr << "usage: file_updates DIR make PRODUCTS CONFIGS [CLIENTS]\n"
                 "       file_updates DIR product|configState COUNT [ROUNDS]\n";
    return 2;
  }
  const std::string dir = argv[1], what = argv[2];
  VEMO::Backend::BackendArgs args;
  args.options = Map{{"baseDir", Value(dir + "/config")},
                     {"hostKeyFile", Value(dir + "/pckeys")},
                     {"fileUserName", Value(::getpwuid(::geteuid())->pw_name)},
                     {"fileGroupName", Value(::getgrgid(::getegid())->gr_name)}};
  VEMO::Backend::FileBackend store(args);
  if (what == "make") {
    const int products = std::stoi(argv[3]), configs = std::stoi(argv[4]);
    const int clients = argc > 5 ? std::stoi(argv[5]) : 0;
    store.backend_createBase();
    store.call("host_insertObject",
               {Node(Value(Map{{"type", Value("VemoClient")}, {"id", Value(CLIENT)}}))});
    for (int i = 0; i < configs; ++i) {
      store.call("config_insertObject",
                 {Node(Value(Map{{"type", Value("UnicodeConfig")},
                                 {"id", Value("cfg" + std::to_string(i))},
                                 {"possibleValues", Value(List{Value("a"), Value("b")})},
                                 {"defaultValues", Value(List{Value("a")})}}))});
      store.call("configState_insertObject", {Node(state(i, "a"))});
    }
    for (int i = 0; i < products; ++i)
      store.call("product_insertObject", {Node(product(i, "made"))});
    for (int i = 0; i < clients; ++i)
      store.call("host_insertObject",
                 {Node(Value(Map{{"type", Value("VemoClient")},
                                 {"id", Value("o" + std::to_string(i) + ".bench.local")}}))});
    std::cout << "made " << products << " products, " << configs << " configs, " << clients
              << " other clients\n";
    return 0;
  }
  const int count = std::stoi(argv[3]);
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 1;
  VEMO::Backend::ExtendedConfigDataBackend layer(&store);
  // Each round writes a value the one before did not, so that every call changes every record.
  const auto value = [](int round) { return round % 2 ? "a" : "b"; };
  for (int round = 0; round < rounds; ++round) {
    List list;
    const std::string mark = "round " + std::to_string(round);
    for (int i = 0; i < count; ++i)
      list.push_back(what == "product" ? product(i, mark) : state(i, value(round)));
    layer.call(what + "_updateObjects", {Node(Value(std::move(list)))});
  }
  // What the last call left, read back for the caller's check.
  List ids;
  for (int i = 0; i < count; ++i)
    ids.push_back(Value((what == "product" ? "p" : "cfg") + std::to_string(i)));
  const Map filter = what == "product"
                         ? Map{{"id", Value(std::move(ids))},
                               {"description", Value("round " + std::to_string(rounds - 1))}}
                         : Map{{"configId", Value(std::move(ids))},
                               {"objectId", Value(CLIENT)},
                               {"values", Value(List{Value(value(rounds - 1))})}};
  std::cout << "updated " << store.getObjectsOf(what, {}, filter).size() << "\n";
  return 0;
} catch (const std::exception& e) {
  std::cerr << e.what() << "\n";
  return 1;
}
