// Writers the builder adds to the engine's readers: value encoders of the keyed coders, the
// external-identifier index (index.bin, by an external merge sort), road-name pairs
// (roadnameNN.bin with roadnumberNN.bin) and the quality check of one source polyline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/qxinout.h"
#include "gis/qxsegments.h"
#include "common/qxtypes.h"

namespace qx {
class TExternID;
namespace platform {
class AtomicFile;
}
}  // namespace qx

namespace qx::builder {

// ---- encoders: the same keystream steps as the decoders of the engine
// The Single's bits through one Code32 step.
int32_t EncodeSingle(T32EnCoder& coder, float value);
// The Double's low and then high 32 bits through Code32 (two steps); unchanged without a key.
int64_t EncodeDouble(T32EnCoder& coder, double value);
// The low 32 bits coded at `position`, the high ones at position + 1.
int64_t EncodeDouble(const T32EnCoderArray& coder, int32_t position, double value);

// ---- temporary files of the index writer
// The folder for the index writer's chunk files; the system's temporary folder unless set.
std::string TempFolder();
void SetTempFolder(const std::string& folder);

// Position just after the last comma of `text` (1-based), 0 without a comma.
int32_t LastCommaStart(const std::string& text);
// Ordinal byte-wise comparison of two sort lines of `list` (a prefix sorts first): <0, 0, >0.
int32_t CompareSortLines(const std::vector<std::string>& list, int32_t index1, int32_t index2);

// ---- index.bin
// Why the last call of a writer below failed on this thread: the file and the cause (empty after
// a success).
const std::string& LastWriterError();

class TExternIDWriter {
 public:
  static constexpr int32_t kChunkLines = 100000;

  // One identifier per line, line k for link k. `openIndex`, when given, is closed first (the
  // network's reader of the same file). 0; err::FileError when the text file cannot be read or the
  // index cannot be written; err::OutOfMemory out of memory; err::General any other failure;
  // err::RecordCount when `expectedCount` is not negative and the file holds another number of
  // identifiers (the index stays as it was).
  static int32_t WriteFromText(const std::string& textFilePath, const std::string& directory,
                               TExternID* openIndex = nullptr, int64_t expectedCount = -1);
  // One identifier per record of column `fieldIndex` (1-based; 0 = the column named `fieldName`).
  // err::FileError missing or unreadable table; err::OutOfBounds column number out of range;
  // err::FieldNotFound no column of that name; err::FieldNotNumeric a column type without
  // identifiers; err::OutOfMemory, err::General; err::RecordCount as above.
  static int32_t WriteFromTable(const std::string& dataFile, const std::string& directory, const std::string& fieldName,
                                int32_t fieldIndex, TExternID* openIndex = nullptr, int64_t expectedCount = -1);

  // The merge of the sorted chunks: by a heap (default) or by scanning every chunk per output
  // line. Both give the same file; the scan is the plain reference the heap is checked against.
  static void SetScanMerge(bool scan);
  static bool ScanMerge();
};

// ---- road names
// Distinct names in ascending byte order with their numbers.
class TBinTree {
 public:
  // Adds a name; true when it was there already (its count grows).
  bool Add(const std::string& name);
  // Numbers the names 1, 2, ... in ascending order.
  void Number();
  // Number of a name; 0 when it is not in the tree.
  int32_t Find(const std::string& name) const;
  // The names file: each name in ascending order as R bytes (R = the longest name, at most 1000),
  // cut to R or padded with zero bytes. 0, or err::FileError when the file cannot be written.
  int32_t WriteNames(const std::string& fileName) const;
  bool WriteNames(platform::AtomicFile& file) const;

  int32_t Count() const { return static_cast<int32_t>(names_.size()); }
  int32_t LongestName() const { return longest_; }
  int32_t RecordWidth() const;

 private:
  struct TEntry {
    int32_t count = 0;
    int32_t number = 0;
  };
  std::map<std::string, TEntry> names_;
  int32_t longest_ = 0;
};

class TRoadFileWriter {
 public:
  // Progress 0..99 of a build; Sender is always nil.
  TProgressEvent1 OnProgress;
  std::function<void(uint8_t)> ProgressProc;
  // When not negative: the number of names the source must hold (the network's link count);
  // another number gives err::RecordCount before either file of the pair is touched.
  int64_t ExpectedCount = -1;

  // One name per line (an empty line is a single blank), line k for link k; writes Directory +
  // "roadname" + NN + ".bin" and "roadnumber" + NN + ".bin" for pair `index` (1..99) together. 0;
  // err::OutOfBounds index out of range or negative key; err::FileError read or write failure;
  // err::OutOfMemory; err::General; err::RecordCount (see ExpectedCount).
  int32_t WriteFromText(const std::string& textFilePath, const std::string& directory, int32_t key, int32_t index);
  // The name of record r: the preferred column's text when there is a preferred column and its text
  // is not empty, else the main column's text, else one blank. Columns are 1-based numbers, 0 = by
  // name (an empty preferred name = no preferred column). err::FileError, err::OutOfBounds,
  // err::FieldNotFound, err::FieldNotNumeric (columns must be character columns), err::OutOfMemory,
  // err::General.
  int32_t WriteFromTable(const std::string& dataFile, const std::string& directory, int32_t key, int32_t index,
                         const std::string& mainName, const std::string& preferredName, int32_t mainField,
                         int32_t preferredField);

  void Progress(uint8_t value);
  uint8_t LastProgress() const { return lastProgress_; }

 private:
  bool Reporting() const { return static_cast<bool>(OnProgress) || static_cast<bool>(ProgressProc); }
  int32_t Write(const std::string& directory, int32_t key, int32_t index,
                const std::function<bool(std::string&, double&)>& pass1,
                const std::function<void()>& rewind);

  uint8_t lastProgress_ = 0;
};

// ---- polyline check
constexpr int32_t kPolylineLoop = 1;
constexpr int32_t kPolylineDuplicates = 2;
constexpr int32_t kPolylineSelfIntersecting = 4;
constexpr int32_t kPolylineSharpTurn = 8;
// Flags of the polyline points[0..last]: loop, duplicate vertices, self-intersection and a turn
// within `tolerance` degrees of a full U-turn (spherical turn angles for LatLong).
int32_t CheckPolyline(const TFloatPointArray& points, int32_t last, TCoordinate coord, int32_t tolerance);

}  // namespace qx::builder
