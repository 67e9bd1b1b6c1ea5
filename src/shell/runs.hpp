// Starting a meeting's processing run under the meeting's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "shell/core.hpp"
#include "store/meta.hpp"

namespace talvenix::shell {

enum class RunStart {
  started,
  running_here,    // this copy of the program processes the meeting already
  held_elsewhere,  // another copy that still runs records or processes it
};

// Starts a processing run of `id` as a task of the App. The run holds the meeting's lock until
// it ends: `lock` when the caller hands over the one it holds, else one taken here without
// waiting. `record`: the record as the caller holds it (after a stop), used instead of re-reading
// meta.json. Errors are the file system's, from taking the lock.
Result<RunStart> start_processing(const std::shared_ptr<Core>& core, const std::string& id,
                                  std::optional<files::FolderLock> lock = std::nullopt,
                                  std::optional<store::Meta> record = std::nullopt);

}  // namespace talvenix::shell
