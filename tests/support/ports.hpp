// Loopback ports for the servers that tests start: a free one (bound by the kernel's choice,
// then released for the server) and whether a server accepts on one yet.
#pragma once

#include <netinet/in.h>

namespace support {

sockaddr_in loopback_address(int port);

int free_port();

bool port_accepts(int port);

}  // namespace support
