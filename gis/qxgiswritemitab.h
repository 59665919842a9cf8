// MapInfo TAB dataset (BaseFileName + ".tab" with its ".map", ".dat" and ".id") written through the
// MITAB library bound at run time. The library writes under a temporary name; the files take their
// final names only when Close succeeds. Every failure the library reports raises EGISError.
#pragma once

#include <vector>

#include "gis/qxgiswriter.h"
#include "gis/qxmitabapi.h"

namespace qx {

class TGISWriteMITAB : public TGISWrite {
 public:
  // `api` must stay valid for the writer's life (the process binding does).
  explicit TGISWriteMITAB(const TMITABApi& api);
  ~TGISWriteMITAB() override;

  void Open(int32_t fieldCount, uint8_t shapeType) override;
  void AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) override;
  void BeginObject(int32_t partCount, const std::string& attributes) override;
  void WritePart(int32_t ring, const TSegments& part) override;
  void WritePoint(const std::string& attributes, double x, double y) override;
  void Close() override;
  void DeleteFiles() override;

  // The projection text and bounds (north, south, east, west) that Open passes to the library
  // for a CoordSys text: a trailing Bounds clause becomes the four bounds, else they are 0.
  struct TProjection {
    std::string Text;
    double North = 0, South = 0, East = 0, West = 0;
  };
  static TProjection SplitCoordSys(const std::string& coordSys);

 private:
  void WriteFeature();
  void DropFeature() noexcept;
  // Closes the dataset and removes its temporary files.
  void Abandon() noexcept;
  [[noreturn]] void Fail(const std::string& what);

  const TMITABApi& api_;
  mitab_handle dataset_ = nullptr;
  mitab_feature feature_ = nullptr;
  std::string tempBase_;
  std::vector<double> xs_, ys_;
};

}  // namespace qx
