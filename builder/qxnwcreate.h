// The topology build: one source layer of road lines becomes the core files of a network folder
// (nodes found by exactly equal link ends, numbered by valency; links, lengths, node
// coordinates, link shapes, spatial index) with the build report network_report.txt and, on
// request, a GIS layer of the nodes.
//
// Every output file is written under a temporary name in the network folder and moved into place
// only when the whole build has succeeded; a failed or cancelled build leaves the folder as it
// was (the report, which says why, excepted).
//
// A source format plugs in as a TNWSource: it runs twice over its objects in the same order,
// reporting each through the per-object routines of TNWBuild.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "gis/qxsegments.h"

namespace qx::builder {

// Result of a source without any object.
constexpr int32_t kNoObjects = err::NoObjects;

// Source formats of NWcreate.
namespace nwformat {
constexpr uint8_t MIF = 0;
constexpr uint8_t SHP = 1;
constexpr uint8_t TAB = 2;
constexpr uint8_t CGF = 3;
}  // namespace nwformat

// A failure a reader or the build raises with its result code (and a line for the report).
class ENWBuildError : public std::runtime_error {
 public:
  ENWBuildError(int32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

// A file of a per-link build cannot be created or opened (the operations' other failures are
// result codes).
class EBuildFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Progress of a format, in thousandths: the end of pass 1 (which starts at 0), the milestones
// after pass 1, numbering, coord.bin, before and after the node layer; the span of pass 2 and of
// the spatial index.
struct TNWProgressPlan {
  int32_t Pass1End;
  int32_t P1, P2, P3, P4, P5;
  int32_t Pass2Base, Pass2Span;
  int32_t SpatialSpan;
};
extern const TNWProgressPlan kMIFProgressPlan;
extern const TNWProgressPlan kSHPProgressPlan;
extern const TNWProgressPlan kTABProgressPlan;
extern const TNWProgressPlan kCGFProgressPlan;

class TNWBuild;

// A source layer. Both passes visit the same objects in the same order; object k (from 1) becomes
// link k whether or not it can be a link.
class TNWSource {
 public:
  virtual ~TNWSource() = default;
  virtual const TNWProgressPlan& Plan() const = 0;
  // Pass 1: writes the input file names to the report, sets the network's coordinate system
  // (SetCoordsys), writes ReportCoordSysBlock, then reports every object with Pass1Link or
  // Pass1Skipped and fires progress; stops as soon as build.Failed().
  virtual void ReadEnds(TNWBuild& build) = 0;
  // Pass 2: every object again with Pass2Link or Pass2Skipped, firing progress.
  virtual void WriteLinks(TNWBuild& build) = 0;
};

class TQXnetBuilder;

// State of one NWcreate call, shared with the source readers.
class TNWBuild {
 public:
  // Problem codes of skipped objects (report lines (1), (2), (3), (9) and (10)).
  static constexpr int32_t kDeleted = 1;
  static constexpr int32_t kNotPolyline = 2;
  static constexpr int32_t kParts = 3;
  static constexpr int32_t kTooFewVertices = 9;
  static constexpr int32_t kBadCoordinate = 10;

  TNWBuild(TQXnetBuilder& net, TNWSource& source, const std::string& baseName, const std::string& coordSysText,
           bool locate3D);
  ~TNWBuild();
  TNWBuild(const TNWBuild&) = delete;
  TNWBuild& operator=(const TNWBuild&) = delete;

  TQXnetBuilder& Net() { return net_; }
  const std::string& BaseName() const { return baseName_; }
  const std::string& CoordSysText() const { return coordSysText_; }
  bool Locate3D() const { return locate3D_; }

  int32_t Result() const { return result_; }
  bool Failed() const { return result_ != 0; }
  // Records a failure; the first one stays.
  void Fail(int32_t code);

  // ---- report
  bool ReportOpen() const;
  void ReportLine(const std::string& line);
  // An empty line, "Coordinate system:", the network's Coordsys, an empty line, "+++ Error-report +++".
  void ReportCoordSysBlock();
  // The network's Coordsys (cut to 239 characters).
  void SetCoordsys(const std::string& text);
  // Coordinate system of sources that carry none: the CoordSysText of the call, else the
  // clause of the network's unit with the Bounds of the two corners.
  std::string DefaultCoordSys(double x1, double y1, double x2, double y2) const;

  // ---- progress, in thousandths; a handler that sets its stop flag cancels the build (err::Cancelled)
  void ReportProgress(int32_t value);
  int32_t LastProgress() const { return lastProgress_; }

  // ---- one object of pass 1 (vertices as x0, y0, x1, y1, ...); an object with a coordinate
  // that is not a number, beyond 1e15 in size or, for latitude/longitude, outside the globe is
  // skipped with report line (10)
  void Pass1Link(const double* xy, size_t vertexCount);
  // A skipped object: code kDeleted, kNotPolyline, kParts (count = parts) or kTooFewVertices
  // (count = vertices).
  void Pass1Skipped(int32_t code, int64_t count = 0);
  // Objects counted so far; after pass 1 the link count L.
  int64_t ObjectCount() const { return objectCount_; }

  // ---- one object of pass 2, in the same order
  void Pass2Link(const double* xy, size_t vertexCount);
  void Pass2Skipped();
  int64_t CurrentLink() const { return currentLink_; }

  // ---- the routines the passes are made of
  // Grows the bounding box of the source vertices (coordinates that could not be a link's are
  // ignored).
  void ExtendBox(double x, double y);
  // Reads the current object's line of the z-level file and, in locate-3D mode, of the
  // node-identifier file.
  void ReadObjectLines();
  // Inserts the current link's two ends into the node tree (pass 1).
  void InsertLinkEnds();
  // The end point moved by its z-level; with `store` (pass 2) the point as read is kept for the
  // polyline check.
  TFloatPoint ShiftFromEnd(TFloatPoint p, bool store);
  TFloatPoint ShiftToEnd(TFloatPoint p, bool store);
  void BeginLinkShape(int32_t innerCount);
  void WriteShapePoint(const TFloatPoint& p, int32_t index);
  void AddSegmentToGrid(double x1, double y1, double x2, double y2);
  void WriteLink();
  void WriteSkippedLink();

  // The current link as the routines above see it.
  struct TLink {
    TFloatPoint from, to;              // as read in pass 1; shifted in pass 2
    TFloatPoint second, secondLast;    // for coord2.bin
    double length = 0;                 // kilometres
    int32_t vertexCount = 0;
    int32_t zFrom = 0, zTo = 0;        // z-levels
    int32_t fromId = 0, toId = 0;      // node identifiers (locate-3D mode)
  };
  TLink& Link() { return link_; }

  // Runs the build (NWcreate): 0 or a negative result code.
  int32_t Run(bool nodeLayer);

 private:
  struct TImpl;
  bool Valid(const double* xy, size_t n) const;
  void Pass1Report(int32_t code, int64_t count);
  template <typename Body>
  void Stage(Body&& body);
  void Milestone(int32_t value);
  int32_t RunNormal(bool nodeLayer);
  int32_t RunLocate3D();

  // The steps of RunNormal, in their order.
  void WriteReportHeader();
  void OpenZLevels();
  void FirstPass();
  void WriteCoordinates();
  void WriteNodeLayerFiles();
  void SecondPass();
  void WriteSpatialIndex(void (TNWBuild::*cellNodes)());
  void AddNodesToCells();
  void AddNodeToCell(int64_t X, double x, double y);
  void WriteNodes();
  void WriteNodeHeader();
  void NodeProgress(int64_t J);
  void Publish();
  void WriteReportFooter();
  void PrepareFolder();
  // The same steps with the reference algorithms.
  void WriteCoordinatesReference();
  void AddNodesToCellsReference();
  void WriteNodesReference();
  struct TNWPath {
    void (TNWBuild::*coordinates)();
    void (TNWBuild::*cellNodes)();
    void (TNWBuild::*nodes)();
  };

  TQXnetBuilder& net_;
  TNWSource& source_;
  std::string baseName_, coordSysText_;
  bool locate3D_;
  int32_t result_ = 0;
  int64_t objectCount_ = 0;
  int64_t currentLink_ = 0;
  int32_t lastProgress_ = -1;
  bool stop_ = false;
  TLink link_;
  std::unique_ptr<TImpl> impl_;
};

class TQXnetBuilder : public TQXnetBase {
 public:
  explicit TQXnetBuilder(TObject* owner = nullptr) : TQXnetBase(owner) {}

  // Builds the core files from `Directory` + BaseName with the reader of `format` (0 MIF/MID,
  // 1 shapefile, 2 TAB, 3 CGF). CoordSysText, when not empty, is the coordinate system of
  // shapefile and CGF sources. In locate-3D mode only the layer "Node_3D" is written: the points
  // where link ends with different node identifiers (NodeIDFile) meet.
  int32_t NWcreate(uint8_t format, const std::string& baseName, bool nodeLayer, const std::string& coordSysText,
                   bool locate3D);
  int32_t NWcreateMIF(const std::string& baseName, bool nodeLayer) {
    return NWcreate(nwformat::MIF, baseName, nodeLayer, std::string(), false);
  }
  int32_t NWcreateSHP(const std::string& baseName, bool nodeLayer, const std::string& coordSysText) {
    return NWcreate(nwformat::SHP, baseName, nodeLayer, coordSysText, false);
  }
  int32_t NWcreateTAB(const std::string& baseName, bool nodeLayer) {
    return NWcreate(nwformat::TAB, baseName, nodeLayer, std::string(), false);
  }
  int32_t NWcreateCGF(const std::string& baseName, bool nodeLayer, const std::string& coordSysText) {
    return NWcreate(nwformat::CGF, baseName, nodeLayer, coordSysText, false);
  }
  // The same build from any source.
  int32_t NWcreate(TNWSource& source, bool nodeLayer, const std::string& coordSysText = std::string(),
                   bool locate3D = false, const std::string& baseName = std::string());

  // Node identifiers of locate-3D mode: a text file in `Directory`, one line of two integers per
  // source object (from end, to end; 0 = none).
  const std::string& NodeIDFile() const { return nodeIDFile_; }
  void SetNodeIDFile(const std::string& v) { nodeIDFile_ = v; }

  // The build's plain algorithms: the node tree walked once per valency class, node.bin filled
  // through the file, the nodes' index cells read back from coord.bin. Slow on large networks;
  // kept as the reference the default algorithms are checked against (same files).
  void SetReferenceBuild(bool v) { referenceBuild_ = v; }
  bool ReferenceBuild() const { return referenceBuild_; }

  // ---- per-link files from the attributes of the source layer
  // Value k belongs to link k: line k of a text file, or record k of an attribute table (.dbf or
  // MapInfo .dat; column `fieldIndex` from 1, or 0 for the column named `fieldName`). The inputs
  // are read and checked before the old file is touched; the new file is written under a
  // temporary name and renamed into place, so a failure keeps the old one. When the folder holds
  // a network (link.bin), a value count that differs from its link count gives err::RecordCount.
  // A new file that cannot be created raises EBuildFileError. A text file is named one of two
  // ways: `textFileName` is a name inside `Directory`, `textFilePath` a path used as given.

  // attribute.bin from `Directory` + textFileName (one integer per line, its low 16 bits kept).
  // 0, err::FileError, err::General, err::RecordCount; EBuildFileError also when the text file
  // cannot be opened.
  int32_t AttributeCreate(const std::string& textFileName);
  // attribute.bin from a column (values outside 0..65535 become 0). 0, err::FieldNotFound,
  // err::FieldNotNumeric, err::OutOfBounds, err::FileError, err::General, err::RecordCount.
  int32_t AttributeCreateFromTable(const std::string& dataFile, const std::string& fieldName, int32_t fieldIndex);
  // limit<number>.bin (number 1..9) from `Directory` + textFileName: the integer each line starts
  // with, held inside 0..255. 0, err::OutOfBounds, err::LoadFailed (text file missing, or a line
  // without an integer), err::General, err::RecordCount.
  int32_t LimitCreate(int32_t number, const std::string& textFileName);
  int32_t LimitCreateFromTable(int32_t number, const std::string& dataFile, const std::string& fieldName,
                               int32_t fieldIndex);
  // hierarchy.bin: levels 1..5 from a column; with `tomTom` the road classes of TomTom data
  // (1-3 level 1, 4-6 levels 2-4, others 5), else 1..5 as they are and others 5.
  int32_t HierarchyCreate(const std::string& dataFile, const std::string& fieldName, int32_t fieldIndex, bool tomTom);
  // The road-name pair `index` (1..99) from the text file `textFilePath` or from a character
  // column with an optional preferred column. err::OutOfBounds, err::RoadFileOpen (the pair is open
  // in this network), and the writer's codes.
  int32_t RoadNameCreate(int32_t index, const std::string& textFilePath);
  int32_t RoadNameCreateFromTable(int32_t index, const std::string& dataFile, const std::string& fieldName,
                                  const std::string& fieldName2, int32_t fieldIndex, int32_t fieldIndex2);
  // index.bin from the text file `textFilePath` or a column; the writer's codes.
  int32_t ExternIDcreate(const std::string& textFilePath);
  int32_t ExternIDcreateFromTable(const std::string& dataFile, const std::string& fieldName, int32_t fieldIndex);
  // The layer "Node_3D" of the points where link ends with different node identifiers meet
  // (NodeFile in `Directory`: one line of two identifiers per source object).
  int32_t Node3DLocateMIF(const std::string& baseName, const std::string& nodeFile);
  int32_t Node3DLocateSHP(const std::string& baseName, const std::string& nodeFile);
  int32_t Node3DLocateTAB(const std::string& baseName, const std::string& nodeFile);
  int32_t Node3DLocateCGF(const std::string& baseName, const std::string& nodeFile);
  // Passes the road-name writer's progress on to OnRoadNameCreateProgress with this network as
  // Sender.
  void RoadNameCreateProgress(TObject* sender, uint8_t progress);
  // Link count of the network in `Directory` (size of link.bin / 8); -1 without link.bin. An
  // interrupted publish in the folder is finished first; EStreamError when it cannot be.
  int64_t FolderLinkCount() const;

  // Why the last build operation failed: the file, the object, record or line where there is
  // one, and the cause (the operating system's words where it gave them); empty after a success.
  // The per-link builds also add it to network_report.txt as an "Error: " line.
  const std::string& LastError() const { return lastError_; }
  void SetLastError(const std::string& text) { lastError_ = text; }

  // Largest memory the last build held in its node index, in bytes.
  uint64_t LastNodeIndexBytes() const { return lastNodeIndexBytes_; }
  void SetLastNodeIndexBytes(uint64_t v) { lastNodeIndexBytes_ = v; }

 protected:
  // The reader of a source format; nullptr when this build has none for it.
  virtual std::unique_ptr<TNWSource> CreateSource(uint8_t format, const std::string& baseName);

 private:
  // The per-link builds' end: `result`, with LastError set from the target file and `why`.
  int32_t Done(int32_t result, const std::string& target, const std::string& why);

  std::string nodeIDFile_;
  std::string lastError_;
  bool referenceBuild_ = false;
  uint64_t lastNodeIndexBytes_ = 0;
};

// A source made by a function: object k (1..count) is the polyline `object` fills in (x0, y0, x1,
// y1, ...; fewer than two vertices make a skipped object), or a skipped object when it returns a
// problem code (TNWBuild::kDeleted, kNotPolyline or kParts with `parts`). Used for in-memory data
// and generated networks.
class TNWCallbackSource : public TNWSource {
 public:
  using TObjectFn = std::function<int32_t(int64_t k, std::vector<double>& xy, int32_t& parts)>;
  TNWCallbackSource(int64_t count, TObjectFn object) : count_(count), object_(std::move(object)) {}

  // The network's coordinate system; empty: TNWBuild::DefaultCoordSys of `Bounds`.
  std::string Coordsys;
  double Bounds[4] = {0, 0, 0, 0};
  // The input line of the report.
  std::string Name = "(memory)";
  TNWProgressPlan Progress = kSHPProgressPlan;

  const TNWProgressPlan& Plan() const override { return Progress; }
  void ReadEnds(TNWBuild& build) override;
  void WriteLinks(TNWBuild& build) override;

 private:
  int64_t count_;
  TObjectFn object_;
  std::vector<double> xy_;
};

// Polylines held in memory; an empty polyline or one of a single vertex is a skipped object.
class TNWMemorySource : public TNWCallbackSource {
 public:
  explicit TNWMemorySource(std::vector<std::vector<double>> polylines, std::string coordsys = std::string());

 private:
  std::vector<std::vector<double>> lines_;
};

}  // namespace qx::builder
