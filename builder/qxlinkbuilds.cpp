// The per-link files of a network folder (attribute.bin, limit1..9.bin, hierarchy.bin, road-name
// pairs, index.bin) from text files or attribute-table columns, and the 3D-node location.
//
// Every build reads and checks all of its input first, then writes the new file under a
// temporary name and renames it into place: a failure at any point leaves the old file as it was.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "builder/qxbuildfile.h"
#include "common/platform/qxatomicfile.h"
#include "builder/qxbuildwriters.h"
#include "builder/qxdatfile.h"
#include "engine/qxnetformat.h"
#include "builder/qxnwcreate.h"
#include "engine/qxpublish.h"

namespace qx::builder {

namespace nf = netformat;

namespace {

// A failure with its result code and what went wrong.
struct EResult {
  int32_t code;
  std::string why;
};

// Runs a build: its result codes, input-output and stream errors as -32 (or `streamCode`), other
// failures as -40, each with its reason in `why`; EBuildFileError goes on to the caller.
template <typename Body>
int32_t Protected(std::string& why, Body&& body, int32_t streamCode = err::FileError) {
  // A reason left from an earlier call must not survive into a build that succeeds.
  why.clear();
  try {
    return body();
  } catch (const EBuildFileError&) {
    // Caught first so that neither the std::exception handler nor the catch-all below can turn it
    // into a result code.
    throw;
  } catch (const EResult& e) {
    why = e.why;
    return e.code;
  } catch (const EStreamError& e) {
    why = e.what();
    return streamCode;
  } catch (const std::bad_alloc&) {
    why = "out of memory";
    return err::OutOfMemory;
  } catch (const std::exception& e) {
    why = e.what();
    return err::General;
  } catch (...) {
    why = "unknown error";
    return err::General;
  }
}

// Progress of the attribute builds: 0 first, then Round(permille / 10) whenever the permille
// changes, 0 at the end.
class TPermille {
 public:
  TPermille(TQXnetBase& net) : net_(net) {}
  void Start() { Send(0); }
  // Sends on a change of the permille, not of the percent, so one percent value may be sent
  // several times. With 300 records, record 1 gives 3.33, v = 3, and sends 0; record 5 gives
  // 16.67, v = 17, and sends 2. A total of 0 is left out before the division.
  void Step(double done, double total) {
    if (!net_.OnAttributeCreateProgress || !(total > 0)) return;
    const int32_t v = static_cast<int32_t>(nf::RoundHalfEven(done / total * 1000));
    if (v == last_) return;
    last_ = v;
    Send(static_cast<uint8_t>(std::clamp<double>(nf::RoundHalfEven(v / 10.0), 0, 100)));
  }
  void Finish() { Send(0); }

 private:
  void Send(uint8_t p) {
    if (net_.OnAttributeCreateProgress) net_.OnAttributeCreateProgress(&net_, p);
  }
  TQXnetBase& net_;
  // Not a permille that counts from 0 up can give, so the first Step gets past the comparison even
  // when its permille is 0.
  int32_t last_ = -1;
};

// Writes `bytes` as the network file `path`: a temporary beside it, renamed on success.
void Publish(const std::string& path, const void* bytes, size_t count) {
  platform::AtomicFile f;
  // The two failures part here: a file that cannot be created raises EBuildFileError, which
  // Protected passes on to the caller, while a failed write or rename raises EStreamError, which
  // Protected turns into a result code.
  if (!f.Create(path)) throw EBuildFileError("Cannot create file " + path + ": " + f.Error());
  if (!f.Append(bytes, count) || !f.Publish()) throw EStreamError("cannot write " + path + ": " + f.Error());
}

// The common opening of the table builds: the table and the column's number, or a result code.
void OpenColumn(TDatFile& table, const std::string& dataFile, const std::string& fieldName, int32_t fieldIndex,
                uint16_t& field) {
  if (!platform::FileExists(dataFile)) throw EResult{err::FileError, dataFile + ": no such file"};
  table.OpenForRead(dataFile);
  if (!table.Opened()) throw EResult{err::FileError, dataFile + ": " + table.Error()};
  if (fieldIndex < 0 || fieldIndex > table.FieldCount())
    throw EResult{err::OutOfBounds, dataFile + " has no column " + std::to_string(fieldIndex) + " (it has " +
                                        std::to_string(table.FieldCount()) + ")"};
  // The range check above bounds fieldIndex by FieldCount, itself a uint16_t, so the cast loses
  // nothing.
  field = static_cast<uint16_t>(fieldIndex);
  // Column number 0 asks for a lookup by name. Columns count from 1, so a 0 from FieldIndex can
  // only mean that the name is not there. A column number above 0 wins over the name, which is
  // then not looked at.
  if (field == 0) {
    field = table.FieldIndex(fieldName);
    if (field == 0) throw EResult{err::FieldNotFound, dataFile + " has no column named " + fieldName};
  }
  // The stored type decides, not the contents: a character column is refused even when its texts
  // are all digits.
  const char type = table.Field(field).Type;
  if (type != 'F' && type != 'I' && type != 'N' && type != 'S')
    throw EResult{err::FieldNotNumeric, "column " + std::to_string(field) + " (" + table.Field(field).Name + ") of " +
                                            dataFile + " holds no numbers"};
}

// A negative `expected` turns the check off. FolderLinkCount gives -1 when it gets no size for the
// link file, and any count is then accepted.
void CheckCount(int64_t expected, int64_t count, const std::string& source, const char* what) {
  if (expected >= 0 && count != expected)
    throw EResult{err::RecordCount, source + " holds " + std::to_string(count) + " " + what + " for the " +
                                        std::to_string(expected) + " links of the network"};
}

// One value per record of a numeric column, in record order, once the record count has been
// checked against the folder's link count.
template <typename T, typename Convert>
std::vector<T> ReadColumn(const std::string& dataFile, const std::string& fieldName, int32_t fieldIndex,
                          int64_t linkCount, TPermille* progress, Convert convert) {
  TDatFile table;
  uint16_t field = 0;
  OpenColumn(table, dataFile, fieldName, fieldIndex, field);
  const int32_t R = table.RecordCount();
  // Checked from the table's header count before a value is read or room is taken, so a table of
  // another network fails at once.
  CheckCount(linkCount, R, dataFile, "records");
  std::vector<T> values(static_cast<size_t>(R));
  for (int32_t k = 1; k <= R; ++k) {
    int32_t v = 0;
    // Protected would give the same codes for these two errors, but only here are the record and
    // column known, so they are added to the message before it goes on.
    try {
      v = table.GetInteger(field, k);
    } catch (const EConvertError& e) {
      throw EResult{err::General, dataFile + ", record " + std::to_string(k) + ", column " + std::to_string(field) +
                                      ": " + e.what()};
    } catch (const EStreamError& e) {
      throw EResult{err::FileError, dataFile + ", record " + std::to_string(k) + ": " + e.what()};
    }
    // Records count from 1 and the vector from 0; position k - 1 must stay the place of record k,
    // since the file written later holds nothing but the values in this order.
    values[static_cast<size_t>(k) - 1] = convert(v);
    if (progress) progress->Step(k, R);
  }
  return values;
}

// Codes the per-link values with the network's key and writes them as the network file `path`.
template <typename T>
void PublishCoded(const std::string& path, std::vector<T>& values, int32_t key) {
  T32EnCoder coder(key);
  // T must be one or two bytes wide, as other sizes would fall into the byte branch. The values
  // are coded in place, so the caller's vector no longer holds plain numbers afterwards.
  if constexpr (sizeof(T) == 2)
    coder.CodeBlock16(values.data(), values.size());
  else
    coder.CodeBlock8(values.data(), values.size());
  Publish(path, values.data(), sizeof(T) * values.size());
}

// The integer a limit line starts with (blanks before it allowed), held inside 0..255; false when
// the line does not start with an integer.
bool LimitValue(const std::string& line, uint8_t& value) {
  // What follows the digits is ignored: "  50 km" gives 50 and "12.7" gives 12. An empty line or a
  // sign alone gives false.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
  int64_t v = 0;
  // The cap at 1000 keeps a long run of digits from overflowing and still lies above 255: "99999"
  // goes 9, 99, 999, 1000, 1000 and ends as 255.
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (line[i] - '0'), 1000);
  value = negative ? 0 : static_cast<uint8_t>(std::min<int64_t>(v, 255));
  return true;
}

// Adds a line to the folder's build report, when there is one, so that the report tells what
// failed after the network build too. A report that cannot be rewritten stays as it is.
void AppendReportLine(const std::string& dir, const std::string& line) {
  const std::string path = dir + nf::kReportFile;
  platform::ReadFile in;
  // A folder without a report does not get one just for an error line.
  if (!in.Open(path)) return;
  const int64_t size = in.Size();
  // The whole report is held in memory to be rewritten, so one above 1 GiB is left alone.
  if (size < 0 || size > (int64_t(1) << 30)) return;
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.ReadExactAt(0, text.data(), text.size())) return;
  // Closed before the rewrite, because the rename goes to the same path and some systems refuse to
  // replace a file that is open.
  in.Close();
  text += line + "\r\n";
  platform::AtomicFile out;
  if (out.Create(path) && out.AppendText(text)) out.Publish();
}

// Both scales end in levels 1 to 5, and 5 takes whatever is out of range, 0 and negative values
// included. With `tomTom`, 1 to 3 become 1, then 4, 5 and 6 become 2, 3 and 4, and 7 becomes 5.
uint8_t HierarchyLevel(int32_t v, bool tomTom) {
  if (!tomTom) return v >= 1 && v <= 5 ? static_cast<uint8_t>(v) : 5;
  if (v >= 1 && v <= 3) return 1;
  if (v >= 4 && v <= 6) return static_cast<uint8_t>(v - 2);
  return 5;
}

}  // namespace

// The common end of the per-link builds: success clears the last error, failure stores it and adds
// it to the build report. Without a reason in `why` the general text of the code is used.
// Directory() is joined to the name as it is, so it must end with its separator.
int32_t TQXnetBuilder::Done(int32_t result, const std::string& target, const std::string& why) {
  if (result == 0) {
    lastError_.clear();
    return 0;
  }
  lastError_ = Directory() + target + ": " + (why.empty() ? ErrorMsg(result) : why);
  AppendReportLine(Directory(), "Error: " + lastError_);
  return result;
}

int64_t TQXnetBuilder::FolderLinkCount() const {
  // A publish that a stopped build left is finished first: the per-link files are built for the
  // core it puts in place (and its record would otherwise remove them as stale afterwards).
  std::string why;
  if (!publish::Finish(Directory(), why)) throw EStreamError(publish::InterruptedText(Directory(), why));
  const int64_t size = platform::FileSize(Directory() + nf::kLinkFile);
  // A link takes 8 bytes in the link file, so 8000 bytes mean 1000 links.
  return size < 0 ? -1 : size / 8;
}

int32_t TQXnetBuilder::AttributeCreate(const std::string& textFileName) {
  const std::string path = Directory() + textFileName;
  std::unique_ptr<TIntegerFileStream> text;
  try {
    text = std::make_unique<TIntegerFileStream>(path);
  } catch (const EStreamError& e) {
    // The text is opened outside Protected and before the first progress call, so a file that
    // cannot be opened reaches the caller as an exception and not as a result code.
    throw EBuildFileError(e.what());
  }
  TPermille progress(*this);
  progress.Start();
  std::string why;
  const int32_t r = Protected(why, [&]() -> int32_t {
    std::vector<uint16_t> words;
    while (!text->Eof()) {
      try {
        // ReadWord keeps the low 16 bits, so -1 is stored as 65535 and 65537 as 1.
        words.push_back(text->ReadWord());
      } catch (const EConvertError& e) {
        // The failing line has not been pushed yet, so its number is one more than the words held.
        throw EResult{err::General, path + ", line " + std::to_string(words.size() + 1) + ": " + e.what()};
      }
      progress.Step(static_cast<double>(text->BytesRead()), static_cast<double>(text->FileSize()));
    }
    // A text file's line count is known only once it has been read, so the check comes here, as
    // the last step before anything is written.
    CheckCount(FolderLinkCount(), static_cast<int64_t>(words.size()), path, "lines");
    PublishCoded(Directory() + nf::kAttributeFile, words, EncryptionKey());
    return 0;
  });
  progress.Finish();
  return Done(r, nf::kAttributeFile, why);
}

int32_t TQXnetBuilder::AttributeCreateFromTable(const std::string& dataFile, const std::string& fieldName,
                                                int32_t fieldIndex) {
  TPermille progress(*this);
  progress.Start();
  std::string why;
  const int32_t r = Protected(why, [&]() -> int32_t {
    // A value outside 0 to 65535 becomes 0 here, unlike in the text build, which keeps its low 16
    // bits: 65537 gives 0 from a table and 1 from a text.
    std::vector<uint16_t> words = ReadColumn<uint16_t>(
        dataFile, fieldName, fieldIndex, FolderLinkCount(), &progress,
        [](int32_t v) { return v < 0 || v > 65535 ? uint16_t{0} : static_cast<uint16_t>(v); });
    PublishCoded(Directory() + nf::kAttributeFile, words, EncryptionKey());
    return 0;
  });
  progress.Finish();
  return Done(r, nf::kAttributeFile, why);
}

int32_t TQXnetBuilder::LimitCreate(int32_t number, const std::string& textFileName) {
  if (number < 1 || number > nf::kLimitSlots) return Done(err::OutOfBounds, nf::LimitFileName(number), "no limit file " + std::to_string(number) + " (1 to 9)");
  std::string why;
  // Stream errors come back as err::LoadFailed in this build, and that covers a failed write of
  // the limit file as well as a failed read. A wrong line count keeps its own code,
  // err::RecordCount.
  const int32_t r = Protected(
      why,
      [&]() -> int32_t {
        std::vector<uint8_t> values;
        const std::string path = Directory() + textFileName;
        {
          if (!platform::FileExists(path)) throw EResult{err::LoadFailed, path + ": no such file"};
          TStringsFileStream lines(path);
          while (!lines.Eof()) {
            uint8_t v = 0;
            const std::string line = lines.ReadLine();
            // A blank line inside the text stops the build too: skipping it would move the values
            // after it to the wrong links.
            if (!LimitValue(line, v))
              throw EResult{err::LoadFailed, path + ", line " + std::to_string(values.size() + 1) + ": '" + line +
                                                 "' does not start with an integer"};
            values.push_back(v);
          }
        }
        CheckCount(FolderLinkCount(), static_cast<int64_t>(values.size()), path, "lines");
        PublishCoded(Directory() + nf::LimitFileName(number), values, EncryptionKey());
        return 0;
      },
      err::LoadFailed);
  return Done(r, nf::LimitFileName(number), why);
}

int32_t TQXnetBuilder::LimitCreateFromTable(int32_t number, const std::string& dataFile, const std::string& fieldName,
                                            int32_t fieldIndex) {
  if (number < 1 || number > nf::kLimitSlots) return Done(err::OutOfBounds, nf::LimitFileName(number), "no limit file " + std::to_string(number) + " (1 to 9)");
  std::string why;
  const int32_t r = Protected(why, [&]() -> int32_t {
    // Values are held inside 0 to 255, so -3 gives 0 and 300 gives 255; a number beyond the Int32
    // range already arrives as 0 from GetInteger. No progress is sent, hence the nullptr.
    std::vector<uint8_t> values = ReadColumn<uint8_t>(dataFile, fieldName, fieldIndex, FolderLinkCount(), nullptr,
                                                      [](int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); });
    PublishCoded(Directory() + nf::LimitFileName(number), values, EncryptionKey());
    return 0;
  });
  return Done(r, nf::LimitFileName(number), why);
}

int32_t TQXnetBuilder::HierarchyCreate(const std::string& dataFile, const std::string& fieldName, int32_t fieldIndex,
                                       bool tomTom) {
  TPermille progress(*this);
  progress.Start();
  std::string why;
  const int32_t r = Protected(why, [&]() -> int32_t {
    // FolderLinkCount runs as an argument, so an interrupted publish is finished before ReadColumn
    // opens the table.
    std::vector<uint8_t> levels = ReadColumn<uint8_t>(dataFile, fieldName, fieldIndex, FolderLinkCount(), &progress,
                                                      [tomTom](int32_t v) { return HierarchyLevel(v, tomTom); });
    PublishCoded(Directory() + nf::kHierarchyFile, levels, EncryptionKey());
    return 0;
  });
  progress.Finish();
  return Done(r, nf::kHierarchyFile, why);
}

// Passes the writer's progress on with this builder as the sender, so handlers do not get to see
// the temporary writer.
void TQXnetBuilder::RoadNameCreateProgress(TObject*, uint8_t progress) {
  if (OnRoadNameCreateProgress) OnRoadNameCreateProgress(this, progress);
}

int32_t TQXnetBuilder::RoadNameCreate(int32_t index, const std::string& textFilePath) {
  if (index < 1 || index > nf::kRoadFilePairs)
    return Done(err::OutOfBounds, "roadname", " pair " + std::to_string(index) + " is outside 1 to 99");
  // Refused rather than closed: the pair's files are in use by this network's own reader, and a
  // build would replace them under it.
  if (RoadFile(index).IsOpen())
    return Done(err::RoadFileOpen, nf::RoadNameFileName(index), "the pair is open in this network");
  TRoadFileWriter w;
  w.OnProgress = [this](TObject* sender, uint8_t p) { RoadNameCreateProgress(sender, p); };
  const std::string target = nf::RoadNameFileName(index);
  try {
    // Set before the write so that the writer has the folder's link count. This call stands
    // outside Protected, so a publish that cannot be finished is turned into a code right here.
    w.ExpectedCount = FolderLinkCount();
  } catch (const EStreamError& e) {
    return Done(err::FileError, target, e.what());
  }
  // The result gets its own statement, so that LastWriterError is asked after the writer has run.
  const int32_t r = w.WriteFromText(textFilePath, Directory(), EncryptionKey(), index);
  return Done(r, target, LastWriterError());
}

int32_t TQXnetBuilder::RoadNameCreateFromTable(int32_t index, const std::string& dataFile, const std::string& fieldName,
                                               const std::string& fieldName2, int32_t fieldIndex, int32_t fieldIndex2) {
  if (index < 1 || index > nf::kRoadFilePairs)
    return Done(err::OutOfBounds, "roadname", " pair " + std::to_string(index) + " is outside 1 to 99");
  if (RoadFile(index).IsOpen())
    return Done(err::RoadFileOpen, nf::RoadNameFileName(index), "the pair is open in this network");
  TRoadFileWriter w;
  w.OnProgress = [this](TObject* sender, uint8_t p) { RoadNameCreateProgress(sender, p); };
  const std::string target = nf::RoadNameFileName(index);
  try {
    w.ExpectedCount = FolderLinkCount();
  } catch (const EStreamError& e) {
    return Done(err::FileError, target, e.what());
  }
  // Both columns of the pair go along by name and by number; the writer makes the choice, not this
  // method.
  const int32_t r =
      w.WriteFromTable(dataFile, Directory(), EncryptionKey(), index, fieldName, fieldName2, fieldIndex, fieldIndex2);
  return Done(r, target, LastWriterError());
}

int32_t TQXnetBuilder::ExternIDcreate(const std::string& textFilePath) {
  // The network's own reader of index.bin is this object's: closing it is this object's business.
  auto& open = const_cast<TExternID&>(ExternIDs());
  int64_t links = 0;
  try {
    links = FolderLinkCount();
  } catch (const EStreamError& e) {
    return Done(err::FileError, nf::kIndexFile, e.what());
  }
  return Done(TExternIDWriter::WriteFromText(textFilePath, Directory(), &open, links), nf::kIndexFile,
              LastWriterError());
}

int32_t TQXnetBuilder::ExternIDcreateFromTable(const std::string& dataFile, const std::string& fieldName,
                                               int32_t fieldIndex) {
  // Handed over changeable for the same reason as in the text build: index.bin may be open in this
  // very object while its replacement is written.
  auto& open = const_cast<TExternID&>(ExternIDs());
  int64_t links = 0;
  try {
    links = FolderLinkCount();
  } catch (const EStreamError& e) {
    return Done(err::FileError, nf::kIndexFile, e.what());
  }
  return Done(TExternIDWriter::WriteFromTable(dataFile, Directory(), fieldName, fieldIndex, &open, links),
              nf::kIndexFile, LastWriterError());
}

int32_t TQXnetBuilder::Node3DLocateMIF(const std::string& baseName, const std::string& nodeFile) {
  // NWcreate takes no node file as an argument, so it has to be set on the object before the call.
  // The result goes back as NWcreate gives it, without passing through Done here.
  SetNodeIDFile(nodeFile);
  return NWcreate(nwformat::MIF, baseName, false, std::string(), true);
}

int32_t TQXnetBuilder::Node3DLocateSHP(const std::string& baseName, const std::string& nodeFile) {
  SetNodeIDFile(nodeFile);
  return NWcreate(nwformat::SHP, baseName, false, std::string(), true);
}

int32_t TQXnetBuilder::Node3DLocateTAB(const std::string& baseName, const std::string& nodeFile) {
  SetNodeIDFile(nodeFile);
  return NWcreate(nwformat::TAB, baseName, false, std::string(), true);
}

int32_t TQXnetBuilder::Node3DLocateCGF(const std::string& baseName, const std::string& nodeFile) {
  SetNodeIDFile(nodeFile);
  // The four location builds differ only in the format constant, so a change to the other
  // arguments belongs in each of them.
  return NWcreate(nwformat::CGF, baseName, false, std::string(), true);
}

}  // namespace qx::builder
