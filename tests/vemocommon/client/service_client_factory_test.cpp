#include <gtest/gtest.h>

#include "vemocommon/system/subprocess.hpp"

namespace {

TEST(ServiceClientFactoryPeers, DepotServerTalksToItsOwnServiceWithTheDaemonKeyPair) {
  auto r = vemocommon::system::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/factory_ns.sh",
                                    VEMO_BINARY_DIR "/bin/vemo-probe",
                                    VEMO_SOURCE_DIR "/tests/peers/fake_service.py", VEMO_PYTHON});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
