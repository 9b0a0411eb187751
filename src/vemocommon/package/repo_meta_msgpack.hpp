// The MessagePack form of a repository metadata file, read and written without the generic
// value tree in between: a file of 10,000 packages is read whole and written whole on every
// change, and the tree (with a copy of each record to build it) cost more than the bytes.
// Internal to the package library.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vemocommon {
class Map;
}

namespace vemocommon::package {

class RepoMetaPackage;
class RepoMetaPackageCollection;

struct RepoMetaMsgpack {
  // Reads data in the layout the writer below writes (the four keys in order, every entry with
  // all its fields in order and of the kinds the records keep unchanged) into the collection.
  // Anything else, well-formed or not, returns false and leaves the collection as it was: the
  // caller then takes the generic way, which reads every other form and names every fault.
  static bool read(std::string_view data, RepoMetaPackageCollection& into);
  // The bytes the generic encoder writes for the collection's map form, with date-times as the
  // timestamp extension; ValueError as it raises them. Appended to `out`; with `flush`, handed
  // to it piece by piece instead (out serves as the buffer), so the file is never held whole.
  static void write(const RepoMetaPackageCollection& collection, std::string& out,
                    const std::function<void(std::string_view)>& flush = nullptr);

  // An entry whose values the reader has checked against the layout.
  static RepoMetaPackage checked_package(Map&& values);
};

}  // namespace vemocommon::package
