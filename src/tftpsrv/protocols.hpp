// The TFTP server's protocol engine: a listening UDP endpoint that accepts read and write
// requests and runs each transfer on a UDP endpoint of its own, all on one event-loop thread.
// The event loop stays inside the server's own sources; this header names none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tftpsrv/options.hpp"
#include "tftpsrv/protocol_options.hpp"

namespace tftpsrv {

// What one server serves and how many transfers it runs at once. A request beyond a limit is
// answered with an ERROR at once and opens nothing.
struct ServerSettings {
  // The served directory; empty: the working directory, read at each request.
  std::filesystem::path root;
  int max_transfers = 256;
  int max_transfers_per_address = 8;
  // Event loops that run the transfers at most, each on a thread of its own, started as transfers
  // need them; 1: the transfers share the listening loop's thread.
  int loops = 1;
  // While the processors are wanted by other tasks too, further transfers get loops of their own
  // up to this many in all; each ends with its transfer. Not above `loops`: never.
  int busy_loops = 0;
};

class TFTPServer {
 public:
  // Opens the listening endpoint at once (`extra_opts`: the server-wide "timeout" and
  // "conn_timeout"); vemocommon::OSError when the address or port cannot be bound,
  // vemocommon::ValueError when the served directory is the file system root.
  TFTPServer(const std::string& host, uint16_t port, OptionMap extra_opts = {},
             ServerSettings settings = {});
  ~TFTPServer();
  TFTPServer(const TFTPServer&) = delete;
  TFTPServer& operator=(const TFTPServer&) = delete;

  const std::string& host() const;
  // The bound port (the system's choice when 0 was asked for).
  uint16_t port() const;
  // Runs the event loop on the calling thread until stop(); with `stop_on_interrupt` an
  // interrupt (SIGINT) stops it as well. Open transfers are not waited for.
  void run(bool stop_on_interrupt = false);
  // Stops a running loop; callable from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tftpsrv
