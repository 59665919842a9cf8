// Operating-system side of the atomic file (one implementation per platform).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::platform::os {

constexpr intptr_t kNoHandle = -1;
constexpr intptr_t kExists = -2;

// Creates `path` for reading and writing; fails with kExists when the name is taken (never
// following a link planted under it), with kNoHandle and `error` otherwise.
intptr_t CreateNew(const std::string& path, std::string& error);
bool WriteAt(intptr_t handle, int64_t offset, const void* data, size_t count, std::string& error);
// Exactly `count` bytes.
bool ReadAt(intptr_t handle, int64_t offset, void* data, size_t count, std::string& error);
int64_t Size(intptr_t handle);
bool Close(intptr_t handle, std::string& error);
// Makes the written data durable (it survives a crash of the machine, not only of the process).
bool Sync(intptr_t handle, std::string& error);
// A number that differs between processes running at once.
uint64_t ProcessNumber();
// True while a process with that number runs (or when that cannot be told).
bool ProcessRunning(uint64_t number);

}  // namespace qx::platform::os
