#include "vemocommon/utils/shared_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/sqlite_api.hpp"
#include "vemocommon/package/archive_api.hpp"
#include "vemocommon/utils/curl_api.hpp"

namespace {

using vemocommon::utils::SharedLibrary;

bool loaded(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const vemocommon::RuntimeError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SharedLibrary, MissingLibraryNamesItAndWhatNeedsIt) {
  const std::string text =
      error_of([] { SharedLibrary lib("libvemo-missing.so.9", "the frobnicator"); });
  EXPECT_NE(text.find("Failed to load libvemo-missing.so.9, which the frobnicator needs: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("libvemo-missing.so.9: cannot open shared object file"), std::string::npos)
      << text;
}

TEST(SharedLibrary, MissingFunctionNamesIt) {
  SharedLibrary lib("libz.so.1", "the test");
  int (*fn)() = nullptr;
  const std::string text = error_of([&] { lib.bind(fn, "vemo_no_such_function"); });
  EXPECT_NE(text.find("Failed to find vemo_no_such_function in libz.so.1, which the test needs"),
            std::string::npos)
      << text;
  EXPECT_EQ(fn, nullptr);
}

// Linking libcurl, SQLite or libarchive into the libraries again would bring them (and what
// they link) back into every program's start: here none is mapped until its table is used.
TEST(SharedLibrary, CurlSqliteAndArchiveLoadOnFirstUseOnly) {
  ASSERT_FALSE(loaded("libcurl.so.4"));
  ASSERT_FALSE(loaded("libsqlite3.so.0"));
  ASSERT_FALSE(loaded("libarchive.so.13"));
  EXPECT_STREQ(vemocommon::utils::curl_api().easy_strerror(CURLE_OK), "No error");
  EXPECT_TRUE(loaded("libcurl.so.4"));
  EXPECT_STREQ(vemocommon::logging::sqlite_api().errstr(SQLITE_BUSY), "database is locked");
  EXPECT_TRUE(loaded("libsqlite3.so.0"));
  const auto& ar = vemocommon::package::archive_api();
  ::archive* a = ar.read_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ar.read_free(a), ARCHIVE_OK);
  EXPECT_TRUE(loaded("libarchive.so.13"));
}

}  // namespace
