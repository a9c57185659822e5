// The result of query_backup, shared with run_pools_queue, which returns the same thing after a
// run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "frame/python.hpp"

namespace lumora::bindings {

// The Python type of what query_backup and run_pools_queue return.
inline constexpr const char* kQueryBackupResultType =
    "NDArray[np.float64] | dict[str, NDArray[Any]] | None";

// Builds exactly what query_backup(path) returns: None when the file does not exist, the float64
// matrix of a version-2 or version-1 file, or the dict of a legacy file. With `dates` / `codes`
// given, only rows whose date is in `dates` and whose code is in `codes` are kept (each condition
// on its own). Throws the reader's errors (lumora::OSError, ValueError ...) or frame::PythonError.
frame::Ref query_backup_result(const std::string& path,
                               const std::optional<std::unordered_set<std::int64_t>>& dates = {},
                               const std::optional<std::unordered_set<std::string>>& codes = {});

}  // namespace lumora::bindings
