// The entries of a WebDAV PROPFIND reply as the repositories list them: each response's first
// child is its href and its second the one propstat read, by position; a length of "None"
// leaves the size 0. (The service client's reader of the same replies keeps other rules.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Repository {

// Entries keyed name, path (percent-decoded; a directory keeps its trailing "/"), type ("file"
// or "dir") and size, in the order of the responses. RepositoryError "No valid davxml given"
// when the root holds anything but DAV responses; ValueError for malformed XML and for a length
// that is not a whole number of bytes (a negative one included).
std::vector<vemocommon::Map> getFileInfosFromDavXML(std::string_view davxmldata);

// Where an entry's (percent-decoded) path lies below the listed directory `listed` (its decoded
// URL path): the "/"-separated path relative to it, "" for the directory itself. An absolute
// path, the path of an absolute URI, and a path relative to the listed directory are taken as a
// client resolves them. nullopt for anything not below the directory and for a path with a "."
// or ".." component or a NUL: a listing names what lies in the directory, nothing else.
std::optional<std::string> davPathBelow(std::string_view path, std::string_view listed);

}  // namespace VEMO::Util::Repository
