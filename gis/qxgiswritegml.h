// GML 2.1.2 feature collection in BaseFileName + ".xml" with the XML Schema of its feature type in
// BaseFileName + ".xsd". Both files appear under their final names only when Close succeeds.
#pragma once

#include "gis/qxgisfile.h"
#include "gis/qxgiswriter.h"

namespace qx {

class TGISWriteGML2 : public TGISWrite {
 public:
  TGISWriteGML2() = default;
  ~TGISWriteGML2() override;

  void Open(int32_t fieldCount, uint8_t shapeType) override;
  void AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) override;
  void BeginObject(int32_t partCount, const std::string& attributes) override;
  void WritePart(int32_t ring, const TSegments& part) override;
  void WritePoint(const std::string& attributes, double x, double y) override;
  void Close() override;
  void DeleteFiles() override;

  // Base of the feature namespace; a layer's namespace is this followed by its layer name.
  std::string FeatureNamespace = "http://www.qxcorvane.com/gml/";
  // Location of the published GML 2.1.2 feature schema that the layer schema imports.
  static constexpr const char* kGmlSchemaLocation = "http://schemas.opengis.net/gml/2.1.2/feature.xsd";

 private:
  void FinishSchema();
  void AppendAttributes(const std::string& attributes);
  void AppendCoordinates(const TSegments& part);
  void Flush();
  std::string BoxText(double value) const;

  TGISOutputFile xml_;
  TGISOutputFile xsd_;
  bool schemaDone_ = false;
  bool polygonOpen_ = false;
  std::string layer_;     // the layer's element name
  std::string srsName_;   // the srsName attribute of geometries
  std::string out_;       // text not yet handed to the file
  std::string schema_;
  int64_t boxAt_[4] = {};  // offsets of the four box placeholders
  double minX_ = 1e38, minY_ = 1e38, maxX_ = -1e38, maxY_ = -1e38;
};

}  // namespace qx
