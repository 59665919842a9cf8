// Attribute tables of the road layers (dBASE .dbf of shapefiles and CGF layers, MapInfo .dat of
// TAB layers with the field types of their .tab file), typed reads at fixed offsets of binary
// files, and line readers of text files that count the bytes they consume.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"

namespace qx::builder {

// A text that should hold a number does not.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDatField {
  std::string Name;     // upper case
  char Type = 'C';      // C N I S F D X (or as stored)
  uint8_t Length = 0;   // width in the record
  uint8_t Decimals = 0;
  uint8_t IndexFlag = 255;
  uint16_t Offset = 0;  // inside the record; the first field at 1, after the deletion flag
};

class TDatFile {
 public:
  TDatFile() = default;
  ~TDatFile() { Close(); }
  TDatFile(const TDatFile&) = delete;
  TDatFile& operator=(const TDatFile&) = delete;

  // Never raises: a file that cannot be opened, or whose header cannot describe a table, leaves
  // the table not open. Only reading is supported; `mode` is accepted for the callers' sake.
  void Open(const std::string& fileName, uint16_t mode = 0);
  void OpenForRead(const std::string& fileName) { Open(fileName, 0); }
  void Close();
  bool Opened() const { return opened_; }
  // Why the last Open left the table closed (empty when it opened).
  const std::string& Error() const { return error_; }

  // 0 dBASE (.DBF), 1 MapInfo data (.DAT), 2 any other extension (open, no fields, no records).
  int32_t Kind() const { return kind_; }
  const std::string& FileName() const { return fileName_; }
  uint16_t FieldCount() const { return static_cast<uint16_t>(fields_.size()); }
  int32_t RecordCount() const { return recordCount_; }
  uint16_t HeaderLength() const { return headerLength_; }
  uint16_t RecordLength() const { return recordLength_; }
  // 1-based position of the first field named `name` (without regard to case); 0 when none.
  uint16_t FieldIndex(const std::string& name) const;
  // Field q = 1..FieldCount.
  const TDatField& Field(uint16_t q) const { return fields_.at(static_cast<size_t>(q) - 1); }

  // Field `field` of record `record` (both 1-based) as stored: the bytes up to the first zero
  // byte, trailing blanks removed in dBASE tables. The binary fields of MapInfo tables (Integer,
  // SmallInt, Float, Date) and dBASE binary integers are given as their value in text. Raises
  // std::out_of_range for a field or record outside the table and EStreamError on a read error.
  std::string GetText(uint16_t field, int32_t record);
  // The value as an integer: binary integers as stored, Doubles and number texts rounded half to
  // even, anything beyond +-2147483647 as 0, an empty text as 0. Raises EConvertError for a text
  // that is not a number, and as GetText.
  int32_t GetInteger(uint16_t field, int32_t record);

 private:
  void Read(int64_t offset, void* data, size_t count);
  const unsigned char* FieldBytes(uint16_t field, int32_t record);
  void ReadTabTypes();

  platform::ReadFile file_;
  bool opened_ = false;
  std::string error_;
  int32_t kind_ = 2;
  std::string fileName_;
  uint16_t headerLength_ = 0, recordLength_ = 0;
  int32_t recordCount_ = 0;
  std::vector<TDatField> fields_;
  // Read cache: records are mostly read in order.
  std::vector<unsigned char> cache_;
  int64_t cacheStart_ = 0;
  size_t cacheUsed_ = 0;
  std::vector<unsigned char> field_;
};

// ---- typed reads at a byte offset, little-endian; EStreamError when the bytes are not there.
uint8_t ReadByteAt(const platform::ReadFile& f, int64_t offset);
uint16_t ReadWordAt(const platform::ReadFile& f, int64_t offset);
uint32_t ReadCardinalAt(const platform::ReadFile& f, int64_t offset);
int32_t ReadIntegerAt(const platform::ReadFile& f, int64_t offset);
double ReadDoubleAt(const platform::ReadFile& f, int64_t offset);
// Block n (0-based) of 512 or 8192 bytes into `target` (resized to the block size; bytes past the
// end of the file are zero). Returns the number of bytes that came from the file.
size_t CopyBlock512(const platform::ReadFile& f, int64_t n, std::vector<uint8_t>& target);
size_t CopyBlock8192(const platform::ReadFile& f, int64_t n, std::vector<uint8_t>& target);

// ---- text conversions, independent of the locale
// An Int32 written in decimal: blanks around it allowed, an optional sign, digits only.
bool TryStrToInt(const std::string& text, int32_t& value);
// Round half to even into Int32; 0 for a value beyond +-2147483647 or not a number.
int32_t RoundToInt32(double value);

// Reads a text file line by line (lines end with LF or CR LF; a last line needs no end).
class TStringsFileStream {
 public:
  // Raises EStreamError when the file cannot be opened.
  explicit TStringsFileStream(const std::string& fileName);
  bool Eof();
  // The next line without its line end; the empty text at the end of the file.
  std::string ReadLine() {
    std::string line;
    ReadLine(line);
    return line;
  }
  // The same into `line`, whose room is kept from call to call.
  void ReadLine(std::string& line);
  int64_t FileSize() const { return fileSize_; }
  // Bytes consumed so far, line ends included.
  int64_t BytesRead() const { return bytesRead_; }

 private:
  bool Fill();
  platform::ReadFile file_;
  int64_t fileSize_ = 0;
  int64_t bytesRead_ = 0;
  int64_t filePos_ = 0;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
};

// A text file of one integer per line.
class TIntegerFileStream {
 public:
  explicit TIntegerFileStream(const std::string& fileName) : lines_(fileName) {}
  bool Eof() { return lines_.Eof(); }
  // The whole line as an Int32; EConvertError when it is not one.
  int32_t ReadInteger();
  // The low 16 bits of ReadInteger.
  uint16_t ReadWord() { return static_cast<uint16_t>(static_cast<uint32_t>(ReadInteger()) & 0xFFFFu); }
  int64_t FileSize() const { return lines_.FileSize(); }
  int64_t BytesRead() const { return lines_.BytesRead(); }

 private:
  TStringsFileStream lines_;
};

}  // namespace qx::builder
