/*
 * Writes a network's external-id index and road-name files, codes floating-point values as
 * integers and checks polylines for geometric defects. The file writers generally read their
 * source twice: the first pass settles the key width or the set of names, the second writes
 * records. The index uses an external sort, whose chunks spill to temporary files and are merged
 * into an order column. This work runs inside Guarded, which turns exceptions into result codes
 * and keeps the error text per thread. Output goes through AtomicFile, with Publish as the last
 * step.
 */
#include "builder/qxbuildwriters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <queue>

#include "common/qxascii.h"
#include "common/platform/qxplatform.h"
#include "builder/qxbuildfile.h"
#include "common/platform/qxatomicfile.h"
#include "builder/qxdatfile.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"
#include "engine/qxutil2.h"

namespace qx::builder {

namespace nf = netformat;

// ---------------------------------------------------------------- encoders

int32_t EncodeSingle(T32EnCoder& coder, float value) {
  int32_t bits;
  // Copies the bit pattern, since a numeric cast would lose the fraction. The coded result stays
  // an integer because its bits need not form a meaningful float.
  std::memcpy(&bits, &value, 4);
  return coder.Code32(bits);
}

int64_t EncodeDouble(T32EnCoder& coder, double value) {
  uint32_t w[2];
  std::memcpy(w, &value, 8);
  // The two 32-bit halves are coded in memory order, w[0] first; with an inactive coder the bits
  // stay as they are.
  if (coder.Active()) {
    w[0] = static_cast<uint32_t>(coder.Code32(static_cast<int32_t>(w[0])));
    w[1] = static_cast<uint32_t>(coder.Code32(static_cast<int32_t>(w[1])));
  }
  int64_t r;
  std::memcpy(&r, w, 8);
  return r;
}

int64_t EncodeDouble(const T32EnCoderArray& coder, int32_t position, double value) {
  uint32_t w[2];
  std::memcpy(w, &value, 8);
  // One double takes two consecutive positions of the coder array: a value at position 6 uses 6
  // and 7.
  w[0] = static_cast<uint32_t>(coder.Code(static_cast<int32_t>(w[0]), position));
  w[1] = static_cast<uint32_t>(coder.Code(static_cast<int32_t>(w[1]), position + 1));
  int64_t r;
  std::memcpy(&r, w, 8);
  return r;
}

// ---------------------------------------------------------------- temporary folder

namespace {
std::mutex g_tempLock;
// Empty means not chosen yet, so setting an empty folder brings back the system's folder at the
// next TempFolder call.
std::string g_tempFolder;
}  // namespace

std::string TempFolder() {
  std::lock_guard<std::mutex> g(g_tempLock);
  if (g_tempFolder.empty()) g_tempFolder = SystemTempFolder();
  return g_tempFolder;
}

void SetTempFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_tempLock);
  g_tempFolder = folder;
  const char d = platform::PathDelimiter();
  // An empty folder gets no delimiter, because it would then no longer count as unset.
  if (!g_tempFolder.empty() && g_tempFolder.back() != d && g_tempFolder.back() != '/') g_tempFolder.push_back(d);
}

int32_t LastCommaStart(const std::string& text) {
  const size_t c = text.rfind(',');
  // The result is the 1-based position of the character after the comma, or 0 without a comma. In
  // "abc,12" the comma has index 3 and the result is 5.
  return c == std::string::npos ? 0 : static_cast<int32_t>(c) + 2;
}

int32_t CompareSortLines(const std::vector<std::string>& list, int32_t index1, int32_t index2) {
  return list[static_cast<size_t>(index1)].compare(list[static_cast<size_t>(index2)]);
}

// ---------------------------------------------------------------- index.bin

namespace {

// Chooses how Merge finds the next line: a scan over the chunks when set, a heap otherwise. Both
// give the same order.
std::atomic<bool> g_scanMerge{false};

// A failure with its result code.
struct EWriteError : std::runtime_error {
  int32_t code;
  EWriteError(int32_t c, const std::string& what) : std::runtime_error(what), code(c) {}
};

// One text per thread, so writers running in parallel do not overwrite each other's message.
thread_local std::string g_writerError;

// "<file> holds 5 records for the 7 links of the network".
std::string CountText(const std::string& file, int64_t count, const char* what, int64_t links) {
  return file + " holds " + std::to_string(count) + " " + what + " for the " + std::to_string(links) +
         " links of the network";
}

// Runs body as the error boundary of the writers. EWriteError must be caught before
// std::exception, its indirect base, or its own result code would be lost.
template <typename Body>
int32_t Guarded(Body&& body) {
  g_writerError.clear();
  try {
    const int32_t r = body();
    // A body may return a code without throwing, as for a column that is not found; the general
    // text for that code is filled in then.
    if (r != 0 && g_writerError.empty()) g_writerError = qx::TQXnetBase::ErrorMsg(r);
    return r;
  } catch (const EWriteError& e) {
    g_writerError = e.what();
    return e.code;
  } catch (const EStreamError& e) {
    g_writerError = e.what();
    return err::FileError;
  } catch (const std::bad_alloc&) {
    g_writerError = "out of memory";
    return err::OutOfMemory;
  } catch (const std::exception& e) {
    g_writerError = e.what();
    return err::General;
  } catch (...) {
    g_writerError = "unknown error";
    return err::General;
  }
}

// The link number after the last comma of a sort line.
int64_t LinkOfLine(const std::string& line) {
  int64_t n = 0;
  // LastCommaStart counts from 1, hence the minus one. In "ab,c,17" the last comma has index 4, so
  // the loop starts at 5 and yields 17. Commas inside the key do no harm because the link number
  // comes last.
  for (size_t i = static_cast<size_t>(LastCommaStart(line)) - 1; i < line.size(); ++i) n = n * 10 + (line[i] - '0');
  return n;
}

// Writes the Int32 column of index.bin in ascending record order, a block at a time.
class TOrderColumn {
 public:
  TOrderColumn(platform::AtomicFile& f, int64_t recordSize) : f_(f), size_(recordSize) {}
  void Put(int32_t value) {
    values_.push_back(value);
    // Only full blocks go out here; the caller must call Flush once more for the remainder.
    if (values_.size() == kBlock) Flush();
  }
  void Flush() {
    if (values_.empty()) return;
    block_.resize(values_.size() * static_cast<size_t>(size_));
    // The 4 skips the width at the start of the file. With 8-byte records the second block starts
    // at 4 + 65536 * 8 = 524292.
    const int64_t at = 4 + first_ * size_;
    // The block is read back first because each record also holds its key behind the order value,
    // and the key must survive the rewrite.
    if (!f_.ReadAt(at, block_.data(), block_.size())) throw EWriteError(err::FileError, f_.Error());
    for (size_t i = 0; i < values_.size(); ++i) std::memcpy(block_.data() + i * static_cast<size_t>(size_), &values_[i], 4);
    if (!f_.WriteAt(at, block_.data(), block_.size())) throw EWriteError(err::FileError, f_.Error());
    first_ += static_cast<int64_t>(values_.size());
    values_.clear();
  }

 private:
  static constexpr size_t kBlock = 1 << 16;
  platform::AtomicFile& f_;
  int64_t size_;
  int64_t first_ = 0;
  std::vector<int32_t> values_;
  std::vector<unsigned char> block_;
};

// A sorted chunk on disk: length-prefixed lines (any byte may occur in a key).
class TChunkReader {
 public:
  explicit TChunkReader(const std::string& path) : in_(PathOf(path), std::ios::binary) {
    if (!in_) throw EWriteError(err::FileError, "cannot read " + path);
    // Loads the first line at once, so Done and Line can be used right after construction.
    Advance();
  }
  bool Done() const { return done_; }
  const std::string& Line() const { return line_; }
  void Advance() {
    uint32_t n = 0;
    // No complete length prefix means the chunk is finished, while a line shorter than its prefix
    // is an error. Line keeps its old text at the end, so callers must ask Done first.
    if (!in_.read(reinterpret_cast<char*>(&n), 4)) {
      done_ = true;
      return;
    }
    line_.resize(n);
    if (n > 0 && !in_.read(line_.data(), n)) throw EWriteError(err::FileError, "chunk file ends early");
  }

 private:
  std::ifstream in_;
  std::string line_;
  bool done_ = false;
};

// Builds index.bin from the keys of links 1, 2, ... in order.
class TIndexBuilder {
 public:
  // Width 0 stands for integer keys, which take 4 bytes; W_ keeps the 0 for the file header and K_
  // the stored key length. A record is the 4-byte order value plus the key, so width 12 gives 16
  // bytes.
  TIndexBuilder(const std::string& directory, int32_t width)
      : W_(width), K_(width == 0 ? 4 : width), order_(file_, (width == 0 ? 4 : width) + 4) {
    const std::string path = directory + nf::kIndexFile;
    if (!file_.Create(path)) throw EWriteError(err::FileError, "cannot create " + path + ": " + file_.Error());
    // The width must be written before the first record, since TOrderColumn computes its offsets
    // behind these 4 bytes.
    if (!file_.Append(&W_, 4)) throw EWriteError(err::FileError, "cannot write " + file_.FinalPath() + ": " + file_.Error());
    lines_.reserve(TExternIDWriter::kChunkLines);
    field_.resize(static_cast<size_t>(K_));
  }
  ~TIndexBuilder() {
    // Removes the chunk files left when an exception stops the work. After a complete Merge the
    // list is already empty.
    for (const std::string& f : chunkFiles_) platform::RemoveFile(f);
  }

  void AddText(const std::string& key) {
    // Keys longer than the width are cut, for the stored field and for sorting alike.
    std::string sort = key.substr(0, static_cast<size_t>(W_));
    // field_ is reused for each key, so the rest of a longer previous key has to be wiped.
    std::fill(field_.begin(), field_.end(), '\0');
    std::memcpy(field_.data(), sort.data(), sort.size());
    // The stored field is padded with zero bytes, the sort text with blanks. With width 4, "ab" as
    // link 1 gives the sort line "ab  ,1", and equal widths keep the comma in the same column.
    sort.resize(static_cast<size_t>(W_), ' ');
    Add(sort);
  }
  void AddInteger(int32_t key) {
    std::memcpy(field_.data(), &key, 4);
    // Shifted into 0..2^32 - 1 so that the fixed-width texts sort as the values do.
    char text[16];
    // For example, -5 becomes 02147483643 and 7 becomes 02147483655.
    std::snprintf(text, sizeof text, "%011lld", static_cast<long long>(key) + 2147483648LL);
    Add(text);
  }

  // Call once, after the last key. It replaces the placeholder column with the sorted order and
  // publishes the file only when that column is complete.
  void Finish() {
    if (chunkFiles_.empty()) {
      // One chunk holds the whole input: complete the index directly.
      SortLines();
      // Order values are 0-based record numbers, link numbers start at 1. Keys b, a, c of links 1,
      // 2, 3 sort to links 2, 1, 3 and give 1, 0, 2.
      for (const std::string& line : lines_) order_.Put(static_cast<int32_t>(LinkOfLine(line) - 1));
    } else {
      // The last lines must go to disk too, since Merge reads only chunk files.
      if (!lines_.empty()) Spill();
      Merge();
    }
    order_.Flush();
    if (!file_.Publish()) throw EWriteError(err::FileError, "cannot write " + file_.FinalPath() + ": " + file_.Error());
  }

 private:
  void Add(const std::string& sort) {
    // Spilling before the new line is added means that an input of exactly kChunkLines keys still
    // needs no temporary file.
    if (lines_.size() == static_cast<size_t>(TExternIDWriter::kChunkLines)) Spill();
    // Link numbers are stored as Int32, so this is the last one that fits.
    if (link_ == 2147483647) throw EWriteError(err::General, "too many identifiers");
    ++link_;
    // Only holds the place of the order value, which can't be known until all keys are sorted.
    const int32_t placeholder = static_cast<int32_t>(link_);
    if (!file_.Append(&placeholder, 4) || !file_.Append(field_.data(), field_.size()))
      throw EWriteError(err::FileError, "cannot write " + file_.FinalPath() + ": " + file_.Error());
    // Equal keys are ordered by the link number as text, so link 10 comes before link 9. Both the
    // in-memory sort and the merge compare these whole lines and therefore agree.
    lines_.push_back(sort + "," + std::to_string(link_));
  }

  void SortLines() { std::sort(lines_.begin(), lines_.end()); }

  void Spill() {
    SortLines();
    const std::string path = MakeTempFileName(TempFolder(), "~");
    // Recorded before anything is written, so the destructor removes the file even if writing
    // fails.
    chunkFiles_.push_back(path);
    std::ofstream out(PathOf(path), std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines_) {
      const uint32_t n = static_cast<uint32_t>(line.size());
      out.write(reinterpret_cast<const char*>(&n), 4);
      out.write(line.data(), static_cast<std::streamsize>(n));
    }
    // Closing flushes the stream's buffer, so the test below also catches errors that appear only
    // then.
    out.close();
    if (!out) throw EWriteError(err::FileError, "cannot write " + path);
    lines_.clear();
  }

  void Merge() {
    std::vector<std::unique_ptr<TChunkReader>> chunks;
    for (const std::string& f : chunkFiles_) chunks.push_back(std::make_unique<TChunkReader>(f));
    if (TExternIDWriter::ScanMerge()) {
      for (;;) {
        int best = -1;
        // The strict comparison keeps the lower chunk on equal lines, as the heap does.
        for (size_t i = 0; i < chunks.size(); ++i)
          if (!chunks[i]->Done() && (best < 0 || chunks[i]->Line() < chunks[static_cast<size_t>(best)]->Line()))
            best = static_cast<int>(i);
        if (best < 0) break;
        order_.Put(static_cast<int32_t>(LinkOfLine(chunks[static_cast<size_t>(best)]->Line()) - 1));
        chunks[static_cast<size_t>(best)]->Advance();
      }
    } else {
      // Smallest line first, the lower chunk on equal lines.
      auto later = [&](size_t a, size_t b) {
        const int c = chunks[a]->Line().compare(chunks[b]->Line());
        return c > 0 || (c == 0 && a > b);
      };
      // A priority_queue keeps its greatest element on top, so ordering by "later" puts the
      // smallest line there.
      std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
      for (size_t i = 0; i < chunks.size(); ++i)
        if (!chunks[i]->Done()) heap.push(i);
      while (!heap.empty()) {
        const size_t i = heap.top();
        // The chunk must leave the heap before Advance changes its line. The heap compares current
        // lines, and changing one inside it would break its order.
        heap.pop();
        order_.Put(static_cast<int32_t>(LinkOfLine(chunks[i]->Line()) - 1));
        chunks[i]->Advance();
        if (!chunks[i]->Done()) heap.push(i);
      }
    }
    // Closes the readers first, because Windows normally refuses to delete a file that is still
    // open.
    chunks.clear();
    for (const std::string& f : chunkFiles_) platform::RemoveFile(f);
    chunkFiles_.clear();
  }

  int32_t W_, K_;
  platform::AtomicFile file_;
  TOrderColumn order_;
  std::vector<std::string> lines_;
  std::vector<std::string> chunkFiles_;
  std::string field_;
  int64_t link_ = 0;
};

}  // namespace

// Refers to the calling thread's own string, so the next guarded call on that thread changes it.
// After a successful one it is empty.
const std::string& LastWriterError() { return g_writerError; }

void TExternIDWriter::SetScanMerge(bool scan) { g_scanMerge = scan; }
bool TExternIDWriter::ScanMerge() { return g_scanMerge; }

int32_t TExternIDWriter::WriteFromText(const std::string& textFilePath, const std::string& directory,
                                       TExternID* openIndex, int64_t expectedCount) {
  return Guarded([&]() -> int32_t {
    bool integers = true;
    size_t longest = 0;
    int64_t count = 0;
    {
      TStringsFileStream lines(textFilePath);
      while (!lines.Eof()) {
        const std::string line = lines.ReadLine();
        ++count;
        int32_t v;
        // A single line that is no integer makes the whole index textual, so parsing stops there
        // while the search for the longest line goes on.
        if (integers && !TryStrToInt(line, v)) integers = false;
        longest = std::max(longest, line.size());
      }
    }
    // A negative expectedCount turns the check off. A mismatch is reported before openIndex is
    // closed and the new file created.
    if (expectedCount >= 0 && count != expectedCount)
      throw EWriteError(err::RecordCount, CountText(textFilePath, count, "lines", expectedCount));
    if (openIndex) openIndex->Close();
    const int32_t W = integers ? 0 : static_cast<int32_t>(std::clamp<size_t>(longest, 1, nf::kMaxExternIdWidth));
    TIndexBuilder index(directory, W);
    TStringsFileStream lines(textFilePath);
    while (!lines.Eof()) {
      const std::string line = lines.ReadLine();
      if (W == 0) {
        int32_t v = 0;
        if (!TryStrToInt(line, v)) throw EWriteError(err::General, "the text file changed while it was read");
        index.AddInteger(v);
      } else {
        index.AddText(line);
      }
    }
    index.Finish();
    return 0;
  });
}

int32_t TExternIDWriter::WriteFromTable(const std::string& dataFile, const std::string& directory,
                                        const std::string& fieldName, int32_t fieldIndex, TExternID* openIndex,
                                        int64_t expectedCount) {
  return Guarded([&]() -> int32_t {
    if (!platform::FileExists(dataFile)) throw EWriteError(err::FileError, dataFile + ": no such file");
    TDatFile table;
    table.OpenForRead(dataFile);
    if (!table.Opened()) throw EWriteError(err::FileError, dataFile + ": " + table.Error());
    if (fieldIndex < 0 || fieldIndex > table.FieldCount())
      throw EWriteError(err::OutOfBounds, dataFile + " has no column " + std::to_string(fieldIndex) + " (it has " +
                                              std::to_string(table.FieldCount()) + ")");
    // Columns count from 1. Index 0 asks for a lookup by fieldName, where 0 in turn means not
    // found.
    uint16_t field = static_cast<uint16_t>(fieldIndex);
    if (field == 0) {
      field = table.FieldIndex(fieldName);
      if (field == 0) return err::FieldNotFound;
    }
    const char type = table.Field(field).Type;
    if (type != 'I' && type != 'C' && type != 'F' && type != 'N' && type != 'S') return err::FieldNotNumeric;
    const int32_t R = table.RecordCount();
    if (expectedCount >= 0 && R != expectedCount)
      throw EWriteError(err::RecordCount, CountText(dataFile, R, "records", expectedCount));
    if (openIndex) openIndex->Close();
    // Both passes must trim alike, or the width found in the first would not suit the keys written
    // in the second.
    auto trimmed = [&](int32_t r) { return ascii::Trim(table.GetText(field, r)); };
    bool integers = true;
    size_t longest = 0;
    if (type != 'I') {
      for (int32_t r = 1; r <= R; ++r) {
        const std::string t = trimmed(r);
        int32_t v;
        if (integers && !TryStrToInt(t, v)) integers = false;
        longest = std::max(longest, t.size());
      }
    }
    const int32_t W = integers ? 0 : static_cast<int32_t>(std::clamp<size_t>(longest, 1, nf::kMaxExternIdWidth));
    TIndexBuilder index(directory, W);
    for (int32_t r = 1; r <= R; ++r) {
      if (W == 0)
        index.AddInteger(table.GetInteger(field, r));
      else
        index.AddText(trimmed(r));
    }
    index.Finish();
    return 0;
  });
}

// ---------------------------------------------------------------- road names

bool TBinTree::Add(const std::string& name) {
  longest_ = std::max(longest_, static_cast<int32_t>(std::min<size_t>(name.size(), 2147483647)));
  auto [it, added] = names_.try_emplace(name);
  ++it->second.count;
  // True means the name was there before: adding the same name twice returns false, then true.
  return !added;
}

// Must run after the last Add and before Find. WriteNames walks names_ in the same order, so
// number n belongs to the n-th record of the name file.
void TBinTree::Number() {
  int32_t n = 1;
  for (auto& [name, entry] : names_) entry.number = n++;
}

int32_t TBinTree::Find(const std::string& name) const {
  const auto it = names_.find(name);
  // 0 marks an unknown name, which is why numbering starts at 1.
  return it == names_.end() ? 0 : it->second.number;
}

// Longer names are cut to this width in the file. The tree still compares full names, so two that
// differ only beyond it keep separate numbers.
int32_t TBinTree::RecordWidth() const { return std::min(longest_, nf::kMaxRoadNameWidth); }

bool TBinTree::WriteNames(platform::AtomicFile& file) const {
  const size_t R = static_cast<size_t>(RecordWidth());
  std::string record;
  for (const auto& [name, entry] : names_) {
    // Zero bytes fill the rest of a record: with width 6, "Main" is followed by two of them.
    record.assign(R, '\0');
    std::memcpy(record.data(), name.data(), std::min(R, name.size()));
    if (!file.AppendText(record)) return false;
  }
  return true;
}

int32_t TBinTree::WriteNames(const std::string& fileName) const {
  // Every exception becomes FileError here; unlike Guarded, this leaves the thread's error text
  // alone.
  try {
    platform::AtomicFile f;
    if (!f.Create(fileName) || !WriteNames(f) || !f.Publish()) return err::FileError;
    return 0;
  } catch (...) {
    return err::FileError;
  }
}

void TRoadFileWriter::Progress(uint8_t value) {
  // Repeated values are dropped, so the callbacks run only when the percentage changes, even if
  // this is called for each record.
  if (value == lastProgress_) return;
  if (OnProgress) OnProgress(nullptr, value);
  if (ProgressProc) ProgressProc(value);
  lastProgress_ = value;
}

namespace {
uint8_t Percent(double share, double scale, double base) {
  double v = nf::RoundHalfEven(share * scale + base);
  // The negated test also catches NaN, for which every ordered comparison is false. The limits
  // keep the cast to uint8_t defined.
  if (!(v >= 0)) v = 0;
  if (v > 255) v = 255;
  return static_cast<uint8_t>(v);
}
}  // namespace

// Calls next until it returns false, then rewind, then next again to the end. The source must
// deliver the same names both times, since the second pass looks up numbers given out after the
// first.
int32_t TRoadFileWriter::Write(const std::string& directory, int32_t key, int32_t index,
                               const std::function<bool(std::string&, double&)>& next,
                               const std::function<void()>& rewind) {
  if (index < 1 || index > nf::kRoadFilePairs || key < 0) return err::OutOfBounds;
  Progress(0);
  const int32_t rc = Guarded([&]() -> int32_t {
    // An empty name is stored as one blank.
    static const std::string kBlank(" ");
    TBinTree tree;
    std::string name;
    double share = 0;
    int64_t count = 0;
    while (next(name, share)) {
      tree.Add(name.empty() ? kBlank : name);
      ++count;
      if (Reporting()) Progress(Percent(share, 40, 0));
    }
    if (ExpectedCount >= 0 && count != ExpectedCount)
      throw EWriteError(err::RecordCount, CountText("the source", count, "names", ExpectedCount));
    tree.Number();
    platform::AtomicFile names, numbers;
    const std::string namesPath = directory + nf::RoadNameFileName(index);
    const std::string numbersPath = directory + nf::RoadNumberFileName(index);
    // Close finishes the name file without publishing it; that waits until the numbers are written
    // as well.
    if (!names.Create(namesPath) || !tree.WriteNames(names) || !names.Close())
      throw EWriteError(err::FileError, "cannot write " + namesPath);
    if (!numbers.Create(numbersPath)) throw EWriteError(err::FileError, "cannot create " + numbersPath);
    rewind();
    // One coder serves all flushes, so the numbers are coded as one continuous run and not afresh
    // for each block.
    T32EnCoder coder(key);
    std::vector<int32_t> buffer;
    buffer.reserve(1 << 16);
    auto flush = [&]() {
      coder.CodeBlock32(buffer.data(), buffer.size());
      if (!numbers.Append(buffer.data(), 4 * buffer.size())) throw EWriteError(err::FileError, "cannot write " + numbersPath + ": " + numbers.Error());
      buffer.clear();
    };
    while (next(name, share)) {
      // Needs the same blank as the first pass, or Find would return 0 for an empty name.
      buffer.push_back(tree.Find(name.empty() ? kBlank : name));
      // Flushing at full capacity keeps the vector from ever growing; clear leaves the capacity as
      // it is.
      if (buffer.size() == buffer.capacity()) flush();
      // The first pass reports 0 to 40 and this one 41 to 100, so half of the source shows as 20
      // in the first pass.
      if (Reporting()) Progress(Percent(share, 59, 41));
    }
    flush();
    // The pair changes together or not at all.
    if (!numbers.Close() || !names.Publish() || !numbers.Publish())
      throw EWriteError(err::FileError, "cannot write the road-name pair " + std::to_string(index));
    return 0;
  });
  // Reached after failures too, because Guarded returns a code where body throws.
  Progress(0);
  return rc;
}

int32_t TRoadFileWriter::WriteFromText(const std::string& textFilePath, const std::string& directory, int32_t key,
                                       int32_t index) {
  std::unique_ptr<TStringsFileStream> lines;
  return Write(
      directory, key, index,
      [&](std::string& name, double& share) {
        // Opened on the first request, which happens inside Guarded, so a failure to open becomes
        // a result code. Rewinding drops the stream, and the next request reopens the file from
        // its start.
        if (!lines) lines = std::make_unique<TStringsFileStream>(textFilePath);
        if (lines->Eof()) return false;
        lines->ReadLine(name);
        share = lines->FileSize() > 0 ? static_cast<double>(lines->BytesRead()) / static_cast<double>(lines->FileSize()) : 0;
        return true;
      },
      [&]() { lines.reset(); });
}

int32_t TRoadFileWriter::WriteFromTable(const std::string& dataFile, const std::string& directory, int32_t key,
                                        int32_t index, const std::string& mainName, const std::string& preferredName,
                                        int32_t mainField, int32_t preferredField) {
  // Write tests this too, but here a bad argument is reported before the table is opened.
  if (index < 1 || index > nf::kRoadFilePairs || key < 0) return err::OutOfBounds;
  TDatFile table;
  uint16_t main = 0, preferred = 0;
  const int32_t rc = Guarded([&]() -> int32_t {
    if (!platform::FileExists(dataFile)) throw EWriteError(err::FileError, dataFile + ": no such file");
    table.OpenForRead(dataFile);
    if (!table.Opened()) throw EWriteError(err::FileError, dataFile + ": " + table.Error());
    const int32_t count = table.FieldCount();
    if (mainField < 0 || mainField > count || preferredField < 0 || preferredField > count) return err::OutOfBounds;
    main = static_cast<uint16_t>(mainField);
    if (main == 0) {
      main = mainName.empty() ? 0 : table.FieldIndex(mainName);
      if (main == 0) return err::FieldNotFound;
    }
    preferred = static_cast<uint16_t>(preferredField);
    // The preferred column is optional: index 0 with an empty name means there is none, while a
    // name that is given must exist.
    if (preferred == 0 && !preferredName.empty()) {
      preferred = table.FieldIndex(preferredName);
      if (preferred == 0) return err::FieldNotFound;
    }
    if (table.Field(main).Type != 'C' || (preferred != 0 && table.Field(preferred).Type != 'C'))
      return err::FieldNotNumeric;
    return 0;
  });
  if (rc != 0) return rc;
  const int32_t R = table.RecordCount();
  int32_t r = 0;
  return Write(
      directory, key, index,
      [&](std::string& name, double& share) {
        if (r >= R) return false;
        ++r;
        name.clear();
        if (preferred != 0) name = table.GetText(preferred, r);
        // The fallback works row by row: a row without preferred text takes its main name, and
        // other rows keep the preferred one.
        if (name.empty()) name = table.GetText(main, r);
        share = static_cast<double>(r) / static_cast<double>(R);
        return true;
      },
      [&]() { r = 0; });
}

// ---------------------------------------------------------------- polyline check

namespace {
// Accepts the bounds in either order but excludes them: 3 lies between 5 and 1, 5 does not.
bool BetweenL(long double v, long double a, long double b) { return (a < v && v < b) || (b < v && v < a); }
}  // namespace

// L is the index of the last point and also the number of segments, so p needs at least L + 1
// points; otherwise the result is 0. The flags found are combined, but duplicates end the check
// early.
int32_t CheckPolyline(const TFloatPointArray& p, int32_t L, TCoordinate coord, int32_t T) {
  if (L < 1 || static_cast<size_t>(L) >= p.size()) return 0;
  int32_t flags = 0;
  for (int32_t i = 0; i < L; ++i) {
    for (int32_t j = i + 1; j <= L; ++j) {
      // Coordinates are compared exactly. Points A, B, C, A set only the loop flag, while A, B, A,
      // C count as duplicates.
      if (p[static_cast<size_t>(i)].x == p[static_cast<size_t>(j)].x &&
          p[static_cast<size_t>(i)].y == p[static_cast<size_t>(j)].y)
        flags |= (i == 0 && j == L) ? kPolylineLoop : kPolylineDuplicates;
    }
    // Tested after the inner loop, so with i = 0 a closing last point is still noted even when a
    // duplicate was found before it.
    if (flags & kPolylineDuplicates) break;
  }
  // From here on no two points are equal except perhaps the first and last, so with L above 1 no
  // segment has zero length.
  if (flags & kPolylineDuplicates) return flags;

  for (int32_t i = 0; i + 2 <= L; ++i) {
    const TFloatPoint &a = p[static_cast<size_t>(i)], &b = p[static_cast<size_t>(i) + 1], &c = p[static_cast<size_t>(i) + 2];
    const int32_t t = coord == LatLong ? SphericalTurnAngle(a.x, a.y, b.x, b.y, c.x, c.y)
                                       : PlanarTurnAngle(a.x, a.y, b.x, b.y, c.x, c.y);
    // Both limits are exclusive: T = 20 flags angles from 161 to 199.
    if (180 - T < t && t < 180 + T) {
      flags |= kPolylineSharpTurn;
      break;
    }
  }

  // Segment s runs from p[s] to p[s + 1]: vertical, or slope m and intercept c.
  const int32_t S = L;  // segments 0..L-1
  std::vector<long double> m(static_cast<size_t>(S)), cc(static_cast<size_t>(S));
  std::vector<char> vertical(static_cast<size_t>(S));
  for (int32_t s = 0; s < S; ++s) {
    const long double x0 = p[static_cast<size_t>(s)].x, y0 = p[static_cast<size_t>(s)].y;
    const long double x1 = p[static_cast<size_t>(s) + 1].x, y1 = p[static_cast<size_t>(s) + 1].y;
    // Slope and intercept of a vertical segment stay 0 and mean nothing, so the tests below must
    // ask for vertical first.
    vertical[static_cast<size_t>(s)] = x1 == x0;
    if (x1 != x0) {
      m[static_cast<size_t>(s)] = (y1 - y0) / (x1 - x0);
      // From (1, 3) to (3, 7) the slope is 4 / 2 = 2 and the intercept (3 * 3 - 7 * 1) / 2 = 1.
      cc[static_cast<size_t>(s)] = (y0 * x1 - y1 * x0) / (x1 - x0);
    }
  }
  auto X = [&](int32_t s) -> long double { return p[static_cast<size_t>(s)].x; };
  auto Y = [&](int32_t s) -> long double { return p[static_cast<size_t>(s)].y; };
  // Looks for an end of either segment strictly inside the other's y range. Testing both ways also
  // finds a segment that encloses the other.
  auto yOverlap = [&](int32_t i, int32_t j) {
    return BetweenL(Y(j), Y(i), Y(i + 1)) || BetweenL(Y(j + 1), Y(i), Y(i + 1)) || BetweenL(Y(i), Y(j), Y(j + 1)) ||
           BetweenL(Y(i + 1), Y(j), Y(j + 1));
  };
  for (int32_t i = 0; i + 2 <= S - 1; ++i) {
    // Neighbouring segments share a point by construction, so j starts two further on. Four
    // segments give the pairs 0-2, 0-3 and 1-3.
    for (int32_t j = i + 2; j <= S - 1; ++j) {
      // In a loop the first and last segments meet at the common end point, which is no crossing.
      if ((flags & kPolylineLoop) && i == 0 && j == S - 1) continue;
      const size_t ui = static_cast<size_t>(i), uj = static_cast<size_t>(j);
      bool hit;
      if (vertical[ui] && vertical[uj]) {
        hit = X(i) == X(j) && yOverlap(i, j);
      } else if (vertical[ui]) {
        // Takes the height of segment j at the vertical's x and tests it against segment i. With i
        // at x = 2 from y 0 to 4 and j from (0, 1) to (4, 3), that height is 2, a hit.
        hit = BetweenL(X(i), X(j), X(j + 1)) && BetweenL(m[uj] * X(i) + cc[uj], Y(i), Y(i + 1));
      } else if (vertical[uj]) {
        hit = BetweenL(X(j), X(i), X(i + 1)) && BetweenL(m[ui] * X(j) + cc[ui], Y(j), Y(j + 1));
      } else if (m[ui] == m[uj]) {
        hit = cc[ui] == cc[uj] && yOverlap(i, j);
      } else {
        // Equating both lines gives x. For y = x and y = 4 - x it is (4 - 0) / (1 + 1) = 2, which
        // must lie strictly inside both segments, so touching at an end does not count.
        const long double x = (cc[uj] - cc[ui]) / (m[ui] - m[uj]);
        hit = BetweenL(x, X(i), X(i + 1)) && BetweenL(x, X(j), X(j + 1));
      }
      if (hit) return flags | kPolylineSelfIntersecting;
    }
  }
  return flags;
}

}  // namespace qx::builder
