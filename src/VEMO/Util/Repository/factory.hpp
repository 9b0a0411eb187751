// Choosing the repository kind by the URL's scheme.
#pragma once

#include <memory>
#include <string>

#include "VEMO/Util/Repository/repository.hpp"

namespace VEMO::Util::Repository {

// The repository of the URL's scheme (compared without regard to case), handed the URL and every
// option. RepositoryError "Repository url '<url>' not supported" for a scheme without a kind.
std::unique_ptr<Repository> getRepository(const std::string& url,
                                          const vemocommon::Map& options = {});

}  // namespace VEMO::Util::Repository
