#include "vemocommon/types/shared_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/sqlite_api.hpp"
#include "vemocommon/package/archive_api.hpp"
#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/curl_api.hpp"

namespace {

using vemocommon::types::SharedLibrary;

bool loaded(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

std::string load_error_of(auto&& f) {
  try {
    f();
  } catch (const vemocommon::RuntimeError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SharedLibrary, MissingLibraryNamesItAndWhatNeedsIt) {
  const std::string text =
      load_error_of([] { SharedLibrary lib("libvemo-missing.so.9", "the frobnicator"); });
  EXPECT_NE(text.find("Failed to load libvemo-missing.so.9, which the frobnicator needs: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("libvemo-missing.so.9: cannot open shared object file"), std::string::npos)
      << text;
}

TEST(SharedLibrary, MissingFunctionNamesIt) {
  SharedLibrary lib("libz.so.1", "the test");
  int (*fn)() = nullptr;
  const std::string text = load_error_of([&] { lib.bind(fn, "vemo_no_such_function"); });
  EXPECT_NE(text.find("Failed to find vemo_no_such_function in libz.so.1, which the test needs"),
            std::string::npos)
      << text;
  EXPECT_EQ(fn, nullptr);
}

// Versioned names first, the plain one after: the first that exists is taken, and a miss names
// the first (the one the build expects).
TEST(SharedLibrary, BindFirstTakesTheFirstNameThatExists) {
  SharedLibrary lib("libz.so.1", "the test");
  const char* (*fn)() = nullptr;
  lib.bind_first(fn, {"zlibVersion_99", "zlibVersion"});
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(std::string(fn()).substr(0, 2), "1.");
  fn = nullptr;
  const std::string text = load_error_of([&] { lib.bind_first(fn, {"vemo_a_99", "vemo_a"}); });
  EXPECT_NE(text.find("Failed to find vemo_a_99 in libz.so.1"), std::string::npos) << text;
  EXPECT_EQ(fn, nullptr);
}

// Linking libcurl, SQLite, libarchive or ICU into the libraries again would bring them (and
// what they link) back into every program's start: here none is mapped until its table is used.
TEST(SharedLibrary, CurlSqliteArchiveAndIcuLoadOnFirstUseOnly) {
  const char* icu = "libicuuc.so." U_ICU_VERSION_SHORT;
  ASSERT_FALSE(loaded(icu));
  // ASCII never needs ICU.
  EXPECT_EQ(vemocommon::types::unicode_upper("abc"), "ABC");
  EXPECT_FALSE(loaded(icu));
  EXPECT_EQ(vemocommon::types::unicode_upper("stra\xc3\x9f" "e \xc3\xa4"), "STRASSE \xc3\x84");
  EXPECT_EQ(vemocommon::types::unicode_lower("\xc3\x84\xce\xa3"), "\xc3\xa4\xcf\x82");
  EXPECT_TRUE(loaded(icu));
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
