#pragma once

// Helpers shared by the logger's tests: a scratch directory, a fixed time zone and a settable
// clock.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zorlin::log::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorlin-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Sets TZ for the scope; no logging thread may run while it changes.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  std::optional<std::string> old_;
};

// A clock that stands still until a test moves it; read from the writer's threads.
class FakeClock {
public:
  using time_point = std::chrono::system_clock::time_point;

  explicit FakeClock(time_point t) : ns_(t.time_since_epoch().count()) {}
  void Set(time_point t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::system_clock::duration d) { ns_.fetch_add(d.count()); }
  time_point Now() const { return time_point(std::chrono::system_clock::duration(ns_.load())); }
  std::function<time_point()> Function() {
    return [this] { return Now(); };
  }

private:
  std::atomic<std::chrono::system_clock::duration::rep> ns_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// File names in `dir`, sorted.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `text` at `pos` has the form of `shape`, where '#' stands for one digit.
inline bool ShapeAt(std::string_view text, std::size_t pos, std::string_view shape) {
  if (pos + shape.size() > text.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[pos + i];
    if (shape[i] == '#' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

// Replaces every run of `text` that has the form of one of `shapes` with `replacement`.
inline std::string MaskShapes(std::string_view text, std::initializer_list<std::string_view> shapes,
                              std::string_view replacement) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    bool masked = false;
    for (const auto shape : shapes) {
      if (ShapeAt(text, pos, shape)) {
        out += replacement;
        pos += shape.size();
        masked = true;
        break;
      }
    }
    if (!masked) out += text[pos++];
  }
  return out;
}

// A pattern where '*' stands for any run of characters and '#' for one digit.
inline bool Glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (Glob(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  const bool ok = pattern[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : pattern[0] == text[0];
  return ok && Glob(pattern.substr(1), text.substr(1));
}

}  // namespace zorlin::log::testing
