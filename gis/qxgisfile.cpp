#include "gis/qxgisfile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/platform/qxplatform.h"
#include "gis/qxgiswriter.h"

namespace qx {

namespace {

constexpr size_t kBufferSize = 1 << 16;
std::atomic<uint64_t> g_counter{0};

// UTF-8 text as a path, also where the narrow file APIs use another code page.
std::filesystem::path Utf8Path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string ErrnoText() {
  int e = errno;
  return e != 0 ? std::generic_category().message(e) : std::string("unknown error");
}

}  // namespace

std::string TempName(const std::string& finalPath) {
  uint64_t r = 0;
  if (!platform::SystemRandom(&r, sizeof r)) r = 0;
  r ^= g_counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  static const char kHex[] = "0123456789abcdef";
  std::string s = finalPath + ".~";
  for (int i = 0; i < 16; ++i) s += kHex[(r >> (60 - 4 * i)) & 0xF];
  return s;
}

TGISOutputFile::~TGISOutputFile() { Discard(); }

void TGISOutputFile::Create(const std::string& path) {
  Discard();
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string temp = TempName(path);
    if (platform::FileExists(temp)) continue;
    auto stream = std::make_unique<std::fstream>();
    auto buffer = std::make_unique<char[]>(kBufferSize);
    stream->rdbuf()->pubsetbuf(buffer.get(), kBufferSize);
    errno = 0;
    stream->open(Utf8Path(temp), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream->is_open()) throw EGISError("Cannot create file " + path + ": " + ErrnoText());
    stream_ = std::move(stream);
    buffer_ = std::move(buffer);
    finalPath_ = path;
    tempPath_ = temp;
    return;
  }
  throw EGISError("Cannot create file " + path + ": no free temporary name");
}

void TGISOutputFile::Fail(const std::string& what) {
  std::string name = finalPath_.empty() ? std::string("GIS output") : finalPath_;
  std::string reason = stream_ ? ErrnoText() : std::string("file is not open");
  Discard();
  throw EGISError("Cannot " + what + " " + name + ": " + reason);
}

void TGISOutputFile::Write(const void* data, size_t count) {
  if (!stream_) Fail("write");
  if (count == 0) return;
  stream_->write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
  if (!*stream_) Fail("write");
}

int64_t TGISOutputFile::Position() {
  if (!stream_) Fail("seek in");
  auto p = stream_->tellp();
  if (p < 0) Fail("seek in");
  return static_cast<int64_t>(p);
}

void TGISOutputFile::Seek(int64_t position) {
  if (!stream_) Fail("seek in");
  stream_->seekp(static_cast<std::streamoff>(position));
  if (!*stream_) Fail("seek in");
}

void TGISOutputFile::Commit() {
  if (!stream_) Fail("finish");
  stream_->flush();
  if (!*stream_) Fail("write");
  stream_->close();
  if (stream_->fail()) Fail("write");
  stream_.reset();
  buffer_.reset();
  if (!platform::RenameReplace(tempPath_, finalPath_)) {
    std::string reason = platform::LastErrorText();
    platform::RemoveFile(tempPath_);
    tempPath_.clear();
    throw EGISError("Cannot replace file " + finalPath_ + ": " + reason);
  }
  tempPath_.clear();
}

void TGISOutputFile::Discard() noexcept {
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  buffer_.reset();
  if (!tempPath_.empty()) {
    platform::RemoveFile(tempPath_);
    tempPath_.clear();
  }
}

void WriteText(TGISOutputFile& file, std::string_view text) { file.Write(text); }

void WriteTextLine(TGISOutputFile& file, std::string_view text) {
  file.Write(text);
  file.Write("\r\n", 2);
}

}  // namespace qx
