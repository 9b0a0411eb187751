// Libraries bound on first call (cmake/LazyLibraries.cmake): linking libcurl, SQLite, libarchive
// or ICU into the libraries again would bring them (and what they link) back into every
// program's start. Each case runs in a process of its own (CTest starts one per test), so what
// is mapped here was mapped by this case.
#include <archive.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/unicode_case.hpp"

namespace {

bool first_use_loaded(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

TEST(FirstUseLibraries, CurlSqliteArchiveAndIcuLoadOnFirstUseOnly) {
  const char* icu = "libicuuc.so." U_ICU_VERSION_SHORT;
  ASSERT_FALSE(first_use_loaded(icu));
  // ASCII never needs ICU.
  EXPECT_EQ(vemocommon::types::unicode_upper("abc"), "ABC");
  EXPECT_FALSE(first_use_loaded(icu));
  EXPECT_EQ(vemocommon::types::unicode_upper("stra\xc3\x9f"
                                             "e \xc3\xa4"),
            "STRASSE \xc3\x84");
  EXPECT_EQ(vemocommon::types::unicode_lower("\xc3\x84\xce\xa3"), "\xc3\xa4\xcf\x82");
  EXPECT_TRUE(first_use_loaded(icu));
  ASSERT_FALSE(first_use_loaded("libcurl.so.4"));
  ASSERT_FALSE(first_use_loaded("libsqlite3.so.0"));
  ASSERT_FALSE(first_use_loaded("libarchive.so.13"));
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  EXPECT_TRUE(first_use_loaded("libcurl.so.4"));
  EXPECT_FALSE(first_use_loaded("libsqlite3.so.0"));
  EXPECT_STREQ(sqlite3_errstr(SQLITE_BUSY), "database is locked");
  EXPECT_TRUE(first_use_loaded("libsqlite3.so.0"));
  EXPECT_FALSE(first_use_loaded("libarchive.so.13"));
  ::archive* a = archive_read_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);
  EXPECT_TRUE(first_use_loaded("libarchive.so.13"));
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
