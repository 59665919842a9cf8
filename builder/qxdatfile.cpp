/*
 * Reads attribute tables (.DAT with its .TAB, and .DBF), plain text files line by line, and single
 * values or blocks at given file offsets. Opening a table turns its header into a field list with
 * byte offsets; the getters then locate a field of a record, fetch its bytes through one shared
 * cache window and convert them by field type. Table opening reports failure through an error
 * text, whereas the later reads and the line readers throw. Fields and records count from 1.
 */
#include "common/qxascii.h"
#include "builder/qxdatfile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gis/qxgiswriter.h"
#include "engine/qxinout.h"

namespace qx::builder {

namespace {

// Far larger than a table field, whose length comes from a single byte, so one fill normally
// serves many fields and records.
constexpr size_t kCacheSize = size_t(1) << 16;

using ascii::Upper;

using ascii::Trim;

// Returns the dot as well (".dat"). A dot before the last slash belongs to a folder, so
// "/data.v2/roads" has no extension.
std::string Extension(const std::string& fileName) {
  const size_t dot = fileName.find_last_of('.');
  const size_t slash = fileName.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return fileName.substr(dot);
}

// Copies the bytes because a value inside a record may start at an address that does not suit its
// type. They are taken in the byte order of the machine.
template <typename T>
T Get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

// ---------------------------------------------------------------- TDatFile

void TDatFile::Close() {
  // Resets everything but the error text, which lets Open call this after a failure and then store
  // the cause. The cache must go too, or the next table could be served bytes of this one.
  file_.Close();
  opened_ = false;
  kind_ = 2;
  fileName_.clear();
  headerLength_ = recordLength_ = 0;
  recordCount_ = 0;
  fields_.clear();
  cache_.clear();
  cacheUsed_ = 0;
  cacheStart_ = 0;
}

// Does not throw for a bad table: exceptions are caught here, the object returns to its closed
// state and the message is kept. A file with another extension counts as opened but has no fields
// or records, so the getters reject every request on it.
void TDatFile::Open(const std::string& fileName, uint16_t /*mode*/) {
  Close();
  error_.clear();
  try {
    if (!file_.Open(fileName)) {
      error_ = file_.Error();
      return;
    }
    const std::string ext = Upper(Extension(fileName));
    kind_ = ext == ".DAT" ? 1 : ext == ".DBF" ? 0 : 2;
    fileName_ = fileName;
    if (kind_ == 2) {
      opened_ = true;
      return;
    }
    unsigned char head[32];
    if (!file_.ReadExactAt(0, head, 32))
      throw EStreamError(file_.Size() == 0 ? "the file is empty" : "the file is too short for a table header");
    recordCount_ = Get<int32_t>(head + 4);
    headerLength_ = Get<uint16_t>(head + 8);
    recordLength_ = Get<uint16_t>(head + 10);
    // A header shorter than one descriptor and its terminator describes no table.
    if (recordCount_ < 0 || headerLength_ < 33) throw EStreamError("damaged table header");
    std::vector<unsigned char> desc(static_cast<size_t>(headerLength_) - 32);
    const int64_t got = file_.ReadAt(32, desc.data(), desc.size());
    if (got < 0) throw EStreamError("read error");
    // The file may end inside its header; cutting the buffer to what was read lets the loop stop
    // at the last complete descriptor.
    desc.resize(static_cast<size_t>(got));
    // One 32-byte block is the header proper and one byte the terminator: a header of 97 bytes
    // gives 96 / 32 - 1 = 2 fields.
    int32_t count = (headerLength_ - 1) / 32 - 1;
    // Byte 0 of a record is its deletion mark, so fields start at 1. Lengths 10 and 5 give offsets
    // 1 and 11 and an end of 16, which must not exceed the record length.
    uint32_t offset = 1;
    for (int32_t q = 1; q <= count; ++q) {
      const size_t at = 32 * static_cast<size_t>(q - 1);
      // Descriptors end at the terminator byte; some writers leave further bytes in the header.
      if (at + 32 > desc.size() || desc[at] == 0x0D) break;
      TDatField f;
      const size_t maxName = kind_ == 1 ? 10 : 11;
      size_t n = 0;
      while (n < maxName && desc[at + n] != 0) ++n;
      f.Name = Upper(std::string(reinterpret_cast<const char*>(desc.data() + at), n));
      f.Type = static_cast<char>(desc[at + 11]);
      // In these headers F is a number written as text. Renaming it N leaves F free for the binary
      // floats that ReadTabTypes marks, which the getters decode as eight raw bytes.
      if (f.Type == 'F') f.Type = 'N';
      // X marks a column whose character type is not confirmed; it becomes C when the .TAB file
      // declares it as Char.
      if (kind_ == 1 && f.Type == 'C') f.Type = 'X';
      f.Length = desc[at + 16];
      f.Decimals = desc[at + 17];
      f.IndexFlag = 255;
      // The narrowing loses nothing in a table that is accepted: the check after the loop limits
      // the total to the 16-bit record length.
      f.Offset = static_cast<uint16_t>(offset);
      offset += f.Length;
      fields_.push_back(f);
    }
    // Fields beyond the record cannot be read.
    if (offset > static_cast<uint32_t>(recordLength_) && !fields_.empty()) throw EStreamError("fields pass the record");
    if (kind_ == 1) ReadTabTypes();
    opened_ = true;
  } catch (const std::exception& e) {
    Close();
    error_ = e.what();
  } catch (...) {
    Close();
    error_ = "the table cannot be read";
  }
}

void TDatFile::ReadTabTypes() {
  const std::string ext = Extension(fileName_);
  const std::string stem = fileName_.substr(0, fileName_.size() - ext.size());
  // The extension follows the case of the table's own, then the other case is tried, which matters
  // where file names are case-sensitive.
  std::string tab = stem + (ext == ".dat" ? ".tab" : ".TAB");
  if (!platform::FileExists(tab)) tab = stem + (ext == ".dat" ? ".TAB" : ".tab");
  if (!platform::FileExists(tab)) return;
  TStringsFileStream lines(tab);
  while (!lines.Eof()) {
    if (Upper(lines.ReadLine()).find("FIELDS") != std::string::npos) {
      for (auto& f : fields_) {
        if (lines.Eof()) break;
        const std::string line = Upper(Trim(lines.ReadLine()));
        const size_t blank = line.find(' ');
        f.Name = line.substr(0, std::min(blank, size_t(80)));
        // Types are searched after the name, so a column called DATE_ID is not taken for a date. A
        // type with no match, such as Decimal, keeps the one from the header.
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank);
        if (rest.find("CHAR") != std::string::npos) f.Type = 'C';
        if (rest.find("DATE") != std::string::npos) f.Type = 'D';
        if (rest.find("SMALLINT") != std::string::npos) f.Type = 'S';
        if (rest.find("INTEGER") != std::string::npos) f.Type = 'I';
        if (rest.find("FLOAT") != std::string::npos) f.Type = 'F';
        f.IndexFlag = 0;
        const size_t index = rest.find("INDEX");
        // "INDEX" and the blank after it take six characters. From `INDEX 1 ;` the two characters
        // "1 " are parsed to 1; text that is no number leaves the flag at 0.
        if (index != std::string::npos && index + 6 < rest.size()) {
          int32_t v = 0;
          if (TryStrToInt(rest.substr(index + 6, 2), v) && v >= 0 && v <= 255) f.IndexFlag = static_cast<uint8_t>(v);
        }
      }
      return;
    }
  }
}

// Stored names are in upper case, which makes the search independent of case. Of duplicate names
// the first is found; 0 means none.
uint16_t TDatFile::FieldIndex(const std::string& name) const {
  const std::string u = Upper(name);
  for (size_t q = 0; q < fields_.size(); ++q)
    if (fields_[q].Name == u) return static_cast<uint16_t>(q + 1);
  return 0;
}

void TDatFile::Read(int64_t offset, void* data, size_t count) {
  if (count == 0) return;
  if (count > kCacheSize) {
    if (!file_.ReadExactAt(offset, data, count)) throw EStreamError("Read error in " + fileName_);
    return;
  }
  // The window starts at the requested offset, so reading forward refills it rarely, while reading
  // records backwards may refill it every time.
  if (offset < cacheStart_ || offset + static_cast<int64_t>(count) > cacheStart_ + static_cast<int64_t>(cacheUsed_)) {
    cache_.resize(kCacheSize);
    const int64_t got = file_.ReadAt(offset, cache_.data(), kCacheSize);
    if (got < static_cast<int64_t>(count)) {
      // The failed read may have overwritten the buffer, so the old window must not be used again.
      cacheUsed_ = 0;
      throw EStreamError("Read error in " + fileName_);
    }
    cacheStart_ = offset;
    cacheUsed_ = static_cast<size_t>(got);
  }
  std::memcpy(data, cache_.data() + (offset - cacheStart_), count);
}

// The result points into a buffer that the next call reuses, so it must be consumed before another
// field is fetched. With a header of 97 bytes, records of 16 and a field offset of 11, record 3 is
// read at 16 * 2 + 97 + 11 = 140.
const unsigned char* TDatFile::FieldBytes(uint16_t field, int32_t record) {
  if (!opened_ || field < 1 || field > fields_.size() || record < 1 || record > recordCount_)
    throw std::out_of_range("field or record outside the table");
  const TDatField& f = fields_[static_cast<size_t>(field) - 1];
  field_.resize(static_cast<size_t>(f.Length) + 1);  // never empty: a field may have no width
  Read(static_cast<int64_t>(recordLength_) * (record - 1) + headerLength_ + f.Offset, field_.data(), f.Length);
  return field_.data();
}

std::string TDatFile::GetText(uint16_t field, int32_t record) {
  const unsigned char* p = FieldBytes(field, record);
  const TDatField& f = fields_[static_cast<size_t>(field) - 1];
  // Binary values have no text of their own: give their value.
  if (f.Type == 'I' && f.Length == 4) return std::to_string(Get<int32_t>(p));
  if (f.Type == 'S' && f.Length == 2) return std::to_string(Get<int16_t>(p));
  if (kind_ == 1 && f.Type == 'F' && f.Length == 8) return GISFloatToStr(Get<double>(p));
  if (kind_ == 1 && f.Type == 'D' && f.Length == 4) {
    const uint16_t year = Get<uint16_t>(p);
    // An all-zero date is an empty one. Otherwise year 1999, month 3, day 7 gives "19990307".
    if (year == 0 && p[2] == 0 && p[3] == 0) return {};
    char text[16];
    std::snprintf(text, sizeof text, "%04u%02u%02u", year, static_cast<unsigned>(p[2]), static_cast<unsigned>(p[3]));
    return text;
  }
  size_t n = f.Length;
  // Trailing blanks are padding in a .DBF, but stay in .DAT text. Either kind is then cut at its
  // first zero byte.
  if (kind_ == 0)
    while (n > 0 && p[n - 1] == ' ') --n;
  const void* zero = std::memchr(p, 0, n);
  if (zero) n = static_cast<size_t>(static_cast<const unsigned char*>(zero) - p);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Binary types are decoded directly; other types go through their text. Blank text counts as 0,
// and text that is not a number raises EConvertError.
int32_t TDatFile::GetInteger(uint16_t field, int32_t record) {
  const unsigned char* p = FieldBytes(field, record);
  const TDatField& f = fields_[static_cast<size_t>(field) - 1];
  if (f.Type == 'I' && f.Length >= 4) return Get<int32_t>(p);
  if (f.Type == 'S' && f.Length >= 2) return Get<int16_t>(p);
  if (f.Type == 'F' && f.Length >= 8) return RoundToInt32(Get<double>(p));
  std::string text = GetText(field, record);
  text = Trim(text);
  if (text.empty()) return 0;
  double v = 0;
  if (!GISTryStrToFloat(text, v)) throw EConvertError("'" + text + "' is not a valid number");
  return RoundToInt32(v);
}

// ---------------------------------------------------------------- typed reads

namespace {
template <typename T>
T ReadAt(const platform::ReadFile& f, int64_t offset) {
  T v;
  if (!f.ReadExactAt(offset, &v, sizeof(T))) throw EStreamError("Read beyond the end of the file");
  return v;
}

// Blocks count from 0. A block cut short by the end of the file keeps zeros in its tail, and the
// returned size tells how much is real: 0 past the end.
size_t CopyBlock(const platform::ReadFile& f, int64_t n, size_t size, std::vector<uint8_t>& target) {
  target.assign(size, 0);
  if (n < 0) throw EStreamError("negative block number");
  const int64_t got = f.ReadAt(n * static_cast<int64_t>(size), target.data(), size);
  if (got < 0) throw EStreamError("Read error");
  return static_cast<size_t>(got);
}
}  // namespace

uint8_t ReadByteAt(const platform::ReadFile& f, int64_t offset) { return ReadAt<uint8_t>(f, offset); }
uint16_t ReadWordAt(const platform::ReadFile& f, int64_t offset) { return ReadAt<uint16_t>(f, offset); }
uint32_t ReadCardinalAt(const platform::ReadFile& f, int64_t offset) { return ReadAt<uint32_t>(f, offset); }
int32_t ReadIntegerAt(const platform::ReadFile& f, int64_t offset) { return ReadAt<int32_t>(f, offset); }
double ReadDoubleAt(const platform::ReadFile& f, int64_t offset) { return ReadAt<double>(f, offset); }

size_t CopyBlock512(const platform::ReadFile& f, int64_t n, std::vector<uint8_t>& target) {
  return CopyBlock(f, n, 512, target);
}
size_t CopyBlock8192(const platform::ReadFile& f, int64_t n, std::vector<uint8_t>& target) {
  return CopyBlock(f, n, 8192, target);
}

// ---------------------------------------------------------------- conversions

bool TryStrToInt(const std::string& text, int32_t& value) {
  size_t i = 0, e = text.size();
  while (i < e && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (e > i && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  bool negative = false;
  if (i < e && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == e) return false;
  int64_t v = 0;
  for (; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Checked per digit so that long input cannot overflow v. The limit is one above the largest
    // int32_t because "-2147483648" is valid; the positive counterpart is rejected below.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t RoundToInt32(double value) {
  // Written as a negated range test so that NaN, which fails each comparison, also returns 0. It
  // has to precede the cast, which is undefined for values out of range.
  if (!(value <= 2147483647.0 && value >= -2147483647.0)) return 0;
  // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int32_t>(std::nearbyint(value));
}

// ---------------------------------------------------------------- line readers

TStringsFileStream::TStringsFileStream(const std::string& fileName) {
  if (!file_.Open(fileName)) throw EStreamError("Cannot open file \"" + fileName + "\": " + file_.Error());
  fileSize_ = file_.Size();
  if (fileSize_ < 0) throw EStreamError("Cannot read file \"" + fileName + "\"");
  buffer_.resize(size_t(1) << 16);
}

// Refills only once the buffer is used up, so no unread byte is lost; false means the end of the
// file.
bool TStringsFileStream::Fill() {
  if (pos_ < end_) return true;
  const int64_t got = file_.ReadAt(filePos_, buffer_.data(), buffer_.size());
  if (got < 0) throw EStreamError("Read error: " + platform::LastErrorText());
  filePos_ += got;
  pos_ = 0;
  end_ = static_cast<size_t>(got);
  return end_ > 0;
}

// May read from the file, and so may throw. After a final line break it is true at once: "a\n"
// holds one line.
bool TStringsFileStream::Eof() { return !Fill(); }

// Joins the pieces of a line that spans several buffers. Past the end it gives an empty line, so
// callers that must tell the two apart ask Eof first.
void TStringsFileStream::ReadLine(std::string& line) {
  line.clear();
  while (Fill()) {
    const char* start = buffer_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
      line.append(start, n);
      pos_ += n + 1;
      bytesRead_ += static_cast<int64_t>(n) + 1;
      // Removed from the finished line rather than from the buffer, so a CR and LF split between
      // two buffers are still handled.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return;
    }
    line.append(start, end_ - pos_);
    bytesRead_ += static_cast<int64_t>(end_ - pos_);
    pos_ = end_;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// An empty line is an error, not 0, and so is reading past the end.
int32_t TIntegerFileStream::ReadInteger() {
  const std::string line = lines_.ReadLine();
  int32_t v = 0;
  if (!TryStrToInt(line, v)) throw EConvertError("'" + line + "' is not a valid integer value");
  return v;
}

}  // namespace qx::builder
