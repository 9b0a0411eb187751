#include "vemocommon/exceptions/exceptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vemocommon;

TEST(Exceptions, TextIsDescriptionAndMessage) {
  EXPECT_STREQ(VemoError().what(), "Vemo error");
  EXPECT_STREQ(VemoError("boom").what(), "Vemo error: boom");
  EXPECT_STREQ(VemoError(Value(42)).what(), "Vemo error: 42");
  EXPECT_EQ(VemoError("boom").repr(), "<VemoError(\"boom\")>");
  EXPECT_EQ(VemoError().repr(), "<VemoError>");
  EXPECT_STREQ(CanceledException("stop").what(), "stop");
  EXPECT_STREQ(LoggingError("closed").what(), "closed");
}

// A message may repeat a value that holds a NUL; what() stops there, the carried text does not.
TEST(Exceptions, TextWithANulIsCarriedWhole) {
  const std::string nul = std::string("a") + '\0' + "b";
  EXPECT_EQ(error_text(ValueError("Bad fqdn: '" + nul + "'")), "Bad fqdn: '" + nul + "'");
  EXPECT_EQ(error_text(VemoServiceError(nul)), "Vemo service error: " + nul);
  EXPECT_EQ(error_text(VemoProductOrderingError(nul, List{3})),
            "A condition for ordering cannot be fulfilled: " + nul + " ([3])");
  EXPECT_EQ(error_text(std::runtime_error("plain")), "plain");
}

TEST(Exceptions, BackendTreeShape) {
  try {
    throw BackendUnableToConnectError("db down");
  } catch (const BackendError&) {
    FAIL() << "caught by BackendError";
  } catch (const BackendIOError& e) {
    EXPECT_STREQ(e.what(), "Backend I/O error: db down");
    EXPECT_STREQ(e.class_name(), "BackendUnableToConnectError");
  }
  bool caught = false;
  try {
    throw BackendConfigurationError("x");
  } catch (const VemoError&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  static_assert(std::is_same_v<BackendAuthenticationError, VemoServiceAuthenticationError>);
  static_assert(std::is_same_v<BackendPermissionDeniedError, VemoServicePermissionError>);
  static_assert(!std::is_base_of_v<VemoError, CanceledException>);
}

TEST(Exceptions, ServiceErrorFields) {
  VemoServiceError plain("m");
  EXPECT_FALSE(plain.status_code);
  EXPECT_FALSE(plain.content);
  VemoServiceUnavailableError u("busy", 503, "body");
  EXPECT_FALSE(u.until);
  EXPECT_EQ(*u.status_code, 503);
  EXPECT_STREQ(u.what(), "Vemo service unavailable error: busy");
  VemoServiceClientCertificateError cert("no cert");
  EXPECT_NE(dynamic_cast<VemoServiceAuthenticationError*>(&cert), nullptr);
}

TEST(Exceptions, ProductOrderingText) {
  VemoProductOrderingError e("cycle", {3, 7});
  EXPECT_STREQ(e.what(), "A condition for ordering cannot be fulfilled: cycle ([3, 7])");
  EXPECT_EQ(e.repr(), "<VemoProductOrderingError(\"cycle\", [3, 7])>");
  VemoProductOrderingError t("x", {"a", "b"});
  EXPECT_STREQ(t.what(), "A condition for ordering cannot be fulfilled: x (['a', 'b'])");
  VemoProductOrderingError empty("", {1});
  EXPECT_STREQ(empty.what(), "A condition for ordering cannot be fulfilled");
  EXPECT_TRUE(VemoProductOrderingError("m").problematicRequirements.empty());
}

TEST(Exceptions, OSErrorFromErrno) {
  try {
    OSError::raise_from_errno(ENOENT, "/x");
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/x'");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}
