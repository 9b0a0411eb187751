// Libraries bound on first call (cmake/LazyLibraries.cmake): linking libcurl, SQLite, libarchive
// or ICU into the libraries again would bring them (and what they link) back into every
// program's start.
#include <archive.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/unicode_case.hpp"

namespace {

bool first_use_loaded(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// What each step finds, in order; the first wrong one is the fault. Run in a process started
// afresh, where nothing has called into these libraries yet.
std::string first_use_steps() {
  const char* icu = "libicuuc.so." U_ICU_VERSION_SHORT;
  std::string wrong;
  const auto step = [&wrong](bool right, const char* what) {
    if (!right && wrong.empty()) wrong = what;
  };
  step(!first_use_loaded(icu), "ICU mapped before any call");
  // ASCII never needs ICU.
  step(vemocommon::types::unicode_upper("abc") == "ABC", "upper-casing ASCII");
  step(!first_use_loaded(icu), "ICU mapped by ASCII upper-casing");
  step(vemocommon::types::unicode_upper("stra\xc3\x9f"
                                        "e \xc3\xa4") == "STRASSE \xc3\x84",
       "upper-casing beyond ASCII");
  step(vemocommon::types::unicode_lower("\xc3\x84\xce\xa3") == "\xc3\xa4\xcf\x82",
       "lower-casing beyond ASCII");
  step(first_use_loaded(icu), "ICU not mapped after casing beyond ASCII");
  step(!first_use_loaded("libcurl.so.4"), "libcurl mapped before its first call");
  step(!first_use_loaded("libsqlite3.so.0"), "SQLite mapped before its first call");
  step(!first_use_loaded("libarchive.so.13"), "libarchive mapped before its first call");
  step(std::string_view(curl_easy_strerror(CURLE_OK)) == "No error", "curl_easy_strerror");
  step(first_use_loaded("libcurl.so.4"), "libcurl not mapped after its first call");
  step(!first_use_loaded("libsqlite3.so.0"), "SQLite mapped by a call into libcurl");
  step(std::string_view(sqlite3_errstr(SQLITE_BUSY)) == "database is locked", "sqlite3_errstr");
  step(first_use_loaded("libsqlite3.so.0"), "SQLite not mapped after its first call");
  step(!first_use_loaded("libarchive.so.13"), "libarchive mapped by a call into SQLite");
  ::archive* a = archive_read_new();
  step(a != nullptr, "archive_read_new");
  if (a) step(archive_read_free(a) == ARCHIVE_OK, "archive_read_free");
  step(first_use_loaded("libarchive.so.13"), "libarchive not mapped after its first call");
  return wrong;
}

// Other cases of this program call into the same libraries, so the steps run in a process
// started afresh from the program (not a fork of this one, which has them mapped): right also
// when the whole program runs in one process.
TEST(FirstUseLibraries, CurlSqliteArchiveAndIcuLoadOnFirstUseOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = first_use_steps();
        std::fputs(wrong.empty() ? "all steps right\n" : ("wrong: " + wrong + "\n").c_str(),
                   stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "all steps right");
}

// Every function of a library is bound at its first call, through the stubs of the library's
// list: functions other than the first one called reach the library too (a wrong slot in the
// table would call the wrong function and give the wrong answer here).
TEST(FirstUseLibraries, EveryListedFunctionReachesItsOwn) {
  EXPECT_STREQ(sqlite3_errstr(SQLITE_BUSY), "database is locked");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (41);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x + 1 FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 42);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  EXPECT_EQ(sqlite3_finalize(st), SQLITE_OK);
  EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  // A variadic call through the stub.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  curl_easy_cleanup(easy);
  EXPECT_EQ(vemocommon::types::icu_char_type(U'7'), U_DECIMAL_DIGIT_NUMBER);
  EXPECT_EQ(vemocommon::types::icu_char_type(U'\u00e4'), U_LOWERCASE_LETTER);
}

}  // namespace
