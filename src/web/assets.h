#pragma once

// Which handler a request target goes to, and the files below the assets folder. A target never
// names a file outside that folder: dot segments, encoded slashes, NUL bytes and symbolic links
// that lead out are refused, and so is anything that is not a regular file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zorlin::web {

struct Route {
  bool asset = false;
  // For an asset: the file's path relative to the assets folder, "css/site.css"; empty when the
  // target cannot name a file there (a directory, a dot segment, a bad escape...).
  std::string file;
};

// The target of a request line: origin form "/a/b?q" or absolute form "https://host/a/b". Paths
// whose first segment is "assets" followed by a slash go to the files, everything else to the page.
Route RouteTarget(std::string_view target);

// "text/css; charset=utf-8" for "site.css"; "application/octet-stream" when the extension is
// unknown.
std::string_view ContentTypeFor(std::string_view file_name);

// An open regular file; the descriptor is owned by whoever takes it.
struct AssetFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens `file` (from Route::file) below `assets_dir` for reading without following a link out of
// it. Any failure means "not found" to a client; the error says why for the tests.
util::Result<AssetFile> OpenAsset(const std::filesystem::path& assets_dir, std::string_view file);

}  // namespace zorlin::web
