// Reading a tar stream while it is being written: the writer hands each piece over as it goes to
// compression, and a thread of the follower's own reads the members from those pieces as any
// reader of the finished archive would, so that what the archive holds is known when writing
// ends, without decoding the archive again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vemocommon::package {

class TarStreamFollower {
 public:
  struct Member {
    std::string name;
    bool regular = false;  // a regular file with its content in the stream (no hard link)
    int64_t size = 0;
  };
  // The current member's content, 0 at its end.
  using Read = std::function<std::size_t(char* buffer, std::size_t size)>;
  // Called in the follower's thread for every member in stream order; what it throws ends the
  // following and comes back from write() or finish().
  using OnMember = std::function<void(const Member& member, const Read& read)>;

  // At most `max_pending` bytes wait for the follower; write() waits beyond that.
  explicit TarStreamFollower(OnMember on_member, std::size_t max_pending = 64u << 20);
  // Without finish() the follower is stopped and its findings dropped.
  ~TarStreamFollower();
  TarStreamFollower(const TarStreamFollower&) = delete;
  TarStreamFollower& operator=(const TarStreamFollower&) = delete;

  void write(const char* data, std::size_t size);
  // The stream is whole: waits until every member was read. RuntimeError when the stream is no
  // whole tar archive, or what the member function threw.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemocommon::package
