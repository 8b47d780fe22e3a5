/*
 * Formats log records and hands them to a Writer, either one record at a time or joined into
 * writes of whole lines. Lines and bytes handed over are added to process-wide totals that
 * FileWritten reads. The totals are relaxed atomics, so a reading may see a batch's lines before
 * all of its bytes. Logging and Close do nothing without a writer; Write fails.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/joined_write.h"
#include "log/log.h"
#include "log/record_format.h"

namespace zorlin::log {

namespace {

constexpr std::size_t kJoinedWrite = 64 * 1024;

std::atomic<std::uint64_t> written_lines{0};
std::atomic<std::uint64_t> written_bytes{0};

// Bytes are added only when the write succeeded; a failed write still counts its lines.
void Written(std::uint64_t lines, const util::Result<std::size_t>& wrote) {
  written_lines.fetch_add(lines, std::memory_order_relaxed);
  if (wrote) written_bytes.fetch_add(*wrote, std::memory_order_relaxed);
}

}  // namespace

IOWriterLogger::IOWriterLogger(std::unique_ptr<Writer> w, std::string format)
    : w_(std::move(w)), format_(std::move(format)) {}

void IOWriterLogger::LogWrite(const Record& record) {
  if (w_) Written(1, w_->Write(FormatRecord(format_, record)));
}

void IOWriterLogger::LogWrite(std::span<const Record* const> records) {
  std::vector<RecordView> views;
  views.reserve(records.size());
  for (const Record* record : records) views.emplace_back(*record);
  LogWrite(views);
}

void IOWriterLogger::LogWrite(std::span<const RecordView> records) {
  if (!w_) return;
  // Joined writes stay well below the file's size limit, so rotation still happens between
  // whole lines and a line refused for its size is refused alone.
  const std::size_t limit = std::min<std::size_t>(kJoinedWrite, w_->MaxWrite());
  WriteJoined(
      records, limit, joined_,
      [this](std::string& out, const RecordView& record) { WriterAppend(out, format_, record); },
      [this](std::string_view bytes) { Written(0, w_->Write(bytes)); });
  // Lines are counted once for the whole batch here, while each joined write above adds only its
  // bytes.
  Written(records.size(), std::size_t{0});
}

WrittenCounts FileWritten() {
  return {written_lines.load(std::memory_order_relaxed),
          written_bytes.load(std::memory_order_relaxed)};
}

void IOWriterLogger::Close() {
  if (w_) w_->Close();
}

void IOWriterLogger::SetFormat(std::string format) { format_ = std::move(format); }

void IOWriterLogger::SetOutput(std::unique_ptr<Writer> w) { w_ = std::move(w); }

util::Result<std::size_t> IOWriterLogger::Write(std::string_view bytes) {
  if (!w_) return util::Fail("no writer");
  return w_->Write(bytes);
}

}  // namespace zorlin::log
