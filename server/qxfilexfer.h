// File access of the server's file transfer (GetFile, PutFile): bare names inside the GIS output
// folder, files read and created without following links. One POSIX and one Windows
// implementation (qxfilexfer_posix.cpp, qxfilexfer_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx::sys {

// True when `name` can only ever name an entry directly inside a folder: not empty, not "." or
// "..", and free of path delimiters, drive and stream separators (":") and control characters.
// The names come from clients, so anything that could step out of the folder is refused.
bool IsBareFileName(std::string_view name);

// Reads a regular file whole. Links and anything that is not a regular file are refused; other
// writers are kept out while it is read where the platform allows it. False with the reason.
bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& data, std::string& error);

enum class TCreateResult { Created, Exists, Failed };

// Creates `path` as a new file and writes `data` into it. Never opens an entry that exists, a link
// included (Exists then); a file left half written by a failure is removed again.
TCreateResult CreateNewFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

}  // namespace qx::sys
