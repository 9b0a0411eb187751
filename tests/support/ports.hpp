// Loopback ports for the servers that tests start: a free one (bound by the kernel's choice,
// then released for the server; TCP unless `socket_type` says otherwise) and whether a server
// accepts on one yet.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace support {

sockaddr_in loopback_address(int port);

int free_port(int socket_type = SOCK_STREAM);

bool port_accepts(int port);

}  // namespace support
