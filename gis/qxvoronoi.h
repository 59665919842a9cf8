// Voronoi diagram and Delaunay triangulation of cost-carrying sites (Fortune's sweep), written as
// Delaunay edges or triangles, Voronoi edges, one cell per site, cost bands or cells merged by
// class. Descendants supply the sites, the start points the bands must contain and the band limits
// through the virtual hooks; the routing engine builds its drive-time polygons that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qxtypes.h"
#include "gis/qxgiswriter.h"
#include "gis/qxsegments.h"

namespace qx {

// A failure of the sweep's item pools.
class EVoronoiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fixed-size items handed out from clusters of 65536, so that a sweep over hundreds of thousands of
// sites makes a few dozen heap calls instead of millions. A free item holds the link to the next
// free one in its first pointer-sized bytes.
class TMemoryPool : public TObject {
 public:
  static constexpr size_t kClusterItems = 65536;

  explicit TMemoryPool(size_t itemSize);
  ~TMemoryPool() override;
  TMemoryPool(const TMemoryPool&) = delete;
  TMemoryPool& operator=(const TMemoryPool&) = delete;

  // A free item; its first pointer-sized bytes are stale, the rest is zero.
  void* Alloc();
  // Zero-fills the item and returns it to the free list; raises EVoronoiError for an address that
  // belongs to no cluster.
  void Release(void* item);

  size_t ItemSize() const { return itemSize_; }
  int64_t ItemsInUse() const { return inUse_; }
  int64_t TotalAdded() const { return totalAdded_; }
  size_t ClusterCount() const { return clusters_.size(); }

 private:
  struct Cluster {
    char* base = nullptr;
    size_t size = 0;   // bytes
    size_t inUse = 0;  // bytes
  };
  void AddCluster();
  Cluster* Find(const void* item);

  size_t itemSize_;
  int64_t inUse_ = 0;
  int64_t totalAdded_ = 0;
  std::vector<Cluster> clusters_;  // ordered by base address
  void* free_ = nullptr;
};

class TVP1;
class TVP2;

// Output modes.
namespace vmode {
constexpr uint8_t DelaunayEdges = 0;
constexpr uint8_t DelaunayTriangles = 1;
constexpr uint8_t VoronoiEdges = 2;
constexpr uint8_t Cells = 3;
constexpr uint8_t Bands = 4;
constexpr uint8_t Classes = 5;
}  // namespace vmode

class TVoronoi : public TObject {
 public:
  TVoronoi();
  ~TVoronoi() override;
  TVoronoi(const TVoronoi&) = delete;
  TVoronoi& operator=(const TVoronoi&) = delete;

  // Runs the whole diagram and writes the layer; 0. Site-file, memory and writer errors propagate.
  int32_t Execute();

  // ---- hooks
  // Fills the site arrays for SiteCount sites and the extent (MinX..MaxY) of the wanted output.
  virtual void LoadSites();
  // Start point `index` (from 1) that band polygons must contain.
  virtual void GetCenter(int32_t index, double& x, double& y);
  virtual int32_t CenterCount();
  // Number of bands (mode 4) or classes (mode 5).
  virtual int32_t BandCount();
  // Upper cost of band `index` (from 1), ascending.
  virtual double BandLimit(int32_t index);
  // Distance used to decide whether a band ring that does not quite close is closed.
  virtual double PointDistance(const TFloatPoint& p1, const TFloatPoint& p2);
  virtual void DoProgress(int32_t percent);

  // ---- settings
  int32_t SiteCount = 0;
  std::string SiteFileName = "~site.txt";
  std::string OutputFileName;
  TGISFormat OutputFormat = TGISFormat::gf_MIF;
  TGISArray* OutputArray = nullptr;  // filled when OutputFormat is gf_Array
  std::string CoordSys;
  int32_t EPSGCode = 0;
  bool CompactMIF = false;
  int32_t ProgressStart = 0;
  uint8_t OutputMode = vmode::DelaunayEdges;
  std::string CostFieldName = "Cost";
  double CostLimit = 0;  // cells: sites above it get none (0 = no limit)
  bool WriteSlope = false;
  bool ColourCells = false;
  bool BandRings = false;  // bands as rings between consecutive limits instead of cumulative areas
  uint8_t SmoothDivisor = 4;
  uint8_t SmoothAngle = 0;
  uint8_t SmoothIterations = 0;
  uint8_t SmoothAngleMode = 1;
  int32_t ClassCount = 0;

  // ---- sites, filled by LoadSites
  std::vector<double> SiteX, SiteY, SiteCost;
  std::vector<int32_t> SiteID;
  double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;

  // ---- read by the cell and band builders during a run
  double ClipMinX() const { return clipMinX_; }
  double ClipMaxX() const { return clipMaxX_; }
  double ClipMinY() const { return clipMinY_; }
  double ClipMaxY() const { return clipMaxY_; }
  TGISWrite& Writer() { return *writer_; }

  // Probes of the half-edge hash in the last run (a figure of the sweep's health).
  int64_t HashProbes() const { return hashProbes_; }
  int64_t HashLookups() const { return hashLookups_; }

  struct Site;
  struct Edge;
  struct HalfEdge;

 private:
  // sweep
  void Sweep();
  Site* NextSite();
  HalfEdge* HECreate(Edge* e, uint8_t side);
  void ELInsert(HalfEdge* lb, HalfEdge* he);
  HalfEdge* ELGetHash(int64_t b);
  HalfEdge* ELLeftBnd(double x, double y);
  void ELDelete(HalfEdge* he);
  Site* LeftReg(HalfEdge* he) const;
  Site* RightReg(HalfEdge* he) const;
  Edge* Bisect(Site* s1, Site* s2);
  Site* Intersect(HalfEdge* el1, HalfEdge* el2);
  static bool RightOf(const HalfEdge* el, double x, double y);
  void EndPoint(Edge* e, int side, Site* s);
  void Ref(Site* v);
  void Deref(Site* v);
  size_t PQBucket(const HalfEdge* he);
  void PQInsert(HalfEdge* he, Site* v, double offset);
  void PQDelete(HalfEdge* he);
  HalfEdge* PQExtractMin();

  // output
  void SortAndCompactSites();
  void OpenOutput();
  void OutBisector(const Edge* e);
  void OutTriple(const Site* s1, const Site* s2, const Site* s3);
  void OutEdge(const Edge* e);
  void Finish();
  void WriteSoleClass();
  std::string Cost(int32_t site) const;

  double clipMinX_ = 0, clipMaxX_ = 0, clipMinY_ = 0, clipMaxY_ = 0;
  double width_ = 0, height_ = 0;
  bool degenerate_ = false;
  std::vector<Site> sites_;
  int32_t nextSite_ = 0;
  int32_t sitesTaken_ = 0;
  int32_t vertexCount_ = 0;
  int32_t edgeCount_ = 0;
  int32_t bucketBase_ = 0;
  std::unique_ptr<TMemoryPool> sitePool_, edgePool_, halfEdgePool_;
  Site* bottom_ = nullptr;
  HalfEdge* leftEnd_ = nullptr;
  HalfEdge* rightEnd_ = nullptr;
  std::vector<HalfEdge*> elHash_;
  std::vector<HalfEdge*> pqHash_;  // bucket heads: the first event of each bucket
  int64_t pqCount_ = 0;
  size_t pqMin_ = 0;
  int64_t hashProbes_ = 0, hashLookups_ = 0;
  std::unique_ptr<TGISWrite> writer_;
  std::unique_ptr<TVP1> cells_;
  std::vector<std::unique_ptr<TVP2>> bands_;
  int32_t bandCount_ = 0;
  std::vector<double> limits_;  // BandLimit(1..bandCount_) of this run, index 0 unused
};

}  // namespace qx
