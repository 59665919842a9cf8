/*
 * Builds the binary files of a road network from a source of polylines that is read twice. The
 * first pass gathers link ends and the bounding box, and the ends are then numbered as nodes. The
 * second writes links, lengths and shapes and fills the cells of the spatial index; the node file
 * follows, since it needs the node numbers of each link. A shared state object carries files,
 * coders, counts and cells between the steps. The first failure stops later steps, and network
 * files keep temporary names until one commit. A second mode only locates points with conflicting
 * node identifiers.
 */
#include "builder/qxnwcreate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <utility>

#include "common/platform/qxplatform.h"
#include "builder/qxbuildfile.h"
#include "common/platform/qxatomicfile.h"
#include "builder/qxbuildwriters.h"
#include "builder/qxcoordsys.h"
#include "builder/qxdatfile.h"
#include "gis/qxgiswriter.h"
#include "engine/qxnetformat.h"
#include "builder/qxnodeindex.h"
#include "engine/qxpublish.h"
#include "builder/qxsources.h"
#include "engine/qxutil2.h"

namespace qx::builder {

namespace nf = netformat;

// The figures are on the scale of ReportProgress, where 1000 stands for the finished build and
// becomes 100 in the callback.
const TNWProgressPlan kMIFProgressPlan = {220, 230, 240, 245, 250, 260, 270, 470, 100};
const TNWProgressPlan kSHPProgressPlan = {80, 90, 100, 120, 130, 140, 150, 440, 160};
const TNWProgressPlan kTABProgressPlan = {110, 120, 130, 150, 160, 170, 180, 440, 150};
const TNWProgressPlan kCGFProgressPlan = {80, 90, 100, 120, 130, 140, 150, 440, 160};

namespace {

constexpr double kDegree = kPi / 180.0;

std::string Num(double v) { return GISFloatToStr(v); }

// "17-Dec-2026 09:05:03" from the local clock.
std::string NowText() {
  static std::mutex lock;
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  {
    // std::localtime returns a buffer shared by the whole process, so the result is copied while
    // the lock is held. The lock orders only calls made through this function.
    std::lock_guard<std::mutex> g(lock);
    const std::tm* local = std::localtime(&t);
    if (local) tm = *local;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d", tm.tm_mday, kMonths[std::clamp(tm.tm_mon, 0, 11)],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string Explanation(int32_t V) {
  if (V <= 1) return "Explanation: All your links are isolated (error)";
  if (V == 2) return "Explanation: You have no true intersections in your data (possible error)";
  if (V <= 5) return "Explanation: Normal detailed street data";
  if (V <= 8) return "Explanation: You have some intersections with many links connected (may be worth checking)";
  return "Explanation: This is probably generalized street data (does not represent the real world)";
}

int32_t RoundDiv(double numerator, double denominator) {
  if (!(denominator != 0)) return 0;
  return static_cast<int32_t>(nf::RoundHalfEven(numerator / denominator));
}

[[noreturn]] void WriteFailed(const platform::AtomicFile& f) {
  throw ENWBuildError(err::FileError, "Cannot write " + f.FinalPath() + ": " + f.Error());
}

// 32-bit words appended to a build file through the file's keystream (or plain without a coder).
class TWordWriter : public TCodedWordWriter {
 public:
  // The writer works through the pointers to file and coder, so both must live as long as it is
  // used. A failed append leaves as an exception from whichever call hands the words over.
  void Start(platform::AtomicFile* file, T32EnCoder* coder) {
    TCodedWordWriter::Start(coder, [file](const void* data, size_t bytes) {
      if (!file->Append(data, bytes)) WriteFailed(*file);
    });
  }
};

// How a publish ended.
enum class TPublished { Kept, Done, Pending };

// Records the set of moves and removals in the folder and makes them. Before the record is in
// place nothing has changed (Kept: the caller removes its temporaries); once it is, the new set is
// decided, and a step that fails leaves the record for the next build or load (Pending).
TPublished CommitRecord(const std::string& dir, const publish::TRecord& record, std::string& error, bool& placed) {
  platform::AtomicFile f;
  publish::BeforeOperation("write record");
  // The record is written and closed before Publish, so one that could only be written in part
  // does not appear under its final name.
  if (!f.Create(dir + publish::kRecordFile) || !f.AppendText(publish::Format(record)) || !f.Close()) {
    error = "Cannot write " + dir + publish::kRecordFile + ": " + f.Error();
    return TPublished::Kept;
  }
  publish::BeforeOperation("place record");
  if (!f.Publish()) {
    error = "Cannot write " + dir + publish::kRecordFile + ": " + f.Error();
    return TPublished::Kept;
  }
  // Set before Finish runs: CommitPublish reads it through the reference even when Finish throws,
  // and must then answer Pending rather than Kept.
  placed = true;
  std::string why;
  if (!publish::Finish(dir, why)) {
    error = publish::InterruptedText(dir, why);
    return TPublished::Pending;
  }
  return TPublished::Done;
}

// Turns exceptions into a result and an error text, because Publish must still decide afterwards
// what happens to the temporaries.
TPublished CommitPublish(const std::string& dir, const publish::TRecord& record, std::string& error) {
  bool placed = false;
  try {
    return CommitRecord(dir, record, error, placed);
  } catch (const std::exception& e) {
    error = std::string("Publishing stopped: ") + e.what();
  } catch (...) {
    error = "Publishing stopped";
  }
  // Once the record is in place, its temporaries are the new network: they must stay.
  return placed ? TPublished::Pending : TPublished::Kept;
}

// The files of a network folder that belong to one core (their records are per link or per node)
// and that this build did not write: a new core makes them another network's.
std::vector<std::string> StaleFiles(const std::string& dir, bool coord2Built) {
  std::vector<std::string> names = {nf::kAttributeFile, nf::kHierarchyFile, nf::kIndexFile};
  // A coord2 file just built is among the moves of the record, so it must not be listed for
  // removal as well.
  if (!coord2Built) names.push_back(nf::kCoord2File);
  for (int k = 1; k <= nf::kLimitSlots; ++k) names.push_back(nf::LimitFileName(k));
  for (int k = 1; k <= nf::kRoadFilePairs; ++k) {
    names.push_back(nf::RoadNumberFileName(k));
    names.push_back(nf::RoadNameFileName(k));
  }
  std::vector<std::string> present;
  for (const std::string& n : names)
    if (platform::FileExists(dir + n)) present.push_back(n);
  return present;
}

// Two integers of a line of the z-level or node-identifier file; a missing value is 0.
void ParseTwo(const std::string& line, int32_t& a, int32_t& b, const char* what) {
  // Separators are blanks, tabs, commas and semicolons, and a run of them counts as one: "3;  5"
  // gives 3 and 5, ",7" gives 7 and 0, and an empty line gives two zeros. Text after the second
  // number is ignored.
  a = b = 0;
  int32_t* out[2] = {&a, &b};
  size_t i = 0;
  for (int k = 0; k < 2; ++k) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ',' || line[i] == ';')) ++i;
    if (i >= line.size()) return;
    size_t e = i;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != ',' && line[e] != ';') ++e;
    if (!TryStrToInt(line.substr(i, e - i), *out[k]))
      throw EStreamError(std::string("The ") + what + " holds a line that is not two integers: " + line);
    i = e;
  }
}

}  // namespace

// ---------------------------------------------------------------- state

struct TNWBuild::TImpl {
  platform::AtomicFile report;
  std::unique_ptr<TNodeIndex> tree;
  bool numbered = false;
  nf::ValencyCounts counts;

  // z-levels and node identifiers
  std::unique_ptr<TStringsFileStream> zFile, idFile;
  std::string zPath;
  double displacement = 0;

  // bounding box of the source vertices
  double minX = 1e38, maxX = -1e38, minY = 1e38, maxY = -1e38;
  // The limits start inverted, at 1e38 and -1e38, so the first point sets all four.
  void GrowBox(double x, double y) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }

  // pass 2
  platform::AtomicFile coordF, linkF, distF, coord2F, coord3F, spatialF, nodeF;
  // The link and distance coders stay in this object because linkW and distW use them from one
  // WriteLink call to the next.
  T32EnCoder linkCoder{0}, distCoder{0}, coordCoder{0};
  TWordWriter linkW, distW;
  std::unique_ptr<T32EnCoderArray> positionCoder;
  // Byte offset of each link's inner points in coord3.bin, by link number minus 1. It is held in
  // memory until the end of the second pass and then written to the front of the file.
  BigVector<uint32_t> coord3Table;
  int64_t dataOffset = 0;
  std::vector<uint32_t> pointWords;
  int64_t pointPosition = 0;  // word index of pointWords[0]
  nf::SpatialGrid grid;
  // Column by column: cell (i, j) is at i * ny + j, which is also the order of the cells in the
  // file.
  std::vector<std::vector<int32_t>> cells;
  // A skipped object is held as 0, 0, so a link's place is still its number minus 1.
  BigVector<std::pair<int32_t, int32_t>> ends;  // from, to of every link
  TFloatPointArray check;
  double total = 0;
  int32_t progressBase = 0;
  bool pass2Ran = false;

  // node layer, written into a folder of its own until the build succeeds
  std::string layerFolder;

  ~TImpl() {
    if (!layerFolder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(PathOf(layerFolder), ec);
    }
  }

  void FlushPoints(platform::AtomicFile& f) {
    if (pointWords.empty()) return;
    // The keystream goes by the position of a word in the whole file, so these words are coded for
    // their place after the offset table. With 10 links the first point word has position 10,
    // which is byte 40.
    positionCoder->CodeBlock(pointWords.data(), pointWords.size(), pointPosition);
    if (!f.Append(pointWords.data(), 4 * pointWords.size())) WriteFailed(f);
    pointPosition += static_cast<int64_t>(pointWords.size());
    pointWords.clear();
  }
};

TNWBuild::TNWBuild(TQXnetBuilder& net, TNWSource& source, const std::string& baseName,
                   const std::string& coordSysText, bool locate3D)
    : net_(net), source_(source), baseName_(baseName), coordSysText_(coordSysText), locate3D_(locate3D),
      impl_(std::make_unique<TImpl>()) {}

TNWBuild::~TNWBuild() = default;

void TNWBuild::Fail(int32_t code) {
  // A later failure, such as a cancel noted while a failed build winds down, does not replace the
  // first code.
  if (result_ == 0) result_ = code;
}

bool TNWBuild::ReportOpen() const { return impl_->report.IsOpen(); }

void TNWBuild::ReportLine(const std::string& line) {
  // The first error is the build's reason for its callers too.
  if (line.rfind("Error: ", 0) == 0 && net_.LastError().empty()) net_.SetLastError(line.substr(7));
  // The error text has been taken over above even when there is no report, as in RunLocate3D,
  // which opens none.
  if (!impl_->report.IsOpen()) return;
  // A report that cannot be written is given up; the build goes on.
  if (!impl_->report.AppendText(line) || !impl_->report.AppendText("\r\n")) impl_->report.Discard();
}

void TNWBuild::ReportCoordSysBlock() {
  ReportLine("");
  ReportLine("Coordinate system:");
  ReportLine(net_.GetCoordsys());
  ReportLine("");
  ReportLine("+++ Error-report +++");
}

void TNWBuild::SetCoordsys(const std::string& text) { net_.SetCoordsys(text); }

std::string TNWBuild::DefaultCoordSys(double x1, double y1, double x2, double y2) const {
  if (!coordSysText_.empty()) return coordSysText_;
  if (net_.Coord() == LatLong) return "CoordSys Earth Projection 1, 0";
  std::string unit;
  MapInfoUnitName(net_.Coord(), unit);
  return "CoordSys NonEarth Units " + unit + " " + BoundsText(x1, y1, x2, y2);
}

void TNWBuild::ReportProgress(int32_t value) {
  // Compared in tenths of a percent: a step from 441 to 442 calls back although both round to 44.
  // RunNormal starts from -1 so that the first 0 is reported too.
  if (value != lastProgress_ && net_.OnNWCreateProgress) {
    double p = nf::RoundHalfEven(value / 10.0);
    p = std::clamp(p, 0.0, 255.0);
    net_.OnNWCreateProgress(&net_, static_cast<uint8_t>(p), stop_);
    // The callback asks for a stop through stop_. The flag becomes a failure here, because the
    // loops over objects and links test Failed().
    if (stop_) Fail(err::Cancelled);
  }
  lastProgress_ = value;
}

void TNWBuild::Milestone(int32_t value) {
  ReportProgress(value);
  if (stop_) Fail(err::Cancelled);
}

template <typename Body>
void TNWBuild::Stage(Body&& body) {
  auto line = [this](const std::string& what) {
    if (!what.empty()) ReportLine("Error: " + what);
  };
  // The handlers go from the special to the general: std::bad_alloc derives from std::exception
  // and would otherwise count as a general error. Exceptions of the body end here as result codes,
  // so callers go by Failed() afterwards.
  try {
    body();
  } catch (const ENWBuildError& e) {
    Fail(e.Code());
    line(e.what());
  } catch (const EStreamError& e) {
    Fail(err::FileError);
    line(e.what());
  } catch (const EGISError& e) {
    Fail(err::FileError);
    line(e.what());
  } catch (const std::bad_alloc&) {
    Fail(err::OutOfMemory);
    line("Out of memory");
  } catch (const std::exception& e) {
    Fail(err::General);
    line(e.what());
  } catch (...) {
    Fail(err::General);
  }
}

// ---------------------------------------------------------------- per object

bool TNWBuild::Valid(const double* xy, size_t n) const {
  // Far beyond any real coordinate in any unit (the earth's circumference is 4e10 mm); beyond it
  // a link's length no longer fits the Single of dist.bin.
  constexpr double kMaxCoordinate = 1e15;
  const bool degrees = net_.Coord() == LatLong;
  for (size_t i = 0; i < n; ++i) {
    const double x = xy[2 * i], y = xy[2 * i + 1];
    // Written as a negated <= because a comparison with NaN is false: NaN and the infinities fail
    // here together with values that are too large.
    if (!(std::fabs(x) <= kMaxCoordinate && std::fabs(y) <= kMaxCoordinate)) return false;
    // Beyond these the spherical distances have no meaning.
    if (degrees && (x < -180 || x > 180 || y < -90 || y > 90)) return false;
  }
  return true;
}

void TNWBuild::ExtendBox(double x, double y) {
  // A point that fails the check is left out, since an infinite limit would leave the grid without
  // a usable cell size.
  if (Valid(std::array<double, 2>{x, y}.data(), 1)) impl_->GrowBox(x, y);
}

// Takes one line from each open side file for the current object. Skipped objects call it as well,
// or the lines of later objects would be given to the wrong links. A file that ends early yields
// zeros: level 0 shifts nothing and identifier 0 inserts nothing.
void TNWBuild::ReadObjectLines() {
  TImpl& s = *impl_;
  link_.zFrom = link_.zTo = 0;
  if (s.zFile) {
    const std::string line = s.zFile->Eof() ? std::string() : s.zFile->ReadLine();
    ParseTwo(line, link_.zFrom, link_.zTo, "z-level file");
  }
  link_.fromId = link_.toId = 0;
  if (locate3D_ && s.idFile) {
    const std::string line = s.idFile->Eof() ? std::string() : s.idFile->ReadLine();
    ParseTwo(line, link_.fromId, link_.toId, "node-identifier file");
  }
}

void TNWBuild::Pass1Link(const double* xy, size_t n) {
  ++objectCount_;
  ReadObjectLines();
  if (n < 2) {
    Pass1Report(kTooFewVertices, static_cast<int64_t>(n));
    return;
  }
  if (!Valid(xy, n)) {
    Pass1Report(kBadCoordinate, 0);
    return;
  }
  // Every vertex has been checked: no check per vertex again.
  for (size_t i = 0; i < n; ++i) impl_->GrowBox(xy[2 * i], xy[2 * i + 1]);
  link_.from = {xy[0], xy[1]};
  link_.to = {xy[2 * n - 2], xy[2 * n - 1]};
  InsertLinkEnds();
}

// A skipped object is still counted, so it keeps its number and gets an empty record in the second
// pass.
void TNWBuild::Pass1Skipped(int32_t code, int64_t count) {
  ++objectCount_;
  ReadObjectLines();
  Pass1Report(code, count);
}

void TNWBuild::Pass1Report(int32_t code, int64_t count) {
  if (!ReportOpen()) return;
  const std::string k = std::to_string(objectCount_);
  switch (code) {
    case kDeleted:
      ReportLine("(1) Object " + k + " is deleted - skipped");
      break;
    case kParts:
      ReportLine("(3) Object " + k + " has " + std::to_string(count) + " parts - skipped");
      break;
    case kTooFewVertices:
      ReportLine("(9) Object " + k + " has only " + std::to_string(count) + " vertices");
      break;
    case kBadCoordinate:
      ReportLine("(10) Object " + k + " has a coordinate that is not valid - skipped");
      break;
    default:
      ReportLine("(2) Object " + k + " is not a polyline - skipped");
  }
}

// A normal build inserts with mode 0, which counts the ends that meet at a point: three links at a
// junction give it the value 3, its valency. The location mode inserts identifiers with mode 1,
// where two different ones at the same point leave the value 0, which RunLocate3D then looks for.
void TNWBuild::InsertLinkEnds() {
  TImpl& s = *impl_;
  if (locate3D_) {
    if (!Failed() && link_.fromId != 0) {
      const int32_t r = s.tree->Insert(link_.from.x, link_.from.y, link_.fromId, 1);
      if (r < 0) Fail(r);
    }
    if (!Failed() && link_.toId != 0) {
      const int32_t r = s.tree->Insert(link_.to.x, link_.to.y, link_.toId, 1);
      if (r < 0) Fail(r);
    }
    return;
  }
  if (Failed()) return;
  // The shifted point is inserted, not the source vertex. Pass2Link shifts with the same functions
  // and levels, so that the exact comparison in Find succeeds.
  TFloatPoint p = ShiftFromEnd(link_.from, false);
  int32_t r = s.tree->Insert(p.x, p.y, 1, 0);
  if (r < 0) {
    Fail(r);
    return;
  }
  p = ShiftToEnd(link_.to, false);
  r = s.tree->Insert(p.x, p.y, 1, 0);
  if (r < 0) Fail(r);
}

namespace {
TFloatPoint Shift(TFloatPoint p, int32_t level, double d) {
  // Level 0 stays on the source point. Level 1 with d = 1e-6 moves it by about 3.4e-7 in x and
  // 9.4e-7 in y, enough for the exact comparison to treat it as another node.
  if (level == 0 || d == 0) return p;
  const double a = level * 20.0 * kDegree;
  return {p.x + std::sin(a) * d, p.y + std::cos(a) * d};
}
}  // namespace

TFloatPoint TNWBuild::ShiftFromEnd(TFloatPoint p, bool store) {
  // The check array gets the vertex before the shift, so the polyline test judges the shape as the
  // source gives it.
  if (store && net_.ExtendedDataCheck() > 0 && !impl_->check.empty()) impl_->check[0] = p;
  if (locate3D_) return p;
  return Shift(p, link_.zFrom, impl_->displacement);
}

TFloatPoint TNWBuild::ShiftToEnd(TFloatPoint p, bool store) {
  // Uses link_.vertexCount to find the last place, so Pass2Link must set the count before it asks
  // for this end.
  if (store && net_.ExtendedDataCheck() > 0 && link_.vertexCount >= 1 &&
      static_cast<size_t>(link_.vertexCount) <= impl_->check.size())
    impl_->check[static_cast<size_t>(link_.vertexCount) - 1] = p;
  if (locate3D_) return p;
  return Shift(p, link_.zTo, impl_->displacement);
}

// Runs once per object in link order, also for objects without inner points. With 10 links and
// inner counts of 3, 0 and 2, the first offset is 40, the next two are both 88 and the fourth is
// 120. A link's points thus end where the next link's begin.
void TNWBuild::BeginLinkShape(int32_t innerCount) {
  TImpl& s = *impl_;
  const int64_t k = currentLink_;
  if (k < 1 || k > objectCount_)
    throw ENWBuildError(err::General, "The source gave more objects in its second pass than in its first");
  if (net_.ExtendedDataCheck() > 0 && s.check.size() < static_cast<size_t>(innerCount) + 2)
    s.check.resize(static_cast<size_t>(innerCount) + 2 + 50);
  // The offsets are 32-bit byte positions: the file cannot pass 4 GiB.
  if (s.dataOffset + 16 * static_cast<int64_t>(innerCount) > 0xFFFFFFFFLL)
    throw ENWBuildError(err::General, "The link shapes need more than the 4 GB that coord3.bin can address");
  s.coord3Table[static_cast<size_t>(k) - 1] = static_cast<uint32_t>(s.dataOffset);
  s.dataOffset += 16 * static_cast<int64_t>(innerCount);
}

void TNWBuild::WriteShapePoint(const TFloatPoint& p, int32_t index) {
  TImpl& s = *impl_;
  if (net_.ExtendedDataCheck() > 0 && index >= 1 && static_cast<size_t>(index) <= s.check.size())
    s.check[static_cast<size_t>(index) - 1] = p;
  uint32_t w[4];
  std::memcpy(w, &p.x, 8);
  std::memcpy(w + 2, &p.y, 8);
  for (uint32_t v : w) s.pointWords.push_back(v);
  // Points go out in blocks of 65536 words, which is 16384 points, wherever the link boundaries
  // fall.
  if (s.pointWords.size() >= (size_t(1) << 16)) s.FlushPoints(s.coord3F);
}

void TNWBuild::AddSegmentToGrid(double x1, double y1, double x2, double y2) {
  TImpl& s = *impl_;
  const int32_t k = static_cast<int32_t>(currentLink_);
  const size_t ny = static_cast<size_t>(s.grid.ny);
  nf::AddSegmentToGrid(s.grid, x1, y1, x2, y2, [&](int32_t i, int32_t j) {
    auto& cell = s.cells[static_cast<size_t>(i) * ny + static_cast<size_t>(j)];
    // Links arrive in ascending order, so an earlier entry for this link can only be the last one.
    // A link with several segments in one cell is therefore listed there once.
    if (cell.empty() || cell.back() != k) cell.push_back(k);
  });
}

void TNWBuild::WriteLink() {
  TImpl& s = *impl_;
  // The link's number becomes text only for a line of the report or an error.
  if (ReportOpen()) {
    // Zero length and odd shapes are only reported; the link is written like the others. The shape
    // test is left out for zero length.
    if (link_.length == 0) {
      ReportLine("(4) Object " + std::to_string(currentLink_) + " has zero length");
    } else if (net_.ExtendedDataCheck() > 0) {
      const int32_t flags = CheckPolyline(s.check, link_.vertexCount - 1, net_.Coord(), net_.ExtendedDataCheck());
      const std::string k = std::to_string(currentLink_);
      if (flags & kPolylineLoop) ReportLine("(5) Object " + k + " is a loop link");
      if (flags & kPolylineDuplicates) ReportLine("(6) Object " + k + " has duplicate vertices (may mean self-intersecting)");
      if (flags & kPolylineSelfIntersecting) ReportLine("(7) Object " + k + " is self-intersecting");
      if (flags & kPolylineSharpTurn) ReportLine("(8) Object " + k + " has a very sharp turn");
    }
  }
  // Find needs the shifted ends that the first pass inserted. Node numbers start at 1, so 0 means
  // that no such point is known.
  const int32_t from = s.tree->Find(link_.from.x, link_.from.y);
  const int32_t to = s.tree->Find(link_.to.x, link_.to.y);
  if (from == 0 || to == 0)
    throw ENWBuildError(err::General, "Object " + std::to_string(currentLink_) +
                                          " has ends that the first pass did not see (the source changed)");
  s.linkW.Put(static_cast<uint32_t>(from));
  s.linkW.Put(static_cast<uint32_t>(to));
  s.ends.emplace_back(from, to);
  // The total adds up doubles; only the stored length is narrowed to a float, whose bits are coded
  // as one word.
  s.total += link_.length;
  const float length = static_cast<float>(link_.length);
  uint32_t bits;
  std::memcpy(&bits, &length, 4);
  s.distW.Put(bits);
  if (net_.Coord2()) {
    // Four doubles per link, written without a coder: 32 bytes, so link k starts at byte 32 * (k -
    // 1).
    const double v[4] = {link_.second.x, link_.second.y, link_.secondLast.x, link_.secondLast.y};
    if (!s.coord2F.Append(v, sizeof v)) WriteFailed(s.coord2F);
  }
}

// Writes a record of the same size as WriteLink does, because the records are found by link
// number. Node number 0 marks it as no link, and both ways of writing node.bin test for that
// before they place anything.
void TNWBuild::WriteSkippedLink() {
  TImpl& s = *impl_;
  s.linkW.Put(0);
  s.linkW.Put(0);
  s.ends.emplace_back(0, 0);
  s.distW.Put(0);  // the bits of 0.0
  if (net_.Coord2()) {
    const double v[4] = {0, 0, 0, 0};
    if (!s.coord2F.Append(v, sizeof v)) WriteFailed(s.coord2F);
  }
}

void TNWBuild::Pass2Skipped() {
  ++currentLink_;
  ReadObjectLines();
  WriteSkippedLink();
  BeginLinkShape(0);
}

void TNWBuild::Pass2Link(const double* xy, size_t n) {
  // The same tests as in Pass1Link, so an object left out there is left out here. Pass2Skipped
  // counts the object itself, hence the return before ++currentLink_.
  if (n < 2 || !Valid(xy, n)) {
    Pass2Skipped();
    return;
  }
  ++currentLink_;
  ReadObjectLines();
  link_.vertexCount = static_cast<int32_t>(std::min<size_t>(n, 2147483647));
  link_.length = 0;
  BeginLinkShape(static_cast<int32_t>(n - 2));
  // The first and last segments run to the shifted ends, in the length and in the grid; the
  // vertices between stay as the source gives them.
  link_.from = ShiftFromEnd({xy[0], xy[1]}, true);
  TFloatPoint prev = link_.from;
  for (size_t i = 1; i + 1 < n; ++i) {
    const TFloatPoint p{xy[2 * i], xy[2 * i + 1]};
    WriteShapePoint(p, static_cast<int32_t>(i + 1));
    link_.length += net_.AirDistKm(prev.x, prev.y, p.x, p.y);
    AddSegmentToGrid(prev.x, prev.y, p.x, p.y);
    prev = p;
  }
  link_.to = ShiftToEnd({xy[2 * n - 2], xy[2 * n - 1]}, true);
  link_.length += net_.AirDistKm(prev.x, prev.y, link_.to.x, link_.to.y);
  AddSegmentToGrid(prev.x, prev.y, link_.to.x, link_.to.y);
  // The neighbours of the two ends, for coord2.bin. With four vertices they are the second and the
  // third, with three both are the middle one, and with two each end is the other's neighbour.
  link_.second = n > 2 ? TFloatPoint{xy[2], xy[3]} : link_.to;
  link_.secondLast = n > 2 ? TFloatPoint{xy[2 * n - 4], xy[2 * n - 3]} : link_.from;
  WriteLink();
}

// ---------------------------------------------------------------- the build

int32_t TNWBuild::Run(bool nodeLayer) {
  if (net_.NWLoaded()) net_.NWunload();
  if (net_.EncryptionKey() < 0) return err::OutOfBounds;
  TImpl& s = *impl_;
  s.tree.reset();
  try {
    // This choice and the one in RunNormal follow the same setting. WriteCoordinatesReference
    // relies on that when it casts the index to the tree type.
    if (net_.ReferenceBuild())
      s.tree = std::make_unique<TTreeNodeIndex>(net_.EncryptionKey());
    else
      s.tree = std::make_unique<THashNodeIndex>();
  } catch (...) {
    return err::OutOfMemory;
  }
  net_.SetLastNodeIndexBytes(0);
  // Cleared so that ReportLine keeps the first error line of this build. A failure that left no
  // text gets the general message for its code below.
  net_.SetLastError("");
  const int32_t r = locate3D_ ? RunLocate3D() : RunNormal(nodeLayer);
  if (r != 0 && net_.LastError().empty()) net_.SetLastError(net_.Directory() + ": " + TQXnetBase::ErrorMsg(r));
  return r;
}

namespace {

// Writes a point layer of the network into a folder of its own; the caller moves its files.
std::string WriteNodeLayer(TQXnetBuilder& net, const std::string& name, const TGISSymbol& symbol,
                           const std::function<void(TGISWrite&)>& points) {
  static std::atomic<uint64_t> counter{0};
  std::string folder;
  // create_directory gives false for a name that exists, and the next counter value is then tried,
  // up to 100 times. The atomic counter keeps the names of parallel builds in this process apart.
  for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
    const std::string f =
        net.Directory() + "~layer" + std::to_string(platform::TemporaryOwner()) + "_" + std::to_string(counter.fetch_add(1));
    std::error_code ec;
    if (std::filesystem::create_directory(PathOf(f), ec)) folder = f;
  }
  if (folder.empty()) throw ENWBuildError(err::FileError, "Cannot create a folder in " + net.Directory());
  try {
    TGISFormat format = net.GISFormat();
    // A feature array or no format is no file: the layer is written as MIF/MID.
    if (format == gf_Array || format == gf_None) format = gf_MIF;
    std::unique_ptr<TGISWrite> w = CreateGISWrite(format);
    w->CompactMIF = net.CompactMIF();
    w->BaseFileName = folder + platform::PathDelimiter() + name;
    w->CoordSys = net.GetCoordsys();
    w->EPSGCode = net.Epsg();
    w->Symbol = symbol;
    w->Open(1, gisshape::Point);
    w->AddField("Result", gisfield::Decimal, 11, 3);
    points(*w);
    w->Close();
  } catch (...) {
    // The caller has not received the folder's name yet, so nobody else could remove it after a
    // throw.
    std::error_code ec;
    std::filesystem::remove_all(PathOf(folder), ec);
    throw;
  }
  return folder;
}

// The layer's files as moves of the publish record (names relative to the network folder).
void LayerMoves(const std::string& folder, const std::string& directory, publish::TRecord& record) {
  // Needs a folder directly below the directory, whose name ends with its separator. If
  // "~layer7_0" remains, a file x in it becomes the move from ~layer7_0/x to x.
  const std::string sub = folder.substr(directory.size());
  for (const auto& entry : std::filesystem::directory_iterator(PathOf(folder))) {
    const std::string name = Utf8(entry.path().filename());
    record.moves.emplace_back(sub + "/" + name, name);
  }
}

}  // namespace

// The build is a list of steps over the state in TImpl. Each step runs only while nothing has
// failed, and its failures are caught and reported by Stage. The reference algorithms differ from
// the default ones in three steps only (coordinates, the nodes of the spatial index, node.bin);
// they are chosen once, here, so that neither path is threaded through the other.
int32_t TNWBuild::RunNormal(bool nodeLayer) {
  const TNWPath path = net_.ReferenceBuild()
                           ? TNWPath{&TNWBuild::WriteCoordinatesReference, &TNWBuild::AddNodesToCellsReference,
                                     &TNWBuild::WriteNodesReference}
                           : TNWPath{&TNWBuild::WriteCoordinates, &TNWBuild::AddNodesToCells, &TNWBuild::WriteNodes};
  const TNWProgressPlan& plan = source_.Plan();
  // The report is opened first so that a failure in preparing the folder can already be written to
  // it.
  WriteReportHeader();
  PrepareFolder();
  lastProgress_ = -1;
  Milestone(0);
  OpenZLevels();
  FirstPass();
  if (!Failed()) {
    Stage([&] { (this->*path.coordinates)(); });
    Milestone(plan.P3);
  }
  Milestone(plan.P4);
  if (!Failed() && nodeLayer) Stage([&] { WriteNodeLayerFiles(); });
  Milestone(plan.P5);
  if (!Failed()) Stage([&] { SecondPass(); });
  if (!Failed()) Stage([&] { WriteSpatialIndex(path.cellNodes); });
  // The nodes are numbered and placed: the node index is no longer needed.
  TImpl& s = *impl_;
  // The size is read before the index is freed. The node step below works from s.counts and the
  // links' node numbers, so it can use the memory that the index held.
  if (s.tree) net_.SetLastNodeIndexBytes(s.tree->MemoryBytes());
  s.tree.reset();
  if (!Failed()) Stage([&] { (this->*path.nodes)(); });
  if (!Failed()) Publish();
  WriteReportFooter();
  return result_;
}

void TNWBuild::WriteReportHeader() {
  // A report that cannot be created is simply not written.
  if (!impl_->report.Create(net_.Directory() + nf::kReportFile)) return;
  ReportLine("*********************************************");
  ReportLine("");
  ReportLine("Report for creation of network with QX Net 2.44d");
  ReportLine("Library version: QX Corvane - Loomer 3");
  ReportLine("Internal version date: 12-AUG-2015");
  ReportLine("");
  ReportLine("Start: " + NowText());
  ReportLine("");
  ReportLine("*********************************************");
  ReportLine("");
  std::string unit;
  UnitLongName(net_.Coord(), unit);
  ReportLine("Coordinate unit: " + unit);
  ReportLine("");
}

void TNWBuild::OpenZLevels() {
  TImpl& s = *impl_;
  if (!net_.ZLevelFile().empty()) {
    s.zPath = net_.Directory() + net_.ZLevelFile();
    // A z-level file that is missing or cannot be opened is no failure: the build goes on without
    // shifts.
    if (platform::FileExists(s.zPath)) {
      try {
        s.zFile = std::make_unique<TStringsFileStream>(s.zPath);
        // The shift is 1e-6 degrees, or 0.1 divided by 1000 times the unit factor, so a factor of
        // 1 gives 0.0001 units. It must stay the same for both passes, or the shifted ends would
        // not be found again.
        s.displacement = net_.Coord() == LatLong ? 1e-6 : 0.1 / (static_cast<double>(net_.UnitFactor()) * 1000.0);
        ReportLine("Using Z-level modification:");
        ReportLine(ExpandFileName(s.zPath));
      } catch (...) {
        s.zFile.reset();
        s.displacement = 0;
      }
    } else {
      ReportLine("File for Z-level modification not found:");
      ReportLine(ExpandFileName(s.zPath));
    }
  } else {
    ReportLine("No Z-level modification");
  }
  ReportLine("");
  ReportLine("Input files:");
}

// Pass 1 puts the link ends into the node index, which then numbers the nodes by valency.
void TNWBuild::FirstPass() {
  TImpl& s = *impl_;
  const TNWProgressPlan& plan = source_.Plan();
  if (!Failed()) Stage([&] { source_.ReadEnds(*this); });
  // This also keeps zero out of the divisions by the number of links in SecondPass.
  if (!Failed() && objectCount_ == 0) Fail(kNoObjects);
  Milestone(plan.P1);
  if (!Failed()) {
    // Numbering waits until all ends are in, since one more end can raise a node's valency and so
    // move it to another class.
    const int32_t r = s.tree->Number();
    if (r < 0) Fail(r);
    s.numbered = r == 0;
    // A copy, because the index is freed before the node file is written.
    if (s.numbered) s.counts = s.tree->Counts();
    // Objects that are all skipped make a network without a node, which nothing can load.
    if (s.numbered && s.counts.NodeCount() == 0) {
      ReportLine("Error: No object of the source is a link");
      Fail(kNoObjects);
    }
  }
  Milestone(plan.P2);
}

// coord.bin in node order, one keystream.
void TNWBuild::WriteCoordinates() {
  TImpl& s = *impl_;
  const int32_t key = net_.EncryptionKey();
  if (!s.coordF.Create(net_.Directory() + nf::kCoordFile)) WriteFailed(s.coordF);
  s.coordCoder = T32EnCoder(key);
  TWordWriter w;
  w.Start(&s.coordF, key != 0 ? &s.coordCoder : nullptr);
  // Node n lands at byte 16 * (n - 1), x before y. AddNodesToCellsReference reads the file back by
  // that rule.
  s.tree->ForEachNode([&](double x, double y) {
    w.PutDouble(x);
    w.PutDouble(y);
  });
  w.Flush();
}

// The tree walks itself once per valency class and codes with its own keystream.
void TNWBuild::WriteCoordinatesReference() {
  TImpl& s = *impl_;
  if (!s.coordF.Create(net_.Directory() + nf::kCoordFile)) WriteFailed(s.coordF);
  s.coordCoder = T32EnCoder(net_.EncryptionKey());
  // The cast holds only for a reference build, where Run made a TTreeNodeIndex.
  auto& tree = static_cast<TTreeNodeIndex&>(*s.tree).Tree();
  for (int32_t i = tree.MaxValency(); i >= 1; --i)
    tree.WriteCoords(
        [&](const void* data, size_t bytes) {
          if (!s.coordF.Append(data, bytes)) WriteFailed(s.coordF);
        },
        i);
}

void TNWBuild::WriteNodeLayerFiles() {
  TImpl& s = *impl_;
  s.layerFolder = WriteNodeLayer(net_, "node", TGISSymbol{34, 0, 5}, [&](TGISWrite& w) {
    s.tree->ForEachNode([&](double x, double y) { w.WritePoint("0", x, y); });
  });
}

// Pass 2 writes link.bin, dist.bin, coord2.bin and coord3.bin and gathers the links of the
// spatial index's cells; then the summary of the report.
void TNWBuild::SecondPass() {
  TImpl& s = *impl_;
  const std::string dir = net_.Directory();
  const int32_t key = net_.EncryptionKey();
  const int64_t L = objectCount_;
  if (L > 2147483646) throw ENWBuildError(err::General, "The source holds more objects than a network can");
  if (!s.linkF.Create(dir + nf::kLinkFile)) WriteFailed(s.linkF);
  if (!s.distF.Create(dir + nf::kDistFile)) WriteFailed(s.distF);
  if (net_.Coord2() && !s.coord2F.Create(dir + nf::kCoord2File)) WriteFailed(s.coord2F);
  if (!s.coord3F.Create(dir + nf::kCoord3File)) WriteFailed(s.coord3F);
  s.linkCoder = T32EnCoder(key);
  s.distCoder = T32EnCoder(key);
  s.linkW.Start(&s.linkF, key != 0 ? &s.linkCoder : nullptr);
  s.distW.Start(&s.distF, key != 0 ? &s.distCoder : nullptr);
  s.coord3Table.assign(static_cast<size_t>(L), 0);
  // The offset table takes the first 4 * L bytes of coord3.bin but is complete only after the last
  // link. Its space is left open: points start at byte 4 * L, which is word L for the keystream,
  // and the table is written into the gap at the end of the pass.
  s.dataOffset = 4 * L;
  s.pointPosition = L;
  if (!s.coord3F.SetAppendPosition(4 * L)) WriteFailed(s.coord3F);
  const auto grid = nf::SizeSpatialIndex(s.minX, s.minY, s.maxX, s.maxY, L, net_.SpatialIndexLinksPerCell());
  if (!grid)
    throw ENWBuildError(err::General, "The links span no area: the spatial index needs an extent in both x and y");
  s.grid = *grid;
  // A box far longer than wide (by a factor of millions, which no road network is) makes the
  // sizing rule give columns by the million while the rows stay at their minimum of 2: then
  // the columns are cut back to the cell count the rule aims at (the readers take the grid's
  // shape from the file).
  const int64_t target = std::max<int64_t>(L / std::max(net_.SpatialIndexLinksPerCell(), 1), 4);
  // With 100000 links at 10 per cell the target is 10000 cells and the limit 161024. A grid of 2
  // rows beyond that limit gets 5000 columns, again 10000 cells, and the column width is worked
  // out anew to span the same box.
  if (s.grid.cells > 16 * target + 1024) {
    s.grid.nx = static_cast<int32_t>(std::max<int64_t>(2, target / s.grid.ny));
    s.grid.cells = static_cast<int64_t>(s.grid.nx) * s.grid.ny;
    s.grid.w = (s.grid.maxX - s.grid.minX) / s.grid.nx;
  }
  s.cells.assign(static_cast<size_t>(s.grid.cells), {});
  s.ends.reserve(static_cast<size_t>(L));
  // The first pass has moved on through the z-level file; opening it anew starts the second pass
  // at its first line.
  if (s.zFile) s.zFile = std::make_unique<TStringsFileStream>(s.zPath);
  if (net_.ExtendedDataCheck() > 0) s.check.assign(100, TFloatPoint{});
  s.total = 0;
  s.positionCoder = std::make_unique<T32EnCoderArray>(key);
  s.pass2Ran = true;
  source_.WriteLinks(*this);
  // A source that ends early would leave link.bin shorter than L records and the rest of the
  // offset table at 0. One that gives too many objects is stopped in BeginLinkShape.
  if (!Failed() && currentLink_ != L)
    throw ENWBuildError(err::General, "The source gave fewer objects in its second pass than in its first");
  s.progressBase = lastProgress_;
  if (Failed()) return;

  const int32_t V = s.counts.V;
  ReportLine("+++ Error-report +++");
  ReportLine("");
  ReportLine("Maximum valency: " + std::to_string(V));
  ReportLine(Explanation(V));
  ReportLine("");
  ReportLine("Total length of streets: " + Num(s.total) + " km");
  ReportLine("");
  ReportLine("Average per link: " + Num(s.total / static_cast<double>(L)) + " km");
  // The 18 blanks are the width of the label above, which lines up the two figures.
  ReportLine(std::string(18, ' ') + Num(s.total / static_cast<double>(L) * 1000) + " meter");
  ReportLine("");

  s.zFile.reset();
  s.linkW.Flush();
  s.distW.Flush();
  s.FlushPoints(s.coord3F);
  // The table takes keystream positions 0 to L - 1, just before those of the points, as if the
  // file had been coded from front to back.
  s.positionCoder->CodeBlock(s.coord3Table.data(), s.coord3Table.size(), 0);
  if (!s.coord3F.WriteAt(0, s.coord3Table.data(), 4 * s.coord3Table.size())) WriteFailed(s.coord3F);
  BigVector<uint32_t>().swap(s.coord3Table);
  s.check = TFloatPointArray();
}

// The nodes follow the links in the cells of their coordinates, as number L + X.
void TNWBuild::AddNodeToCell(int64_t X, double x, double y) {
  // With 100 links node 3 is entered as 103, so a number up to L is a link and a higher one a
  // node. A node is a point and goes into one cell only.
  TImpl& s = *impl_;
  const int32_t i = nf::GridIndex(x, s.grid.minX, s.grid.w, s.grid.nx);
  const int32_t j = nf::GridIndex(y, s.grid.minY, s.grid.h, s.grid.ny);
  s.cells[static_cast<size_t>(i) * static_cast<size_t>(s.grid.ny) + static_cast<size_t>(j)].push_back(
      static_cast<int32_t>(objectCount_ + X));
}

void TNWBuild::AddNodesToCells() {
  int64_t X = 0;
  impl_->tree->ForEachNode([&](double x, double y) { AddNodeToCell(++X, x, y); });
}

// The nodes' coordinates read back from coord.bin.
void TNWBuild::AddNodesToCellsReference() {
  TImpl& s = *impl_;
  const int64_t N = s.counts.NodeCount();
  // One decoder serves all blocks: the keystream runs on from one block of 4096 nodes to the next,
  // and x must be decoded before y, as they were written.
  T32EnCoder decoder(net_.EncryptionKey());
  std::vector<double> buf;
  for (int64_t first = 0; first < N; first += 4096) {
    const int64_t n = std::min<int64_t>(4096, N - first);
    buf.resize(static_cast<size_t>(2 * n));
    if (!s.coordF.ReadAt(16 * first, buf.data(), static_cast<size_t>(16 * n)))
      throw EStreamError("Cannot read coord.bin back: " + s.coordF.Error());
    for (int64_t i = 0; i < n; ++i) {
      const double x = decoder.DecodeDouble(buf[static_cast<size_t>(2 * i)]);
      const double y = decoder.DecodeDouble(buf[static_cast<size_t>(2 * i + 1)]);
      AddNodeToCell(first + i + 1, x, y);
    }
  }
}

void TNWBuild::WriteSpatialIndex(void (TNWBuild::*cellNodes)()) {
  TImpl& s = *impl_;
  const TNWProgressPlan& plan = source_.Plan();
  const int64_t L = objectCount_;
  // Must come before the nodes are added, since AddNodeToCell narrows L + X to 32 bits.
  if (L + s.counts.NodeCount() > 2147483647)
    throw ENWBuildError(err::General, "Too many links and nodes for the spatial index");
  (this->*cellNodes)();
  const size_t ny = static_cast<size_t>(s.grid.ny);
  if (!s.spatialF.Create(net_.Directory() + nf::kSpatialIndexFile)) WriteFailed(s.spatialF);
  const double head[6] = {s.grid.minX, s.grid.minY, s.grid.maxX, s.grid.maxY, s.grid.w, s.grid.h};
  const int32_t shape[2] = {s.grid.nx, s.grid.ny};
  if (!s.spatialF.Append(head, sizeof head) || !s.spatialF.Append(shape, sizeof shape)) WriteFailed(s.spatialF);
  {
    // The running totals tell where each cell's list ends: cells with 2, 0 and 3 entries give 2, 2
    // and 5. The total of the cell before is where a list begins.
    std::vector<int32_t> totals;
    totals.reserve(static_cast<size_t>(s.grid.cells));
    int64_t total = 0;
    for (const auto& c : s.cells) {
      total += static_cast<int64_t>(c.size());
      if (total > 2147483647) throw ENWBuildError(err::General, "Too many entries for the spatial index");
      totals.push_back(static_cast<int32_t>(total));
    }
    if (!s.spatialF.Append(totals.data(), 4 * totals.size())) WriteFailed(s.spatialF);
  }
  for (int32_t i = 0; i < s.grid.nx; ++i) {
    for (size_t j = 0; j < ny; ++j) {
      // The lists go out in the same order as the totals, or the totals would point into the wrong
      // lists. Each cell's memory is given up as soon as it is written.
      auto& c = s.cells[static_cast<size_t>(i) * ny + j];
      if (!c.empty() && !s.spatialF.Append(c.data(), 4 * c.size())) WriteFailed(s.spatialF);
      std::vector<int32_t>().swap(c);
    }
    ReportProgress(s.progressBase + RoundDiv(static_cast<double>(i + 1) * plan.SpatialSpan, s.grid.nx));
    // A write error throws, so this test is for a cancel that came from the progress callback.
    if (Failed()) return;
  }
  s.progressBase += plan.SpatialSpan;
  std::vector<std::vector<int32_t>>().swap(s.cells);
  if (!s.spatialF.Close()) WriteFailed(s.spatialF);
}

void TNWBuild::NodeProgress(int64_t J) {
  // Spreads the rest of the scale over the links: with base 900 and 200 links, link 100 gives 950
  // and the last link 1000.
  const int32_t base = impl_->progressBase;
  ReportProgress(base + RoundDiv(static_cast<double>(J) * (1000 - base), static_cast<double>(objectCount_)));
}

void TNWBuild::WriteNodeHeader() {
  TImpl& s = *impl_;
  if (!s.nodeF.Create(net_.Directory() + nf::kNodeFile)) WriteFailed(s.nodeF);
  const int32_t version = nf::kVersionCode;
  const std::string field = nf::CoordsysField(net_.GetCoordsys());
  if (!s.nodeF.Append(&version, 4) || !s.nodeF.AppendText(field)) WriteFailed(s.nodeF);
}

// node.bin: the slots filled in memory in ascending link order, which is the order of the file.
void TNWBuild::WriteNodes() {
  TImpl& s = *impl_;
  const nf::ValencyCounts& c = s.counts;
  const int32_t V = c.V;
  const int64_t N = c.NodeCount(), S = c.SlotCount(), L = objectCount_;
  const int32_t key = net_.EncryptionKey();
  WriteNodeHeader();
  // cursor[X] is the next free slot of node X; place 0 is unused. The nodes of class k have the
  // numbers counts[k + 1] + 1 to counts[k] and take k slots each: two nodes of valency 3 and one
  // of 2 start at 0, 3 and 6, and the first node of valency 1 at 8.
  BigVector<uint32_t> cursor(static_cast<size_t>(N) + 1);
  int64_t next = 0;
  for (int32_t k = V; k >= 1; --k)
    for (int64_t X = c.counts[static_cast<size_t>(k) + 1] + 1; X <= c.counts[static_cast<size_t>(k)]; ++X) {
      cursor[static_cast<size_t>(X)] = static_cast<uint32_t>(next);
      next += k;
    }
  BigVector<int32_t> slots(static_cast<size_t>(S));
  for (int64_t J = 1; J <= L; ++J) {
    const auto [F, T] = s.ends[static_cast<size_t>(J) - 1];
    // A loop link goes into two slots of the same node, as it was counted twice in the first pass.
    // Skipped objects have 0 and take no slot.
    if (F != 0) {
      slots[cursor[static_cast<size_t>(F)]++] = static_cast<int32_t>(J);
      slots[cursor[static_cast<size_t>(T)]++] = static_cast<int32_t>(J);
    }
    NodeProgress(J);
    if (Failed()) return;
  }
  // Given up before the output starts, since the slots now hold what the file needs of the ends.
  BigVector<std::pair<int32_t, int32_t>>().swap(s.ends);
  T32EnCoder coder(key);
  TWordWriter w;
  w.Start(&s.nodeF, key != 0 ? &coder : nullptr);
  w.Put(static_cast<uint32_t>(V));
  // The counts go from the highest class down, each including the classes above it, so the last
  // one is the number of nodes.
  for (int32_t k = V; k >= 1; --k) w.Put(static_cast<uint32_t>(c.counts[static_cast<size_t>(k)]));
  for (int32_t v : slots) w.Put(static_cast<uint32_t>(v));
  w.Flush();
  ReportProgress(0);
}

// node.bin through the file: V, counts and empty slots plain; every link placed at the first free
// slot of its ends by reading link.bin back; then the coded part coded in place.
void TNWBuild::WriteNodesReference() {
  TImpl& s = *impl_;
  const nf::ValencyCounts& c = s.counts;
  const int32_t V = c.V;
  const int64_t S = c.SlotCount(), L = objectCount_;
  const int32_t key = net_.EncryptionKey();
  WriteNodeHeader();
  if (!s.nodeF.Append(&V, 4)) WriteFailed(s.nodeF);
  for (int32_t k = V; k >= 1; --k) {
    const int32_t v = static_cast<int32_t>(c.counts[static_cast<size_t>(k)]);
    if (!s.nodeF.Append(&v, 4)) WriteFailed(s.nodeF);
  }
  // The slots are filled with zeros first because place looks for the first 0 among a node's
  // slots. Link numbers start at 1, so 0 can stand for a free slot.
  const std::vector<int32_t> zeros(4096, 0);
  for (int64_t left = S; left > 0;) {
    const int64_t n = std::min<int64_t>(left, 4096);
    if (!s.nodeF.Append(zeros.data(), static_cast<size_t>(4 * n))) WriteFailed(s.nodeF);
    left -= n;
  }
  T32EnCoder decoder(key);
  std::vector<int32_t> nodeSlots;
  auto place = [&](int32_t node, int32_t link) {
    const int32_t cls = c.ValencyOf(node);
    // first counts 4-byte words from the start of the file, so 4 * first is the byte offset of the
    // node's slots.
    const int64_t first = c.SlotBase(node, cls);
    // The node's slots as they stand in the file; the link goes to the first free one.
    nodeSlots.resize(static_cast<size_t>(cls));
    if (!s.nodeF.ReadAt(4 * first, nodeSlots.data(), 4 * nodeSlots.size()))
      throw EStreamError("Cannot read node.bin back");
    const auto free = std::find(nodeSlots.begin(), nodeSlots.end(), 0);
    if (free == nodeSlots.end()) throw ENWBuildError(err::Internal, "A node has more links than its valency");
    if (!s.nodeF.WriteAt(4 * (first + (free - nodeSlots.begin())), &link, 4)) WriteFailed(s.nodeF);
  };
  std::vector<int32_t> records;
  for (int64_t J = 1; J <= L; ++J) {
    const size_t at = static_cast<size_t>((J - 1) % 8192);
    // Records are read in blocks of 8192: link 8193 gives at = 0 and loads the second block from
    // byte 65536.
    if (at == 0) {
      records.resize(static_cast<size_t>(2 * std::min<int64_t>(8192, L - J + 1)));
      if (!s.linkF.ReadAt(8 * (J - 1), records.data(), 4 * records.size()))
        throw EStreamError("Cannot read link.bin back");
    }
    // F is decoded before T, and skipped links are decoded too: the words must pass through the
    // decoder in the order in which they were coded, or the later ones would come out wrong.
    const int32_t F = decoder.Code32(records[2 * at]), T = decoder.Code32(records[2 * at + 1]);
    if (F != 0) {
      place(F, static_cast<int32_t>(J));
      place(T, static_cast<int32_t>(J));
    }
    NodeProgress(J);
    if (Failed()) return;
  }
  // Coding waits until the last link is placed, because the search for a free slot needs plain
  // zeros. One coder runs over V, the counts and the slots, 1 + V + S words, and carries its state
  // from block to block.
  if (key != 0) {
    T32EnCoder coder(key);
    const int64_t words = 1 + V + S;
    std::vector<uint32_t> buf;
    for (int64_t first = 0; first < words; first += 65536) {
      const int64_t n = std::min<int64_t>(65536, words - first);
      buf.resize(static_cast<size_t>(n));
      const int64_t at = nf::kNodeHeaderSize + 4 * first;
      if (!s.nodeF.ReadAt(at, buf.data(), 4 * buf.size())) throw EStreamError("Cannot read node.bin back");
      coder.CodeBlock32(buf.data(), buf.size());
      if (!s.nodeF.WriteAt(at, buf.data(), 4 * buf.size())) WriteFailed(s.nodeF);
    }
  }
  ReportProgress(0);
}

// Moves the whole set into place, or nothing: the new files are made durable under their
// temporary names, then one record of the moves is committed (see qxpublish.h).
void TNWBuild::Publish() {
  TImpl& s = *impl_;
  const std::string dir = net_.Directory();
  publish::TRecord record;
  std::vector<std::string> temps;
  bool ok = true;
  for (platform::AtomicFile* f : {&s.spatialF, &s.coordF, &s.coord3F, &s.linkF, &s.nodeF, &s.distF, &s.coord2F}) {
    // A file that was not created has no temporary, such as coord2.bin when the network is built
    // without it.
    if (f->TempPath().empty()) continue;
    const std::string final = f->FinalPath();
    std::string temp;
    publish::BeforeOperation("sync " + final.substr(dir.size()));
    if (!f->Detach(temp)) {
      // One failure does not end the loop: the remaining files are still detached and noted in
      // temps, so that they can be removed below.
      ok = false;
      ReportLine("Error: Cannot write " + final + ": " + f->Error());
      f->Discard();
      continue;
    }
    temps.push_back(temp);
    record.moves.emplace_back(temp.substr(dir.size()), final.substr(dir.size()));
  }
  if (ok && !s.layerFolder.empty()) Stage([&] { LayerMoves(s.layerFolder, dir, record); });
  // The removals share one record with the moves, so after a finished commit no old attribute file
  // stays beside the new core.
  record.removals = StaleFiles(dir, !s.coord2F.FinalPath().empty());
  std::string error;
  const TPublished r = ok && !Failed() ? CommitPublish(dir, record, error) : TPublished::Kept;
  if (r == TPublished::Done) return;
  // With Pending the record in the folder already names these files as sources of its moves, so
  // they are removed only for Kept.
  if (r == TPublished::Kept)
    for (const std::string& t : temps) platform::RemoveFile(t);
  Fail(err::FileError);
  if (!error.empty()) ReportLine("Error: " + error);
}

// An earlier build that was stopped while it published is finished first (its record says what
// is left to do); then what stopped builds left behind is removed.
void TNWBuild::PrepareFolder() {
  const std::string dir = net_.Directory();
  std::string why;
  if (!publish::Finish(dir, why)) {
    ReportLine("Error: " + publish::InterruptedText(dir, why));
    Fail(err::FileError);
    return;
  }
  // Comes last, and not at all after a failed Finish, because the temporaries may be files that
  // the record has still to move.
  platform::RemoveStaleTemporaries(dir);
}

// Runs after a failure as well and then shows its code. The report is published on its own,
// outside the record, so it can appear even when the network files stay as they were.
void TNWBuild::WriteReportFooter() {
  TImpl& s = *impl_;
  ReportLine("Links in database: " + std::to_string(objectCount_));
  ReportLine("Nodes created: " + std::to_string(s.numbered ? s.counts.NodeCount() : 0));
  ReportLine("");
  ReportLine("Return code: " + std::to_string(result_));
  ReportLine("");
  ReportLine("End:   " + NowText());
  if (s.report.IsOpen()) s.report.Publish();
}
// Finds points at which links name different nodes. One pass is enough and no node numbers are
// needed: the index holds identifiers as values, so Number is not called, and the points left at 0
// form the layer Node_3D. No report is opened, so of its lines only the first error text is kept,
// as the last error.
int32_t TNWBuild::RunLocate3D() {
  TImpl& s = *impl_;
  const std::string dir = net_.Directory();
  lastProgress_ = -1;
  const std::string idPath = dir + net_.NodeIDFile();
  PrepareFolder();
  if (Failed()) {
  } else if (net_.NodeIDFile().empty() || !platform::FileExists(idPath)) {
    Fail(err::FileError);
  } else {
    Stage([&] { s.idFile = std::make_unique<TStringsFileStream>(idPath); });
  }
  if (!Failed()) Stage([&] { source_.ReadEnds(*this); });
  if (!Failed() && objectCount_ == 0) Fail(kNoObjects);
  s.idFile.reset();
  net_.SetLastNodeIndexBytes(s.tree->MemoryBytes());
  if (!Failed())
    Stage([&] {
      s.layerFolder = WriteNodeLayer(net_, "Node_3D", TGISSymbol{33, 0xFFFF00, 12}, [&](TGISWrite& w) {
        // The value 0 comes only from a conflict, because InsertLinkEnds leaves out the identifier
        // 0.
        s.tree->ForEachWithValue(0, [&](double x, double y) { w.WritePoint("0", x, y); });
      });
      publish::TRecord record;
      LayerMoves(s.layerFolder, dir, record);
      std::string error;
      if (CommitPublish(dir, record, error) != TPublished::Done) throw ENWBuildError(err::FileError, error);
    });
  s.tree.reset();
  return result_;
}

// ---------------------------------------------------------------- network operations

namespace {
// Stands in for a format without a reader in this build.
class TMissingSource : public TNWSource {
 public:
  explicit TMissingSource(uint8_t format) : format_(format) {}
  const TNWProgressPlan& Plan() const override { return kSHPProgressPlan; }
  void ReadEnds(TNWBuild&) override {
    // Thrown inside Stage, so the text reaches the last error, and the report if one is open, like
    // the errors of a real source.
    throw ENWBuildError(err::FileError, "No reader for source format " + std::to_string(format_));
  }
  void WriteLinks(TNWBuild&) override {}

 private:
  uint8_t format_;
};
}  // namespace

std::unique_ptr<TNWSource> TQXnetBuilder::CreateSource(uint8_t format, const std::string& baseName) {
  const std::string stem = Directory() + baseName;
  switch (format) {
    case nwformat::MIF:
      return CreateMIFSource(stem);
    case nwformat::SHP:
      return CreateSHPSource(stem);
    case nwformat::TAB:
      return CreateTABSource(stem);
    case nwformat::CGF:
      return CreateCGFSource(stem);
    default:
      return nullptr;
  }
}

int32_t TQXnetBuilder::NWcreate(uint8_t format, const std::string& baseName, bool nodeLayer,
                                const std::string& coordSysText, bool locate3D) {
  std::unique_ptr<TNWSource> source;
  try {
    source = CreateSource(format, baseName);
  } catch (...) {
    // A source that throws while it is created is replaced like one for an unknown format, so the
    // failure takes the usual way through the build.
    source.reset();
  }
  if (!source) source = std::make_unique<TMissingSource>(format);
  return NWcreate(*source, nodeLayer, coordSysText, locate3D, baseName);
}

int32_t TQXnetBuilder::NWcreate(TNWSource& source, bool nodeLayer, const std::string& coordSysText, bool locate3D,
                                const std::string& baseName) {
  // Stage covers the main steps of the build; what is thrown outside it, for example while the
  // state is set up, becomes a code here.
  try {
    TNWBuild build(*this, source, baseName, coordSysText, locate3D);
    return build.Run(nodeLayer);
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (...) {
    return err::General;
  }
}

// ---------------------------------------------------------------- sources made by functions

void TNWCallbackSource::ReadEnds(TNWBuild& b) {
  b.ReportLine(Name);
  b.SetCoordsys(Coordsys.empty() ? b.DefaultCoordSys(Bounds[0], Bounds[1], Bounds[2], Bounds[3]) : Coordsys);
  b.ReportCoordSysBlock();
  // The function numbers objects from 1 and is called for each of them again by WriteLinks, so it
  // must give the same points both times. With no objects the loop does not run, and FirstPass
  // then fails with kNoObjects.
  for (int64_t k = 1; k <= count_ && !b.Failed(); ++k) {
    xy_.clear();
    int32_t parts = 1;
    const int32_t code = object_(k, xy_, parts);
    // The count means parts for kParts and vertices otherwise, to suit the texts of Pass1Report.
    if (code != 0)
      b.Pass1Skipped(code, code == TNWBuild::kParts ? parts : static_cast<int64_t>(xy_.size() / 2));
    else
      b.Pass1Link(xy_.data(), xy_.size() / 2);
    b.ReportProgress(RoundDiv(static_cast<double>(Plan().Pass1End) * static_cast<double>(k), static_cast<double>(count_)));
  }
}

void TNWCallbackSource::WriteLinks(TNWBuild& b) {
  const TNWProgressPlan& plan = Plan();
  for (int64_t k = 1; k <= count_ && !b.Failed(); ++k) {
    xy_.clear();
    int32_t parts = 1;
    const int32_t code = object_(k, xy_, parts);
    // The reason was reported in the first pass; here the object only needs its empty record.
    if (code != 0)
      b.Pass2Skipped();
    else
      b.Pass2Link(xy_.data(), xy_.size() / 2);
    b.ReportProgress(plan.Pass2Base +
                     RoundDiv(static_cast<double>(plan.Pass2Span) * static_cast<double>(k), static_cast<double>(count_)));
  }
}

namespace {
std::vector<double> BoxOf(const std::vector<std::vector<double>>& lines) {
  double b[4] = {0, 0, 0, 0};
  bool any = false;
  for (const auto& l : lines)
    for (size_t i = 0; i + 1 < l.size(); i += 2) {
      if (!std::isfinite(l[i]) || !std::isfinite(l[i + 1])) continue;
      // The first finite pair sets both corners. Growing from the zeros would take the origin into
      // the box; this way (5, 5) and (7, 9) give 5, 5, 7, 9. Without a finite pair the box stays
      // all zeros.
      if (!any) {
        b[0] = b[2] = l[i];
        b[1] = b[3] = l[i + 1];
        any = true;
      }
      b[0] = std::min(b[0], l[i]);
      b[1] = std::min(b[1], l[i + 1]);
      b[2] = std::max(b[2], l[i]);
      b[3] = std::max(b[3], l[i + 1]);
    }
  return {b[0], b[1], b[2], b[3]};
}
}  // namespace

// The number of lines is read before the vector is moved, since the base class is initialised
// first. The function keeps this and reads lines_ only when a build calls it, after the
// constructor has finished; the object must stay at its address until then.
TNWMemorySource::TNWMemorySource(std::vector<std::vector<double>> polylines, std::string coordsys)
    : TNWCallbackSource(static_cast<int64_t>(polylines.size()),
                        [this](int64_t k, std::vector<double>& xy, int32_t&) {
                          const auto& l = lines_[static_cast<size_t>(k) - 1];
                          // An odd last value is dropped: a line of five values gives 5 & ~1 = 4,
                          // which is two points.
                          xy.assign(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() & ~size_t(1)));
                          return 0;
                        }),
      lines_(std::move(polylines)) {
  Coordsys = std::move(coordsys);
  // The box serves the default coordinate system, which ReadEnds asks for when Coordsys is empty.
  const std::vector<double> b = BoxOf(lines_);
  std::copy(b.begin(), b.end(), Bounds);
}

}  // namespace qx::builder
