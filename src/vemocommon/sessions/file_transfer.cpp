#include "vemocommon/sessions/file_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/sessions/session_dispatch.hpp"
#include "vemocommon/utils/open_beneath.hpp"

namespace vemocommon::sessions::file_transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

SessionRegistry<FileTransfer> file_transfers;

// The path's components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Whether `path` lies strictly below `dir`, both already normalised.
bool strictly_below(const fs::path& path, const fs::path& dir) {
  const auto p = components(path), d = components(dir);
  if (!dir.is_absolute() || p.size() <= d.size()) return false;
  return std::equal(d.begin(), d.end(), p.begin());
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Up to `size` bytes from the current position; empty at the end of the file.
std::string read_at_most(int fd, std::size_t size) {
  std::string buffer(size, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), size);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno != EINTR) OSError::raise_from_errno(errno);
  }
}

}  // namespace

FileTransfer::FileTransfer(SendMessage send_message, std::string sender, MessageRef request,
                           std::optional<std::string> back_channel)
    : send_(std::move(send_message)),
      sender_(std::move(sender)),
      request_(std::move(request)),
      back_channel_(back_channel ? *back_channel : CONNECTION_SESSION_CHANNEL) {}

std::string FileTransfer::str() const {
  return std::string(class_name()) + "(" + request_->str() + ")";
}

Map FileTransfer::answer_fields() const {
  return Map{{"sender", Value(sender_)},
             {"channel", Value(response_channel())},
             {"back_channel", Value(back_channel_)},
             {"file_id", Value(file_id())}};
}

asio::awaitable<void> FileTransfer::report_error(std::string text, const Message* cause) {
  auto self = shared_from_this();
  logging::get_logger().error("%s", text);
  error_ = text;
  should_stop_ = true;
  const std::string id = file_id();
  auto job = [id] { remove_file_transfer(id); };
  co_await run_blocking(std::move(job));
  Map fields{{"sender", Value(sender_)},
             {"channel", Value(response_channel())},
             {"file_id", Value(id)},
             {"error", Value(Error(std::move(text)).to_value(true))}};
  if (cause) fields.set("ref_id", Value(cause->id()));
  auto outgoing = new_message<FileTransferErrorMessage>(std::move(fields));
  co_await send_logged(send_, std::move(outgoing));
}

FileUpload::FileUpload(SendMessage send_message, std::string sender,
                       std::shared_ptr<const FileUploadRequestMessage> request,
                       std::optional<std::string> back_channel)
    : FileTransfer(std::move(send_message), std::move(sender), std::move(request),
                   std::move(back_channel)),
      last_chunk_time_(utils::clock().monotonic()) {}

const FileUploadRequestMessage& FileUpload::upload_request() const {
  return static_cast<const FileUploadRequestMessage&>(*request_);
}

asio::awaitable<void> FileUpload::start() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  const auto& request = upload_request();
  log.notice("Received FileUploadRequestMessage %s", request.repr());
  std::optional<std::string> failure;
  try {
    const auto name = request.name();
    if (!name || name->empty()) throw ValueError("Invalid name");
    if (request.content_type().empty()) throw ValueError("Invalid content_type");
    std::optional<std::string> destination = request.destination_dir();
    if (!destination) destination = default_destination;
    if (!destination) throw ValueError("Invalid destination_dir");
    const fs::path dir = fs::path(*destination).lexically_normal();
    const fs::path path = fs::absolute(fs::path(*destination) / *name).lexically_normal();
    if (!strictly_below(path, dir)) throw ValueError("Invalid name");

    // Created here, exclusively and never through a link, and kept open: in a directory that
    // others can write, a name taken over between creating and appending must not redirect
    // the data. The directory the file goes in is resolved by the kernel below the destination
    // with no link on the way, so what is written lands exactly where it was named.
    // The components below the destination (the check above proved them below it).
    fs::path relative;
    const auto parts = components(path);
    for (auto it = parts.begin() + static_cast<std::ptrdiff_t>(components(dir).size());
         it != parts.end(); ++it)
      relative /= *it;
    const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) OSError::raise_from_errno(errno, dir.string());
    const utils::UniqueFd top_fd(top);
    const std::string parent_rel =
        relative.has_parent_path() ? relative.parent_path().string() : std::string(".");
    const utils::UniqueFd parent =
        utils::open_beneath(top_fd.get(), parent_rel,
                            {.flags = O_RDONLY | O_DIRECTORY, .mode = 0, .no_symlinks = true});
    const std::string base = path.string();
    if (parent.get() < 0) OSError::raise_from_errno(errno, base);
    const std::string leaf = relative.filename().string();
    auto taken = [&](const std::string& name) {
      struct stat st {};
      // A link counts, dangling or not: the new file never goes through one.
      return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    std::string candidate = leaf;
    if (request.overwrite() && taken(leaf)) {
      log.debug("Overwriting existing file %s", base);
      if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0) OSError::raise_from_errno(errno, base);
    }
    for (int suffix = 1;; ++suffix) {
      if (!taken(candidate)) {
        const int fd =
            ::openat(parent.get(), candidate.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0660);
        if (fd >= 0) {
          file_ = std::make_shared<utils::UniqueFd>(fd);
          break;
        }
        if (errno != EEXIST)
          OSError::raise_from_errno(errno, (path.parent_path() / candidate).string());
      }
      candidate = leaf + "." + std::to_string(suffix);
    }
    candidate = (path.parent_path() / candidate).string();
    // The mode as asked, whatever the umask took away.
    if (::fchmod(file_->get(), 0660) != 0) OSError::raise_from_errno(errno, candidate);
    file_path_ = candidate;
  } catch (const std::exception& e) {
    failure = error_text(e);
    log.error("%s", *failure, logging::ExcInfo{});
  }
  if (failure) {
    co_await report_error(*failure, &request);
    co_return;
  }
  Map fields = answer_fields();
  fields.set("path", Value(*file_path_));
  auto outgoing = new_message<FileUploadResponseMessage>(std::move(fields));
  co_await send_(std::move(outgoing));
  utils::spawn(co_await asio::this_coro::executor, manage(), asio::detached);
}

asio::awaitable<void> FileUpload::process_file_chunk(
    std::shared_ptr<const FileChunkMessage> chunk) {
  auto self = shared_from_this();
  last_chunk_time_ = utils::clock().monotonic();
  if (chunk->number() != chunk_number_ + 1) {
    co_await report_error("Expected chunk number " + std::to_string(chunk_number_ + 1),
                          chunk.get());
    co_return;
  }
  chunk_number_ = chunk->number();
  auto file = file_;
  auto job = [file, chunk] { write_all(file->get(), chunk->data()); };
  co_await run_blocking(std::move(job));
  if (chunk->last()) {
    logging::get_logger().debug("Last chunk received");
    completed_ = true;
    file_.reset();
    Map fields = answer_fields();
    fields.set("path", Value(*file_path_));
    auto outgoing = new_message<FileUploadResultMessage>(std::move(fields));
    co_await send_(std::move(outgoing));
    should_stop_ = true;
  }
}

asio::awaitable<void> FileUpload::manage() {
  auto self = shared_from_this();
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(chunk_timeout));
  for (;;) {
    if (should_stop_) {
      if (!completed_) {
        co_await report_error("File transfer stopped before completion");
        co_return;
      }
      break;
    }
    if (utils::clock().monotonic() - last_chunk_time_ > limit) {
      co_await report_error("File transfer timed out while waiting for next chunk");
      co_return;
    }
    co_await utils::sleep_for(1s);
  }
  const std::string id = file_id();
  auto job = [id] { remove_file_transfer(id); };
  co_await run_blocking(std::move(job));
}

FileDownload::FileDownload(SendMessage send_message, std::string sender,
                           std::shared_ptr<const FileDownloadRequestMessage> request,
                           std::optional<std::string> back_channel)
    : FileTransfer(std::move(send_message), std::move(sender), std::move(request),
                   std::move(back_channel)) {
  const auto asked = download_request().chunk_size();
  chunk_size_ = asked && *asked > 0 ? *asked : DEFAULT_CHUNK_SIZE;
  chunk_size_ = std::min(chunk_size_, std::max(max_chunk_size, DEFAULT_CHUNK_SIZE));
}

const FileDownloadRequestMessage& FileDownload::download_request() const {
  return static_cast<const FileDownloadRequestMessage&>(*request_);
}

asio::awaitable<void> FileDownload::start() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  const auto& request = download_request();
  log.notice("Received FileDownloadRequestMessage %s", request.repr());
  const auto path = request.path();
  std::optional<std::string> failure;
  struct stat st {};
  if (!path || path->empty())
    failure = "File path missing";
  else if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    failure = "File '" + *path + "' is missing or file path is incorrect";
  if (failure) {
    log.error("%s", *failure);
    co_await report_error(*failure, &request);
    co_return;
  }
  file_path_ = *path;
  if (!request.follow()) size_ = static_cast<int64_t>(st.st_size);
  Map fields = answer_fields();
  fields.set("size", size_ ? Value(*size_) : Value());
  auto outgoing = new_message<FileDownloadInformationMessage>(std::move(fields));
  co_await send_(std::move(outgoing));
  utils::spawn(co_await asio::this_coro::executor, manage(), asio::detached);
}

asio::awaitable<std::optional<std::string>> FileDownload::next_piece(bool follow) {
  auto self = shared_from_this();
  std::optional<std::string> piece;
  std::string data;
  while (!piece && !last_ && !should_stop_) {
    auto job = [file = file_, size = static_cast<std::size_t>(chunk_size_)] {
      return read_at_most(file->get(), size);
    };
    data = co_await run_blocking(std::move(job));
    if (!data.empty()) {
      piece = std::move(data);
    } else if (follow) {
      co_await utils::sleep_for(100ms);
    } else {
      last_ = true;
      piece.emplace();
    }
  }
  co_return piece;
}

asio::awaitable<void> FileDownload::manage() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  const bool follow = download_request().follow();
  const std::string path = *file_path_;
  bool reading = true;
  try {
    log.notice("Started reading file");
    auto job = [path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) OSError::raise_from_errno(errno, path);
      return std::make_shared<utils::UniqueFd>(fd);
    };
    file_ = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    reading = false;
    error_ = "Unexpected IOError: " + error_text(e);
  }
  if (error_) co_await report_error(*error_);
  chunk_number_ = 0;
  last_ = false;
  while (!should_stop_ && reading) {
    std::optional<std::string> piece;
    std::optional<std::string> failure;
    try {
      piece = co_await next_piece(follow);
    } catch (const std::exception& e) {
      failure = "Unexpected IOError: " + error_text(e);
    }
    if (failure) {
      co_await report_error(*failure);
      reading = false;
    } else if (!piece) {
      log.notice("File interaction stopped");
      reading = false;
    } else {
      Map fields = answer_fields();
      fields.set("number", Value(chunk_number_));
      fields.set("last", Value(last_));
      fields.set("data", Value(Bytes{std::move(*piece)}));
      auto outgoing = new_message<FileChunkMessage>(std::move(fields));
      co_await send_(std::move(outgoing));
      ++chunk_number_;
    }
  }
  file_.reset();
  const std::string id = file_id();
  auto job = [id] { remove_file_transfer(id); };
  co_await run_blocking(std::move(job));
}

void remove_file_transfer(const std::string& file_id) { file_transfers.remove(file_id); }

std::vector<std::shared_ptr<FileTransfer>> get_file_transfers() { return file_transfers.all(); }

asio::awaitable<void> stop_running_file_transfers() {
  for (const auto& transfer : get_file_transfers()) transfer->stop();
  co_return;
}

asio::awaitable<void> process_messagebus_message(MessageRef message, SendMessage send_message,
                                                 std::string sender,
                                                 std::optional<std::string> back_channel) {
  const std::string file_id(message->text("file_id"));
  std::shared_ptr<FileTransfer> transfer = file_transfers.find(file_id);
  SessionDispatch dispatch{
      .id_key = "file_id",
      .id = file_id,
      .handle = [&]() -> asio::awaitable<void> {
        if (auto upload = std::dynamic_pointer_cast<const FileUploadRequestMessage>(message)) {
          if (transfer) throw RuntimeError("File upload already running: " + transfer->str());
          transfer = std::make_shared<FileUpload>(send_message, sender, upload, back_channel);
          file_transfers.put(file_id, transfer);
          co_await transfer->start();
        } else if (auto download =
                       std::dynamic_pointer_cast<const FileDownloadRequestMessage>(message)) {
          if (transfer) throw RuntimeError("File download already running: " + transfer->str());
          transfer = std::make_shared<FileDownload>(send_message, sender, download, back_channel);
          file_transfers.put(file_id, transfer);
          co_await transfer->start();
        } else if (transfer) {
          auto chunk = std::dynamic_pointer_cast<const FileChunkMessage>(message);
          auto upload_transfer = std::dynamic_pointer_cast<FileUpload>(transfer);
          if (chunk && upload_transfer)
            co_await upload_transfer->process_file_chunk(chunk);
          else if (dynamic_cast<const FileDownloadAbortRequestMessage*>(message.get()))
            transfer->stop();
          else
            throw RuntimeError("Invalid message type " + message->record_schema().name +
                               " received");
        } else {
          throw RuntimeError("FileTransfer " + file_id + " not found");
        }
      },
      .error_message = &new_message<FileTransferErrorMessage>,
      .end_session = [&transfer]() -> asio::awaitable<void> {
        if (transfer) transfer->stop();
        co_return;
      },
  };
  co_await dispatch_session_message(message, send_message, sender, std::move(dispatch));
}

}  // namespace vemocommon::sessions::file_transfer
