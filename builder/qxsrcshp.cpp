// ESRI shapefile: the records named by the .shx index, in index order. Integers of the file and
// record headers are big-endian, everything else little-endian.
#include <cstring>
#include <vector>

#include "builder/qxbuildfile.h"
#include "builder/qxsourcefile.h"
#include "builder/qxsources.h"

namespace qx::builder {

namespace {

// The plain, Z and M polyline types share one layout up to the end of the x, y pairs; Z and M
// values come after them and are not read.
bool PolylineType(int32_t t) { return t == 3 || t == 13 || t == 23; }

// ReadEnds must run before WriteLinks: it opens both files and sets count_, which the second pass
// reuses. Both passes read one object at a time into rec_, and the next Record call overwrites it.
class TSHPSource : public TNWSource {
 public:
  explicit TSHPSource(const std::string& stem) : shpPath_(SourcePath(stem, ".shp")), shxPath_(SourcePath(stem, ".shx")) {}
  const TNWProgressPlan& Plan() const override { return kSHPProgressPlan; }

  void ReadEnds(TNWBuild& b) override {
    b.ReportLine(ExpandFileName(shpPath_));
    b.ReportLine(ExpandFileName(shxPath_));
    Open();
    if (count_ == 0) throw ENWBuildError(kNoObjects, "");
    const int32_t type = shp_.Get<int32_t>(32);
    if (!PolylineType(type)) {
      b.ReportLine("The master shapetype is " + std::to_string(type) + " - error");
      throw ENWBuildError(err::InvalidShapefile, "");
    }
    const double box[4] = {shp_.Get<double>(36), shp_.Get<double>(44), shp_.Get<double>(52), shp_.Get<double>(60)};
    b.SetCoordsys(b.DefaultCoordSys(box[0], box[1], box[2], box[3]));
    b.ReportCoordSysBlock();
    for (int64_t k = 1; k <= count_ && !b.Failed(); ++k) {
      Record(k);
      rec_.Pass1(b);
      b.ReportProgress(ProgressShare(Plan().Pass1End, static_cast<double>(k) / static_cast<double>(count_)));
    }
  }

  void WriteLinks(TNWBuild& b) override {
    const TNWProgressPlan& plan = Plan();
    for (int64_t k = 1; k <= count_ && !b.Failed(); ++k) {
      Record(k);
      rec_.Pass2(b);
      b.ReportProgress(plan.Pass2Base + ProgressShare(plan.Pass2Span, static_cast<double>(k) / static_cast<double>(count_)));
    }
  }

 private:
  void Open() {
    shp_.Open(shpPath_);
    shx_.Open(shxPath_);
    if (shx_.Size() < 100) throw EStreamError(shxPath_ + " is too short to be a shapefile index");
    if (shp_.Size() < 100) throw EStreamError(shpPath_ + " is too short to be a shapefile");
    // An index entry takes 8 bytes after the 100-byte header; the division drops an incomplete
    // last entry, so 125 bytes give 3 objects.
    count_ = (shx_.Size() - 100) / 8;
  }

  [[noreturn]] void Damaged(int64_t k, const std::string& what) {
    throw EStreamError("Object " + std::to_string(k) + " of " + shpPath_ + ": " + what);
  }

  // Object k, with its number in the message of a read the file cannot satisfy.
  void Record(int64_t k) {
    try {
      ReadRecord(k);
    } catch (const EStreamError& e) {
      // Messages from Damaged already start this way, so they pass unchanged instead of getting
      // the prefix twice.
      if (std::string(e.what()).rfind("Object ", 0) == 0) throw;
      Damaged(k, e.what());
    }
  }

  void ReadRecord(int64_t k) {
    rec_.Clear();
    // Offsets count 16-bit words: entry 3 is read at byte 116, and a value of 50 means byte 100,
    // the first one after the .shp header.
    const int64_t words = shx_.GetBigInt32(100 + 8 * (k - 1));
    const int64_t header = 2 * words;
    if (words < 50 || !shp_.Contains(header, 12)) Damaged(k, "its offset " + std::to_string(words) + " lies outside the file");
    const int64_t P = header + 8;
    const int64_t content = 2 * static_cast<int64_t>(shp_.GetBigInt32(header + 4));
    if (content < 4 || !shp_.Contains(P, content))
      Damaged(k, "its content length " + std::to_string(content) + " does not fit the file");
    const int32_t type = shp_.Get<int32_t>(P);
    if (!PolylineType(type)) {
      // A single foreign shape, such as a null shape, sets a code instead of throwing; a foreign
      // type in the file header ends ReadEnds.
      rec_.code = TNWBuild::kNotPolyline;
      return;
    }
    if (content < 44) Damaged(k, "the record is too short for a polyline");
    const int64_t parts = shp_.Get<int32_t>(P + 36);
    const int64_t n = shp_.Get<int32_t>(P + 40);
    // The counts are held in 64 bits, so the sum cannot overflow. One part and 3 vertices need 44
    // + 4 + 48 = 96 bytes; longer content is accepted, since Z and M data may follow.
    if (parts < 0 || n < 0 || 44 + 4 * parts + 16 * n > content)
      Damaged(k, std::to_string(parts) + " parts and " + std::to_string(n) + " vertices do not fit its record of " +
                     std::to_string(content) + " bytes");
    if (parts != 1) {
      rec_.code = TNWBuild::kParts;
      rec_.count = parts;
      return;
    }
    if (n < 2) {
      rec_.code = TNWBuild::kTooFewVertices;
      rec_.count = n;
      return;
    }
    // x and y alternate, 16 bytes per vertex, and start behind the part index, at P + 48 because
    // parts is 1 here.
    rec_.xy.resize(static_cast<size_t>(2 * n));
    shp_.Read(P + 44 + 4 * parts, rec_.xy.data(), static_cast<size_t>(16 * n));
    rec_.count = n;
  }

  std::string shpPath_, shxPath_;
  TSourceFile shp_, shx_;
  int64_t count_ = 0;
  TSourceObject rec_;
};

}  // namespace

std::unique_ptr<TNWSource> CreateSHPSource(const std::string& stem) { return std::make_unique<TSHPSource>(stem); }

}  // namespace qx::builder
