// MapInfo TAB, read from its binary files without a library: the .id index holds the address of
// every object in the .map file (0 for a deleted one); objects lie in 512-byte object blocks whose
// header carries the block's centre; polyline coordinates lie in chains of 512-byte coordinate
// blocks (8 header bytes, then data; the next block's address at byte 4). Stored coordinates are
// integers, converted with the scale and displacement of the .map header.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "builder/qxbuildfile.h"
#include "builder/qxcoordsys.h"
#include "builder/qxsourcefile.h"
#include "builder/qxsources.h"

namespace qx::builder {

namespace {

constexpr int64_t kBlock = 512;
constexpr int64_t kCoordHeader = 8;
constexpr uint32_t kMapMagic = 42424242;

class TTABSource : public TNWSource {
 public:
  explicit TTABSource(const std::string& stem) : mapPath_(SourcePath(stem, ".map")), idPath_(SourcePath(stem, ".id")) {}
  const TNWProgressPlan& Plan() const override { return kTABProgressPlan; }

  void ReadEnds(TNWBuild& b) override {
    b.ReportLine(ExpandFileName(mapPath_));
    b.ReportLine(ExpandFileName(idPath_));
    Open();
    if (count_ == 0) throw ENWBuildError(kNoObjects, "");
    b.SetCoordsys(cs_.Clause);
    b.ReportCoordSysBlock();
    for (int64_t k = 1; k <= count_ && !b.Failed(); ++k) {
      Object(k);
      obj_.Pass1(b);
      b.ReportProgress(ProgressShare(Plan().Pass1End, static_cast<double>(k) / static_cast<double>(count_)));
    }
  }

  void WriteLinks(TNWBuild& b) override {
    const TNWProgressPlan& plan = Plan();
    centreBlock_ = -1;
    for (int64_t k = 1; k <= count_ && !b.Failed(); ++k) {
      Object(k);
      obj_.Pass2(b);
      b.ReportProgress(plan.Pass2Base + ProgressShare(plan.Pass2Span, static_cast<double>(k) / static_cast<double>(count_)));
    }
  }

 private:
  void Open() {
    map_.Open(mapPath_);
    id_.Open(idPath_);
    if (map_.Size() < kBlock || map_.Get<uint32_t>(256) != kMapMagic)
      throw EStreamError(mapPath_ + " is not a MapInfo .MAP file");
    {
      platform::ReadFile header;
      if (!header.Open(mapPath_)) throw EStreamError("Cannot open " + mapPath_ + ": " + header.Error());
      cs_ = ReadMapCoordSys(header);
    }
    if (!(cs_.XScale != 0 && cs_.YScale != 0 && std::isfinite(cs_.XScale) && std::isfinite(cs_.YScale) &&
          std::isfinite(cs_.XDisplacement) && std::isfinite(cs_.YDisplacement)))
      throw EStreamError(mapPath_ + " has no valid coordinate transform in its header");
    count_ = id_.Size() / 4;
    centreBlock_ = -1;
  }

  [[noreturn]] void Damaged(int64_t k, const std::string& what) {
    throw EStreamError("Object " + std::to_string(k) + " of " + mapPath_ + ": " + what);
  }

  double X(double c) const { return (c - cs_.XDisplacement) / cs_.XScale; }
  double Y(double c) const { return (c - cs_.YDisplacement) / cs_.YScale; }

  // Object k, with its number in the message of a read the file cannot satisfy.
  void Object(int64_t k) {
    try {
      ReadObject(k);
    } catch (const EStreamError& e) {
      if (std::string(e.what()).rfind("Object ", 0) == 0) throw;
      Damaged(k, e.what());
    }
  }

  void ReadObject(int64_t k) {
    obj_.Clear();
    const int64_t A = id_.Get<int32_t>(4 * (k - 1));
    if (A == 0) {
      obj_.code = TNWBuild::kDeleted;
      return;
    }
    if (A < kBlock || !map_.Contains(A, 1)) Damaged(k, "its address " + std::to_string(A) + " lies outside the object data");
    const uint8_t type = map_.Get<uint8_t>(A);
    switch (type) {
      case 4: {  // line, compressed: Int16 offsets from the object block's centre
        LoadCentre(A);
        int16_t c[4];
        map_.Read(A + 5, c, sizeof c);
        obj_.xy = {X(static_cast<double>(centreX_) + c[0]), Y(static_cast<double>(centreY_) + c[1]),
                   X(static_cast<double>(centreX_) + c[2]), Y(static_cast<double>(centreY_) + c[3])};
        obj_.count = 2;
        return;
      }
      case 5: {  // line
        int32_t c[4];
        map_.Read(A + 5, c, sizeof c);
        obj_.xy = {X(c[0]), Y(c[1]), X(c[2]), Y(c[3])};
        obj_.count = 2;
        return;
      }
      case 7:
      case 8: {
        const bool compressed = type == 7;
        const int64_t address = map_.Get<int32_t>(A + 5);
        const int64_t size = map_.Get<uint32_t>(A + 9) & 0x7FFFFFFFu;
        const int64_t width = compressed ? 4 : 8;
        const int64_t n = size / width;
        int64_t cx = 0, cy = 0;
        if (compressed) {
          cx = map_.Get<int32_t>(A + 17);
          cy = map_.Get<int32_t>(A + 21);
        }
        if (n < 2) {
          obj_.code = TNWBuild::kTooFewVertices;
          obj_.count = n;
          return;
        }
        // The data and the block headers they pass must fit the file.
        if (n * width > map_.Size()) Damaged(k, std::to_string(n) + " vertices do not fit the file");
        ReadCoordinates(k, address, static_cast<size_t>(n * width));
        obj_.xy.resize(static_cast<size_t>(2 * n));
        const unsigned char* p = bytes_.data();
        for (int64_t i = 0; i < n; ++i) {
          double x, y;
          if (compressed) {
            int16_t v[2];
            std::memcpy(v, p + 4 * i, 4);
            x = static_cast<double>(cx + v[0]);
            y = static_cast<double>(cy + v[1]);
          } else {
            int32_t v[2];
            std::memcpy(v, p + 8 * i, 8);
            x = v[0];
            y = v[1];
          }
          obj_.xy[static_cast<size_t>(2 * i)] = X(x);
          obj_.xy[static_cast<size_t>(2 * i + 1)] = Y(y);
        }
        obj_.count = n;
        return;
      }
      default:
        obj_.code = TNWBuild::kNotPolyline;
    }
  }

  void LoadCentre(int64_t address) {
    const int64_t block = address / kBlock;
    if (block == centreBlock_) return;
    centreX_ = map_.Get<int32_t>(block * kBlock + 4);
    centreY_ = map_.Get<int32_t>(block * kBlock + 8);
    centreBlock_ = block;
  }

  // `count` bytes of coordinates from `address` on, following the chain of coordinate blocks.
  void ReadCoordinates(int64_t k, int64_t address, size_t count) {
    bytes_.resize(count);
    if (address < kBlock || !map_.Contains(address, 1))
      Damaged(k, "its coordinates at " + std::to_string(address) + " lie outside the file");
    visited_.clear();
    int64_t pos = address;
    size_t done = 0;
    while (done < count) {
      const int64_t block = pos / kBlock;
      const int64_t end = (block + 1) * kBlock;
      const size_t take = static_cast<size_t>(std::min<int64_t>(end - pos, static_cast<int64_t>(count - done)));
      map_.Read(pos, bytes_.data() + done, take);
      done += take;
      pos += static_cast<int64_t>(take);
      if (done == count) break;
      // The end of the block: on in the next block of the chain.
      visited_.insert(block);
      const int64_t next = map_.Get<int32_t>(block * kBlock + 4);
      if (next < kBlock || next % kBlock != 0 || !map_.Contains(next, kCoordHeader + 1))
        Damaged(k, "its coordinate block at " + std::to_string(block * kBlock) + " names no valid next block (" +
                       std::to_string(next) + ")");
      if (visited_.count(next / kBlock)) Damaged(k, "its chain of coordinate blocks runs in a loop");
      pos = next + kCoordHeader;
    }
  }

  std::string mapPath_, idPath_;
  TSourceFile map_, id_;
  TMapCoordSys cs_;
  int64_t count_ = 0;
  int64_t centreBlock_ = -1;
  int32_t centreX_ = 0, centreY_ = 0;
  std::vector<unsigned char> bytes_;
  std::unordered_set<int64_t> visited_;
  TSourceObject obj_;
};

}  // namespace

std::unique_ptr<TNWSource> CreateTABSource(const std::string& stem) { return std::make_unique<TTABSource>(stem); }

}  // namespace qx::builder
