#include "VEMO/Util/Repository/factory.hpp"

#include <utility>
#include <vector>

#include "VEMO/Util/Repository/cifs_repository.hpp"
#include "VEMO/Util/Repository/file_repository.hpp"
#include "VEMO/Util/Repository/http_repository.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::Repository {

std::unique_ptr<Repository> getRepository(const std::string& url, const vemocommon::Map& options) {
  using Factory = std::unique_ptr<Repository> (*)(const std::string&, const vemocommon::Map&);
  // One line per kind: the schemes it serves and how it is made.
  static const std::vector<std::pair<std::vector<std::string>, Factory>> kinds = {
      {{"file://"},
       [](const std::string& u, const vemocommon::Map& o) -> std::unique_ptr<Repository> {
         return std::make_unique<FileRepository>(u, o);
       }},
      {{"http://", "https://"},
       [](const std::string& u, const vemocommon::Map& o) -> std::unique_ptr<Repository> {
         return std::make_unique<HTTPRepository>(u, o);
       }},
      {{"webdav://", "webdavs://"},
       [](const std::string& u, const vemocommon::Map& o) -> std::unique_ptr<Repository> {
         return std::make_unique<WebDAVRepository>(u, o);
       }},
      {{"smb://", "cifs://"},
       [](const std::string& u, const vemocommon::Map& o) -> std::unique_ptr<Repository> {
         return std::make_unique<CIFSRepository>(u, o);
       }},
  };
  const std::string lower = vemocommon::utils::lower_ascii(url);
  for (const auto& [schemes, make] : kinds)
    for (const auto& scheme : schemes)
      if (lower.starts_with(scheme)) return make(url, options);
  throw RepositoryError("Repository url '" + url + "' not supported");
}

}  // namespace VEMO::Util::Repository
