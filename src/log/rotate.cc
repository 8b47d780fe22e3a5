/*
 * Appends log bytes to one file under mu_, opening it on the first write and reusing an existing
 * file that has room. When a write would overflow max_size, the file is renamed to a UTC-stamped
 * backup beside it and a new one is created with the old mode and owner. Each open or rotation
 * asks a background thread, started on demand, to prune backups by count and age. mu_ is taken
 * before cleanup_mu_, and Close joins the thread.
 */
#include "log/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/fs.h"
#include "util/message_format.h"

namespace zorlin::log {

namespace {

using Clock = std::chrono::system_clock;

// BackupTime strips this before matching, so a compressed backup parses to the same time as its
// plain name.
constexpr std::string_view kCompressSuffix = ".gz";
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kRotateDirMode = 0744;

// Parses exactly `width` decimal digits.
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t width) {
  // The caller keeps pos + width within s, which ParseBackupTime ensures by checking the length
  // first.
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "2024-03-05T13-07-09.123", the only form a backup's time takes.
std::optional<Clock::time_point> ParseBackupTime(std::string_view s) {
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  const auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const auto hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  const auto milli = Digits(s, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  // Month and day are left to ymd.ok(), which also rejects days a month lacks, such as February
  // 30.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  // The fields are read as UTC, matching gmtime_r in BackupName: "1970-01-02T00-00-01.500" gives
  // 86401.5 seconds after the epoch.
  return Clock::time_point(std::chrono::sys_days(ymd).time_since_epoch() +
                           std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                           std::chrono::seconds(*second) + std::chrono::milliseconds(*milli));
}

struct Backup {
  std::string name;
  Clock::time_point time;
};

}  // namespace

// prefix_ and extension_ read settings_ after the move, which works because settings_ is declared
// first; "logs/connector.log" gives "connector-" and ".log".
RotatingFileWriter::RotatingFileWriter(RotationSettings settings)
    : settings_(std::move(settings)),
      prefix_(settings_.file.stem().string() + "-"),
      extension_(settings_.file.extension().string()) {}

RotatingFileWriter::~RotatingFileWriter() { Close(); }

Clock::time_point RotatingFileWriter::Now() const {
  return settings_.now ? settings_.now() : Clock::now();
}

std::filesystem::path RotatingFileWriter::BackupName(Clock::time_point t) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  const std::string name =
      fmt::format("{}{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", prefix_,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  millis, extension_);
  return settings_.file.parent_path() / name;
}

std::optional<Clock::time_point> RotatingFileWriter::BackupTime(std::string_view name) const {
  if (name.ends_with(kCompressSuffix)) name.remove_suffix(kCompressSuffix.size());
  if (!name.starts_with(prefix_) || !name.ends_with(extension_)) return std::nullopt;
  if (name.size() < prefix_.size() + extension_.size()) return std::nullopt;
  return ParseBackupTime(
      name.substr(prefix_.size(), name.size() - prefix_.size() - extension_.size()));
}

// The size check comes first so an oversized write opens and rotates nothing. The open precedes
// the overflow check so size_ holds the file's length.
util::Result<std::size_t> RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() > settings_.max_size) {
    return util::Errorf("write length %d exceeds maximum file size %d", bytes.size(),
                        settings_.max_size);
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(bytes.size()); !st) return util::Fail(st.error());
  }
  // With max_size 1000 and size_ 900, a 150-byte write rotates first and goes to the new file. A
  // write reaching exactly 1000 stays.
  if (size_ + bytes.size() > settings_.max_size) {
    if (auto st = LockedRotate(); !st) return util::Fail(st.error());
  }
  // A write the disk cut short left half a line: the next one begins on a line of its own.
  if (torn_) {
    // A rotation has already cleared torn_ in CloseFile, so a new file gets no leading newline. If
    // this newline fails, torn_ stays set.
    if (auto st = Append("\n"); !st) return util::Fail(st.error());
    torn_ = false;
  }
  if (auto st = Append(bytes); !st) return util::Fail(st.error());
  return bytes.size();
}

// Retries on EINTR and loops over short writes. On failure the bytes that landed still count in
// size_, and torn_ notes a partial line.
util::Status RotatingFileWriter::Append(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size_ += done;
      torn_ = torn_ || done > 0;
      return util::Fail(fs::PathError("write", settings_.file, err));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  return {};
}

void RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  CloseFile();
  // Under mu_, so that no opening restarts the thread while it is being stopped.
  {
    std::lock_guard cleanup_lock(cleanup_mu_);
    cleanup_stop_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

util::Status RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  return LockedRotate();
}

util::Status RotatingFileWriter::LockedRotate() {
  // If OpenNew fails, fd_ stays -1 and the next Write retries through OpenExistingOrNew. Clean-up
  // is requested only once a file is open.
  CloseFile();
  if (auto st = OpenNew(); !st) return st;
  RequestCleanup();
  return {};
}

void RotatingFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  torn_ = false;
}

util::Status RotatingFileWriter::OpenExistingOrNew(std::size_t write_len) {
  RequestCleanup();
  struct stat st {};
  if (::stat(settings_.file.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return util::Errorf("error getting log file info: %s",
                        fs::PathError("stat", settings_.file, errno).message());
  }
  // An existing file is rotated also when the write would fill it exactly: 990 bytes plus 10
  // against max_size 1000.
  if (static_cast<std::size_t>(st.st_size) + write_len >= settings_.max_size) {
    return LockedRotate();
  }
  const int fd = ::open(settings_.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // An old file that cannot be appended to is set aside rather than blocking all logging.
    return OpenNew();
  }
  fd_ = fd;
  size_ = static_cast<std::size_t>(st.st_size);
  return {};
}

util::Status RotatingFileWriter::OpenNew() {
  const auto& name = settings_.file;
  if (auto st = fs::MakeDirs(name.parent_path().empty() ? "." : name.parent_path(),
                             kRotateDirMode);
      !st) {
    return util::Errorf("can't make directories for new logfile: %s", st.error());
  }
  mode_t mode = kNewFileMode;
  std::optional<struct stat> old;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    old = st;
    mode = st.st_mode & 07777;
    const auto backup = BackupName(Now());
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      return util::Errorf("can't rename log file: %s",
                          fs::PathError("rename", name, errno).message());
    }
  }
  // O_TRUNC empties a file that reappeared at the path after the rename, so size_ = 0 below holds.
  const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return util::Errorf("can't open new logfile: %s", fs::PathError("open", name, errno).message());
  }
  // Only a replaced file's mode and owner are copied. fchown runs only when the owner differs from
  // the effective ids, so a process writing its own file needs no chown right.
  if (old) {
    // The umask may have narrowed the mode, and whoever reads the logs expects the old owner.
    if (::fchmod(fd, mode) != 0 ||
        ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
         ::fchown(fd, old->st_uid, old->st_gid) != 0)) {
      const int err = errno;
      ::close(fd);
      return util::Fail(fs::PathError("chown", name, err));
    }
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

// Starts the thread when none is joinable (first use, or after Close joined it). Requests
// coalesce, but one made during a pass sets pending again, so another pass follows.
void RotatingFileWriter::RequestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  if (!cleanup_thread_.joinable()) {
    cleanup_stop_ = false;
    cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  }
  if (cleanup_pending_) return;
  cleanup_pending_ = true;
  cleanup_cv_.notify_all();
}

bool RotatingFileWriter::WaitCleanupIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(cleanup_mu_);
  return cleanup_cv_.wait_for(lock, timeout,
                              [this] { return !cleanup_pending_ && !cleanup_running_; });
}

// A pending request is handled before stop is checked, so one made just before Close still runs.
void RotatingFileWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return cleanup_pending_ || cleanup_stop_; });
    if (cleanup_pending_) {
      cleanup_pending_ = false;
      cleanup_running_ = true;
      // Unlocked during the pass so RequestCleanup, called under mu_ by writers, never waits on
      // directory work.
      lock.unlock();
      CleanupOnce();
      lock.lock();
      cleanup_running_ = false;
      cleanup_cv_.notify_all();
      continue;
    }
    return;
  }
}

void RotatingFileWriter::CleanupOnce() {
  if (settings_.max_backups <= 0 && settings_.max_age.count() <= 0) return;
  const auto dir = settings_.file.parent_path().empty() ? std::filesystem::path(".")
                                                        : settings_.file.parent_path();
  std::vector<Backup> backups;
  std::error_code ec;
  // The error_code forms end the scan on an unreadable directory or entry instead of throwing on
  // this thread.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    // The live file, such as "connector.log", lacks the "-" after its stem and is never collected.
    if (auto t = BackupTime(name)) backups.push_back({name, *t});
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> remove;
  // With max_backups 2 and, newest first, A.log.gz, A.log, B.log, C.log, the set sizes run 1, 1,
  // 2, 3, so only C.log goes.
  if (settings_.max_backups > 0 && static_cast<std::size_t>(settings_.max_backups) < backups.size()) {
    // A backup and its compressed twin count once.
    std::set<std::string> preserved;
    std::vector<Backup> kept;
    for (auto& b : backups) {
      std::string_view base = b.name;
      if (base.ends_with(kCompressSuffix)) base.remove_suffix(kCompressSuffix.size());
      preserved.emplace(base);
      if (preserved.size() > static_cast<std::size_t>(settings_.max_backups)) {
        remove.push_back(std::move(b.name));
      } else {
        kept.push_back(std::move(b));
      }
    }
    backups = std::move(kept);
  }
  if (settings_.max_age.count() > 0) {
    // Age comes from the name, not file times: with max_age 7 days, a backup stamped over 7 days
    // before Now() is removed.
    const auto cutoff = Now() - settings_.max_age;
    for (auto& b : backups) {
      if (b.time < cutoff) remove.push_back(std::move(b.name));
    }
  }
  for (const auto& name : remove) ::unlink((dir / name).c_str());
}

}  // namespace zorlin::log
