// File transfers over the messagebus: a peer uploads a file here in numbered chunks, or
// downloads one from here in chunks (optionally following its growth). Code that registers a
// messagebus listener for the file transfer types hands it every such message together with an
// awaitable send function for the answers. Heavy (Boost.Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/sessions/session_loop.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/unique_fd.hpp"

// The handler's names live in a namespace of its own: the three session handlers share them.
namespace vemocommon::sessions::file_transfer {

inline constexpr int64_t DEFAULT_CHUNK_SIZE = 262144;

class FileTransfer : public std::enable_shared_from_this<FileTransfer> {
 public:
  FileTransfer(SendMessage send_message, std::string sender, MessageRef request,
               std::optional<std::string> back_channel);
  virtual ~FileTransfer() = default;
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  std::string file_id() const { return std::string(request_->text("file_id")); }
  std::string response_channel() const { return request_->response_channel(); }
  // "FileUpload((file_upload_request, channel, sender))".
  std::string str() const;
  virtual const char* class_name() const = 0;
  const std::optional<std::string>& file_path() const { return file_path_; }
  const std::optional<std::string>& error() const { return error_; }
  bool completed() const { return completed_; }

  virtual boost::asio::awaitable<void> start() = 0;
  // Only sets the stop flag; the transfer's tasks react to it.
  void stop() { should_stop_ = true; }

 protected:
  // Keeps the text, logs it, stops, leaves the registry and tells the peer.
  boost::asio::awaitable<void> report_error(std::string text, const Message* cause = nullptr);
  Map answer_fields() const;

  SendMessage send_;
  std::string sender_;
  MessageRef request_;
  std::string back_channel_;
  int64_t chunk_number_ = 0;
  std::optional<std::string> file_path_;
  bool should_stop_ = false;
  std::optional<std::string> error_;
  bool completed_ = false;
};

class FileUpload : public FileTransfer {
 public:
  // Seconds without a chunk after which the upload fails.
  static inline double chunk_timeout = 300;
  // Where uploads go when the request names no directory; set by the embedding program.
  static inline std::optional<std::string> default_destination;

  FileUpload(SendMessage send_message, std::string sender,
             std::shared_ptr<const FileUploadRequestMessage> request,
             std::optional<std::string> back_channel);
  const char* class_name() const override { return "FileUpload"; }
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> process_file_chunk(std::shared_ptr<const FileChunkMessage> message);

 private:
  boost::asio::awaitable<void> manage();
  const FileUploadRequestMessage& upload_request() const;
  utils::Clock::MonoTime last_chunk_time_;
  // The file as created: chunks are appended to this descriptor, never to the name again.
  std::shared_ptr<utils::UniqueFd> file_;
};

class FileDownload : public FileTransfer {
 public:
  // The largest chunk a request may ask for: a chunk is read into memory whole. Below the
  // default it has no effect (the default is always granted); the embedding program may raise it.
  static inline int64_t max_chunk_size = DEFAULT_CHUNK_SIZE;

  FileDownload(SendMessage send_message, std::string sender,
               std::shared_ptr<const FileDownloadRequestMessage> request,
               std::optional<std::string> back_channel);
  const char* class_name() const override { return "FileDownload"; }
  boost::asio::awaitable<void> start() override;
  int64_t chunk_size() const { return chunk_size_; }

 private:
  boost::asio::awaitable<void> manage();
  // The next piece to send: data, the empty last piece, or nothing once stopped.
  boost::asio::awaitable<std::optional<std::string>> next_piece(bool follow);
  const FileDownloadRequestMessage& download_request() const;
  int64_t chunk_size_;
  std::optional<int64_t> size_;
  bool last_ = false;
  std::shared_ptr<utils::UniqueFd> file_;
};

// Handles one message of the file transfer family.
boost::asio::awaitable<void> process_messagebus_message(
    MessageRef message, SendMessage send_message, std::string sender = CONNECTION_USER_CHANNEL,
    std::optional<std::string> back_channel = std::nullopt);
void remove_file_transfer(const std::string& file_id);
boost::asio::awaitable<void> stop_running_file_transfers();
std::vector<std::shared_ptr<FileTransfer>> get_file_transfers();

}  // namespace vemocommon::sessions::file_transfer
