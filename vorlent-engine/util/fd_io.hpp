// Whole writes to a file descriptor.
#pragma once

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>

namespace vorlent::util {

// What errno says now, as an error code.
inline boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Writes every byte of `bytes` to `fd`, retrying short writes and EINTR; false on
// any other error (errno says which).
bool write_all(int fd, std::string_view bytes);

// Syncs a folder, so that a new entry or a rename in it survives a power cut;
// false when it cannot be opened or synced (errno says why).
bool sync_dir(const std::filesystem::path& dir);

// Writes `bytes` to `path` whole or not at all: a temporary name beside it
// ("<name>.tmp", mode 0600), synced, renamed over the target, the folder
// synced. False on failure (errno says why); nothing half-written is left.
bool write_file_whole(const std::filesystem::path& path, std::string_view bytes);

// The same with the content written by `fill` to the temporary file's
// descriptor, for content that is never whole in memory; `fill` answers false
// to give up (errno then says why, when it set it). What `fill` throws is
// passed on, with the temporary file closed and removed.
bool write_file_whole(const std::filesystem::path& path, const std::function<bool(int fd)>& fill);

}  // namespace vorlent::util
