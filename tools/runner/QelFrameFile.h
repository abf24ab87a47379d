#pragma once

#include <stdint.h>

#include <span>
#include <string>

namespace qel::runner {

// The path of frame `index` (0 for the first) of a run of `frames` frames in `folder`:
// frame-<index + 1>.png, the number written with leading zeros to at least 4 digits, and to as
// many as `frames` has (frame-0001.png for up to 9999 frames, frame-00001.png from 10000).
std::string framePath(const std::string &folder, uint64_t frames, uint64_t index);

// The file is written under a temporary name beside it and renamed into place once it is
// whole: a write that fails (a full disk) leaves neither a partial file nor an empty one, and
// the temporary file is removed. Its mode is a new file's (0666 less the umask).
// False, with the reason in `error` ("can't write PATH: ..."), when it can't be written.
bool writeFile(const std::string &path, std::span<const uint8_t> bytes, std::string &error);

// Removes the temporary files that writeFile() calls are writing now, for a process that is
// about to end without waiting for them, and lets no call make one from then on (they fail,
// "Operation canceled"): none is left behind. From any thread.
void removeFilesBeingWritten();

}  // namespace qel::runner
