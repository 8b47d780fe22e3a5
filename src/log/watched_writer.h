#pragma once

// The log file's writes, watched: a file that can no longer be written (a full disk, a quota, an
// I/O error) is said once on the console, not once per line, and the daemon goes on without it.
// The first write that works again says on both how many lines were lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "log/log.h"

namespace zorlin::log {

class WatchedWriter final : public Writer {
public:
  using Clock = std::chrono::system_clock;
  // Puts a record on the console alone: the file is the one that fails.
  using ConsoleFn = std::function<void(const Record&)>;

  // A file that fails again within `quiet` of the last failure the console was told of (a disk
  // that fills and empties by turns) is not said again; its loss is still counted in the file.
  WatchedWriter(std::unique_ptr<Writer> inner, ConsoleFn console,
                std::function<Clock::time_point()> now = {},
                std::chrono::seconds quiet = std::chrono::seconds(60));

  util::Result<std::size_t> Write(std::string_view bytes) override;
  void Close() override { inner_->Close(); }
  std::size_t MaxWrite() const override { return inner_->MaxWrite(); }

private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  void Failed(const util::Error& error, std::string_view bytes);
  bool Recovered();

  const std::unique_ptr<Writer> inner_;
  const ConsoleFn console_;
  const std::function<Clock::time_point()> now_;
  const std::chrono::seconds quiet_;

  // Only the file sink's writer calls Write, so these need no lock.
  bool failing_ = false;
  bool told_ = false;  // the console was told of the current failure
  std::uint64_t lost_ = 0;
  std::optional<Clock::time_point> last_told_;
};

}  // namespace zorlin::log
