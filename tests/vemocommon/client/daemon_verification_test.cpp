// A client that sends a secret to a client daemon does not count a local address at the daemon's
// port as the local daemon, which the client otherwise reaches without verification.
#include <gtest/gtest.h>

#include "vemocommon/client/service_client.hpp"

namespace {

using vemocommon::Value;
using vemocommon::client::ServiceClient;
using vemocommon::client::ServiceClientOptions;

TEST(DaemonVerification, LocalDaemonExemptionCanBeTurnedOff) {
  const Value local("https://127.0.0.1:4441/vemoclientd");
  EXPECT_TRUE(ServiceClient(local).service_is_vemoclientd());
  ServiceClientOptions strict;
  strict.trust_local_vemoclientd = false;
  EXPECT_FALSE(ServiceClient(local, strict).service_is_vemoclientd());
}

}  // namespace
