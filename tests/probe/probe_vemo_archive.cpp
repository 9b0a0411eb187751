// Subcommands of the management library's archives and package control file (JSON lines on
// stdout; errors "!Class: text", exit 1). Log lines go to stderr from warning level up;
// --log-level N changes that.
//   archive-tools type <file>                                  the type text
//   archive-tools list <archive> [--compression C]              the member names
//   archive-tools extract <archive> <dest> [--pattern P]... [--progress]
//   archive-tools create <tar|cpio> <compression|none> <archive> <basedir> [--dereference]
//                        [--progress] [--] <path>...            (paths after -- may begin with -)
//     the archive classes never recurse: a directory given here is listed with everything
//     below it (links not followed), as a caller lists a tree
//   pkgctl read <file>          product, dependencies and properties as JSON (form by name)
//   pkgctl convert <in> <out>   the objects of one form written in the other (form by name)
// --progress prints the subject's end and state as {"end":n,"state":n} after the operation.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>

#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "VEMO/Util/File/archive.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/base_object.hpp"

namespace {

using namespace vemocommon;
namespace F = VEMO::Util::File;
namespace FV = VEMO::Util::File::Vemo;
using VEMO::Util::Message::ProgressSubject;

// `path` (below `base` when relative) and, for a directory, everything below it, in a stable
// order, named as given.
void pva_expand(const std::string& base, const std::string& path, std::vector<std::string>& out) {
  namespace fs = std::filesystem;
  out.push_back(path);
  const fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::path(base) / path;
  if (fs::is_symlink(full) || !fs::is_directory(full)) return;
  std::vector<std::string> children;
  for (const auto& entry : fs::directory_iterator(full))
    children.push_back(entry.path().filename().string());
  std::sort(children.begin(), children.end());
  for (const auto& child : children) pva_expand(base, path + "/" + child, out);
}

void pva_print(const Value& v) { std::cout << probe::write_value(v) << '\n'; }

void pva_progress(const std::optional<ProgressSubject>& p) {
  if (!p) return;
  Map out;
  out.set("end", Value(p->getEnd()));
  out.set("state", Value(p->getState()));
  pva_print(Value(std::move(out)));
}

void pva_archive(const probe::Args& a) {
  if (a.empty()) throw ValueError("archive-tools: no operation");
  const std::string& op = a[0];
  const auto need = [&](std::size_t n, const char* usage) {
    if (a.size() < n + 1) throw ValueError(std::string("archive-tools ") + usage);
  };
  if (op == "type") {
    need(1, "type <file>");
    pva_print(Value(F::getFileType(a[1])));
  } else if (op == "list") {
    need(1, "list <archive> [--compression C]");
    std::optional<std::string> compression;
    if (a.size() >= 4 && a[2] == "--compression") compression = a[3];
    List names;
    for (const auto& n : F::Archive(a[1], std::nullopt, compression)->content())
      names.emplace_back(n);
    pva_print(Value(std::move(names)));
  } else if (op == "extract") {
    need(2, "extract <archive> <dest> [--pattern P]... [--progress]");
    std::vector<std::string> patterns;
    std::optional<ProgressSubject> progress;
    for (std::size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "--pattern" && i + 1 < a.size())
        patterns.push_back(a[++i]);
      else if (a[i] == "--progress")
        progress.emplace(Value("extract"));
      else
        throw ValueError("archive-tools extract: unknown argument '" + a[i] + "'");
    }
    F::Archive(a[1], std::nullopt, std::nullopt, progress ? &*progress : nullptr)
        ->extract(a[2], patterns);
    pva_progress(progress);
  } else if (op == "create") {
    need(4,
         "create <tar|cpio> <compression|none> <archive> <basedir> [--dereference] "
         "[--progress] [--] <path>...");
    std::optional<std::string> compression;
    if (a[2] != "none") compression = a[2];
    bool dereference = false, options = true;
    std::optional<ProgressSubject> progress;
    std::vector<std::string> paths;
    for (std::size_t i = 5; i < a.size(); ++i) {
      if (options && a[i] == "--") {
        options = false;
      } else if (options && a[i] == "--dereference") {
        dereference = true;
      } else if (options && a[i] == "--progress") {
        progress.emplace(Value("create"));
      } else {
        pva_expand(a[4], a[i], paths);
      }
    }
    F::Archive(a[3], a[1], compression, progress ? &*progress : nullptr)
        ->create(paths, a[4], dereference);
    pva_progress(progress);
  } else {
    throw ValueError("archive-tools: unknown operation '" + op + "'");
  }
}

template <typename T>
Value pva_hashes(const std::vector<T>& objects) {
  List out;
  for (const auto& o : objects) out.emplace_back(o.to_hash());
  return Value(std::move(out));
}

Value pva_package_deps(FV::PackageControlFile& file) {
  List out;
  for (const auto& d : file.getPackageDependencies()) out.emplace_back(d);
  return Value(std::move(out));
}

void pva_pkgctl(const probe::Args& a) {
  if (a.empty()) throw ValueError("pkgctl: no operation");
  if (a[0] == "read" && a.size() >= 2) {
    FV::PackageControlFile file{Value(a[1])};
    file.parse();
    Map out;
    const auto& product = file.getProduct();
    out.set("product", product ? Value(product->to_hash()) : Value());
    out.set("productDependencies", pva_hashes(file.getProductDependencies()));
    out.set("productProperties", pva_hashes(file.getProductProperties()));
    out.set("packageDependencies", pva_package_deps(file));
    pva_print(Value(std::move(out)));
  } else if (a[0] == "convert" && a.size() >= 3) {
    FV::PackageControlFile in{Value(a[1])};
    in.parse();
    FV::PackageControlFile out{Value(a[2])};
    if (in.getProduct()) out.setProduct(*in.getProduct());
    out.setProductDependencies(in.getProductDependencies());
    out.setProductProperties(in.getProductProperties());
    out.setPackageDependencies(pva_package_deps(in));
    out.generate();
  } else {
    throw ValueError("pkgctl read <file> | pkgctl convert <in> <out>");
  }
}

probe::Registrar pva_archive_reg{
    "archive-tools", "archive-tools <operation> ...: tar and cpio archives through the tools",
    [](const probe::Args& a) { return probe::guarded(a, pva_archive); }};
probe::Registrar pva_pkgctl_reg{"pkgctl",
                                "pkgctl read|convert ...: the package control file in both forms",
                                [](const probe::Args& a) { return probe::guarded(a, pva_pkgctl); }};

}  // namespace
