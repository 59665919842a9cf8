// KML 2.0 document in BaseFileName + ".kml" for globe viewers; attributes go into each
// placemark's description. The file appears under its final name only when Close succeeds.
#pragma once

#include "gis/qxgisfile.h"
#include "gis/qxgiswriter.h"

namespace qx {

class TGISWriteKML2 : public TGISWrite {
 public:
  TGISWriteKML2() = default;
  ~TGISWriteKML2() override;

  void Open(int32_t fieldCount, uint8_t shapeType) override;
  void BeginObject(int32_t partCount, const std::string& attributes) override;
  void WritePart(int32_t ring, const TSegments& part) override;
  void WritePoint(const std::string& attributes, double x, double y) override;
  void Close() override;
  void DeleteFiles() override;

  static constexpr const char* kKmlNamespace = "http://earth.google.com/kml/2.0";

 private:
  void Line(std::string_view text);
  void AppendDescription(const std::string& attributes);
  void FinishObject();
  void Flush();

  TGISOutputFile kml_;
  bool polygonOpen_ = false;
  std::string layer_;
  std::string eol_;
  std::string out_;
};

}  // namespace qx
