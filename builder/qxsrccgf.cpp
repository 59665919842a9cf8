// CGF: a 603-byte header (object count, protection bytes, bounds, first object) and a chain of
// 52-byte object records, each naming the next record and its geometry (part count, vertex count,
// vertices as Doubles). The chain is followed for at most the header's object count and stops
// where it returns to a record already visited.
#include <cstring>
#include <vector>

#include "builder/qxbuildfile.h"
#include "builder/qxsourcefile.h"
#include "builder/qxsources.h"

namespace qx::builder {

namespace {

constexpr int64_t kHeaderSize = 603;
constexpr int64_t kRecordSize = 52;

// Pass 2 reuses the open file, count_ and first_ that ReadEnds left behind, so WriteLinks cannot
// run on its own. Both passes go through Walk and therefore number the objects alike.
class TCGFSource : public TNWSource {
 public:
  explicit TCGFSource(const std::string& stem) : path_(SourcePath(stem, ".cgf")) {}
  const TNWProgressPlan& Plan() const override { return kCGFProgressPlan; }

  void ReadEnds(TNWBuild& b) override {
    b.ReportLine(ExpandFileName(path_));
    b.ReportLine("");
    file_.Open(path_);
    unsigned char header[kHeaderSize];
    file_.Read(0, header, sizeof header);
    int32_t L;
    std::memcpy(&L, header + 39, 4);
    for (int i = 51; i < 62; ++i)
      if (header[i] != 0xFF) throw ENWBuildError(err::CgfProtected, TQXnetBase::ErrorMsg(err::CgfProtected));
    // A negative count is treated as zero. The return below then leaves before the coordinate
    // system is set, with no object reported.
    count_ = L > 0 ? L : 0;
    if (count_ == 0) return;
    double x1, y2, x2, y1;
    // The file stores the bounds as x1, y2, x2, y1, so the two y values trade places in the
    // DefaultCoordSys call.
    std::memcpy(&x1, header + 62, 8);
    std::memcpy(&y2, header + 70, 8);
    std::memcpy(&x2, header + 78, 8);
    std::memcpy(&y1, header + 86, 8);
    std::memcpy(&first_, header + 110, 4);
    b.SetCoordsys(b.DefaultCoordSys(x1, y1, x2, y2));
    b.ReportCoordSysBlock();
    Walk(b, true);
  }

  void WriteLinks(TNWBuild& b) override { Walk(b, false); }

 private:
  [[noreturn]] void Damaged(int64_t k, int64_t at, const std::string& what) {
    throw EStreamError("Object " + std::to_string(k) + " of " + path_ + " (record at " + std::to_string(at) + "): " + what);
  }

  void Walk(TNWBuild& b, bool pass1) {
    const TNWProgressPlan& plan = Plan();
    // One bit per byte offset: a record seen before ends the chain.
    std::vector<bool> seen(static_cast<size_t>(file_.Size()) + 1, false);
    // Held in 64 bits so that adding the record size to a damaged offset cannot overflow. Offset 0
    // ends the chain.
    int64_t at = first_;
    for (int64_t k = 1; k <= count_ && at != 0 && !b.Failed(); ++k) {
      // This must precede the lookup in `seen`, which a negative or too large offset would index
      // out of range.
      if (!file_.Contains(at, kRecordSize)) Damaged(k, at, "the record lies outside the file");
      // With a count of 3 and the chain 603, 655, 603, object 3 meets a marked record, so both
      // passes end after object 2 and only pass 1 reports it.
      if (seen[static_cast<size_t>(at)]) {
        if (pass1)
          b.ReportLine("The object chain returns to the record at " + std::to_string(at) + " after object " +
                       std::to_string(k - 1) + " - the objects after it are not read");
        break;
      }
      seen[static_cast<size_t>(at)] = true;
      unsigned char r[kRecordSize];
      try {
        file_.Read(at, r, sizeof r);
        Object(k, at, r);
      } catch (const EStreamError& e) {
        // Errors from Damaged already name the object and pass unchanged; those of TSourceFile get
        // the object and record offset added.
        if (std::string(e.what()).rfind("Object ", 0) == 0) throw;
        Damaged(k, at, e.what());
      }
      int32_t next;
      std::memcpy(&next, r + 7, 4);
      if (pass1)
        obj_.Pass1(b);
      else
        obj_.Pass2(b);
      // Progress follows the record's place in the file, not k: a record at 603 in a file of 1310
      // bytes gives 655 / 1310 = 0.5.
      const double share = static_cast<double>(at + kRecordSize) / static_cast<double>(file_.Size());
      b.ReportProgress(pass1 ? ProgressShare(plan.Pass1End, share) : plan.Pass2Base + ProgressShare(plan.Pass2Span, share));
      at = next;
    }
  }

  void Object(int64_t k, int64_t at, const unsigned char* r) {
    obj_.Clear();
    if (r[43] != 0) {
      obj_.code = TNWBuild::kDeleted;
      return;
    }
    if (r[4] != 1) {
      obj_.code = TNWBuild::kNotPolyline;
      return;
    }
    int32_t g;
    std::memcpy(&g, r + 48, 4);
    if (!file_.Contains(g, 8)) Damaged(k, at, "its geometry at " + std::to_string(g) + " lies outside the file");
    const int64_t parts = file_.Get<int32_t>(g);
    const int64_t n = file_.Get<int32_t>(g + 4);
    // Tested before the vertex count, so zero or negative parts are skipped under this code too.
    if (parts != 1) {
      obj_.code = TNWBuild::kParts;
      obj_.count = parts;
      return;
    }
    // Negative counts end here as well, so the size computed below is positive.
    if (n < 2) {
      obj_.code = TNWBuild::kTooFewVertices;
      obj_.count = n;
      return;
    }
    // Checked before the resize, so a damaged count cannot ask for a huge buffer. Three vertices
    // need 48 bytes from g + 8; the product is 64-bit because n is.
    if (!file_.Contains(static_cast<int64_t>(g) + 8, 16 * n))
      Damaged(k, at, std::to_string(n) + " vertices do not fit the file");
    obj_.xy.resize(static_cast<size_t>(2 * n));
    file_.Read(static_cast<int64_t>(g) + 8, obj_.xy.data(), static_cast<size_t>(16 * n));
    obj_.count = n;
  }

  std::string path_;
  TSourceFile file_;
  int64_t count_ = 0;
  int32_t first_ = 0;
  TSourceObject obj_;
};

}  // namespace

std::unique_ptr<TNWSource> CreateCGFSource(const std::string& stem) { return std::make_unique<TCGFSource>(stem); }

}  // namespace qx::builder
