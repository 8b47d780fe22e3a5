#pragma once

// File-system helpers shared by the log set-up and the rotating writer. Error texts read like
// the daemon's other system errors: "mkdir /var/log/zorlin: permission denied".

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zorlin::log::fs {

// "op path: reason" for a failed system call.
util::Error PathError(std::string_view op, const std::filesystem::path& path, int err);

// Creates `dir` and any missing parents with `mode`; an existing directory is success.
util::Status MakeDirs(const std::filesystem::path& dir, mode_t mode);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
util::Status WriteAll(int fd, std::string_view bytes);

}  // namespace zorlin::log::fs
