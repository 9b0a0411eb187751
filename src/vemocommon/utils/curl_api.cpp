#include "vemocommon/utils/curl_api.hpp"

#include "vemocommon/types/shared_library.hpp"

namespace vemocommon::utils {

namespace {

CurlApi load_curl() {
  // The run-time name of the library built against (ABI 4 since 2006).
  static const types::SharedLibrary lib("libcurl.so.4", "HTTP (libcurl)");
  CurlApi api{};
  lib.bind(api.global_init, "curl_global_init");
  lib.bind(api.easy_init, "curl_easy_init");
  lib.bind(api.easy_setopt, "curl_easy_setopt");
  lib.bind(api.easy_perform, "curl_easy_perform");
  lib.bind(api.easy_pause, "curl_easy_pause");
  lib.bind(api.easy_reset, "curl_easy_reset");
  lib.bind(api.easy_cleanup, "curl_easy_cleanup");
  lib.bind(api.easy_strerror, "curl_easy_strerror");
  lib.bind(api.share_init, "curl_share_init");
  lib.bind(api.share_setopt, "curl_share_setopt");
  lib.bind(api.share_cleanup, "curl_share_cleanup");
  lib.bind(api.multi_init, "curl_multi_init");
  lib.bind(api.multi_add_handle, "curl_multi_add_handle");
  lib.bind(api.multi_remove_handle, "curl_multi_remove_handle");
  lib.bind(api.multi_perform, "curl_multi_perform");
  lib.bind(api.multi_poll, "curl_multi_poll");
  lib.bind(api.multi_info_read, "curl_multi_info_read");
  lib.bind(api.multi_cleanup, "curl_multi_cleanup");
  lib.bind(api.slist_append, "curl_slist_append");
  lib.bind(api.slist_free_all, "curl_slist_free_all");
  return api;
}

}  // namespace

const CurlApi& curl_api() {
  // A failed load leaves the static unset, so the next call tries (and reports) again.
  static const CurlApi api = load_curl();
  return api;
}

}  // namespace vemocommon::utils
