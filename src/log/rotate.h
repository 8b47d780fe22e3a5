#pragma once

// The log file: appended to, moved aside to a time-named backup when the next write would make
// it too large, with old backups pruned by count and age on a thread of the writer's own.
//
//   connector.log  ->  connector-2024-03-05T13-07-09.123.log   (rotation time, UTC)

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/log.h"
#include "util/error.h"

namespace zorlin::log {

class RotatingFileWriter final : public Writer {
public:
  explicit RotatingFileWriter(RotationSettings settings);
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `bytes` whole, rotating first when they would overflow the file. A write larger than
  // the largest size is refused and nothing is written.
  util::Result<std::size_t> Write(std::string_view bytes) override;
  std::size_t MaxWrite() const override { return settings_.max_size; }

  // Closes the file and stops the clean-up thread; a later write opens the file again.
  void Close() override;

  // Moves the current file to a backup and starts an empty one.
  util::Status Rotate();

  // Waits until no clean-up is pending or running; false when `timeout` passed first.
  bool WaitCleanupIdle(std::chrono::milliseconds timeout);

  // The backup name for a rotation at `t`, beside the file.
  std::filesystem::path BackupName(std::chrono::system_clock::time_point t) const;

  // The time in a backup's file name, if `name` is one of this file's backups.
  std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view name) const;

private:
  std::chrono::system_clock::time_point Now() const;
  util::Status OpenExistingOrNew(std::size_t write_len);
  util::Status OpenNew();
  util::Status LockedRotate();
  void CloseFile();
  // Writes all of `bytes` to the open file and counts what reached it, also on failure.
  util::Status Append(std::string_view bytes);
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  const RotationSettings settings_;
  const std::string prefix_;     // "connector-"
  const std::string extension_;  // ".log"

  std::mutex mu_;  // the file, its size and every open, write and rotation
  int fd_ = -1;
  std::size_t size_ = 0;
  bool torn_ = false;  // the file ends inside a line

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  std::thread cleanup_thread_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool cleanup_stop_ = false;
};

}  // namespace zorlin::log
