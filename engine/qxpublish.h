// Publishing a new set of network files into a folder as one step that a crash cannot split.
//
// The builder writes every new file under a temporary name and syncs it, then writes the list of
// moves (temporary -> final name, and the stale files to remove) as a small record in the folder
// and moves it into place with one rename: from that moment the new network is decided. The moves
// are then made and the record removed. A build killed in between leaves the record behind, and
// whoever next opens the folder (the builder, or the loader) makes the rest of the moves from it:
// every move is a rename over the final name, so making them again is harmless, and the folder
// shows either the old set (no record yet) or, once finished, exactly the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx::publish {

// Name of the record in the network folder.
inline constexpr const char* kRecordFile = "publish.lst";

struct TRecord {
  // Temporary and final name, both relative to the folder ("/" between folder names).
  std::vector<std::pair<std::string, std::string>> moves;
  // Files of the old network that the new one makes stale.
  std::vector<std::string> removals;
};

// The record as text, and back; Parse fails on anything that is not a complete record, and on
// names that would lead out of the folder.
std::string Format(const TRecord& record);
bool Parse(const std::string& text, TRecord& record, std::string& error);

// True when `folder` (ending in a path delimiter) holds a record, i.e. a publish is unfinished.
bool Pending(const std::string& folder);

// Finishes the publish recorded in `folder`: every temporary that is still there is renamed to
// its final name, every stale file removed, and the record last. True when there was nothing to
// finish or all of it is done; false with `error` naming the file and the operating system's
// reason when a step fails (the record stays, so a later attempt can finish it).
bool Finish(const std::string& folder, std::string& error);

// The sentence that tells a user how to mend a folder whose publish could not be finished.
std::string InterruptedText(const std::string& folder, const std::string& why);

// Called with a short name of each file operation just before it is made ("record", "move",
// "remove", ...). Only for tests, which stop a build at a chosen operation; empty otherwise.
void SetOperationHook(std::function<void(const std::string& operation)> hook);
void BeforeOperation(const std::string& operation);

}  // namespace qx::publish
