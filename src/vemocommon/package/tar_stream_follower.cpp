#include "vemocommon/package/tar_stream_follower.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive_internal.hpp"

namespace vemocommon::package {

using namespace archive_support;

namespace {
// Pieces are gathered to this size before they are handed over: the writer's pieces are a tar
// record each, and one hand-over per record would cost more than the copy.
constexpr std::size_t FOLLOW_PIECE = 1u << 20;
}  // namespace

struct TarStreamFollower::Impl {
  OnMember on_member;
  std::size_t max_pending;
  std::string gathering;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t pending = 0;
  bool ended = false;    // no more pieces will come
  bool stopped = false;  // the follower gave up or finished: pieces are no longer wanted
  std::exception_ptr error;
  std::string current;  // the piece libarchive reads from, kept until it asks for the next
  std::thread thread;

  void hand_over(std::string piece, bool end) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return stopped || pending < max_pending; });
    if (!stopped && !piece.empty()) {
      pending += piece.size();
      pieces.push_back(std::move(piece));
    }
    if (end) ended = true;
    changed.notify_all();
  }

  std::size_t next_piece(const void** data) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return stopped || ended || !pieces.empty(); });
    if (stopped || pieces.empty()) return 0;
    current = std::move(pieces.front());
    pieces.pop_front();
    pending -= current.size();
    changed.notify_all();
    *data = current.data();
    return current.size();
  }

  static la_ssize_t read_callback(::archive*, void* self, const void** data) {
    return static_cast<la_ssize_t>(static_cast<Impl*>(self)->next_piece(data));
  }

  void follow() {
    try {
      Utf8Locale utf8;
      std::unique_ptr<::archive, int (*)(::archive*)> a(archive_read_new(), archive_read_free);
      archive_read_support_filter_none(a.get());
      archive_read_support_format_tar(a.get());
      if (archive_read_open(a.get(), this, nullptr, &Impl::read_callback, nullptr) != ARCHIVE_OK)
        archive_failure(a.get(), "Failed to read the tar stream");
      struct archive_entry* entry = nullptr;
      while (true) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
          archive_failure(a.get(), "Failed to read the tar stream");
        Member m;
        if (const char* name = archive_entry_pathname(entry)) m.name = name;
        m.regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
        m.size = archive_entry_size(entry);
        ::archive* handle = a.get();
        on_member(m, [handle](char* buffer, std::size_t size) {
          const la_ssize_t n = archive_read_data(handle, buffer, size);
          if (n < 0) archive_failure(handle, "Failed to read the tar stream");
          return static_cast<std::size_t>(n);
        });
      }
      // Whatever follows the end of the archive is not read; the writer must not wait for it.
      std::lock_guard guard(lock);
      stopped = true;
      changed.notify_all();
    } catch (...) {
      std::lock_guard guard(lock);
      error = std::current_exception();
      stopped = true;
      changed.notify_all();
    }
  }

  void rethrow() {
    std::lock_guard guard(lock);
    if (error) std::rethrow_exception(error);
  }
};

TarStreamFollower::TarStreamFollower(OnMember on_member, std::size_t max_pending)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_member = std::move(on_member);
  impl_->max_pending = std::max<std::size_t>(max_pending, FOLLOW_PIECE);
  impl_->gathering.reserve(FOLLOW_PIECE);
  impl_->thread = std::thread([impl = impl_.get()] { impl->follow(); });
}

TarStreamFollower::~TarStreamFollower() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopped = true;
    impl_->ended = true;
    impl_->changed.notify_all();
  }
  impl_->thread.join();
}

void TarStreamFollower::write(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t take = std::min(size, FOLLOW_PIECE - impl_->gathering.size());
    impl_->gathering.append(data, take);
    data += take;
    size -= take;
    if (impl_->gathering.size() == FOLLOW_PIECE) {
      impl_->rethrow();
      impl_->hand_over(std::exchange(impl_->gathering, std::string()), false);
      impl_->gathering.reserve(FOLLOW_PIECE);
    }
  }
}

void TarStreamFollower::finish() {
  if (!impl_->thread.joinable()) return impl_->rethrow();
  impl_->hand_over(std::exchange(impl_->gathering, std::string()), true);
  impl_->thread.join();
  impl_->rethrow();
}

}  // namespace vemocommon::package
