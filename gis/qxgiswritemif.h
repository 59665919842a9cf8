// MapInfo interchange writer: graphics in BaseFileName + ".mif", attribute rows in
// BaseFileName + ".mid". Both files appear under their final names only when Close succeeds.
#pragma once

#include "gis/qxgisfile.h"
#include "gis/qxgiswriter.h"

namespace qx {

class TGISWriteMIF : public TGISWrite {
 public:
  TGISWriteMIF() = default;
  ~TGISWriteMIF() override;

  void Open(int32_t fieldCount, uint8_t shapeType) override;
  void AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) override;
  void WritePoint(const std::string& attributes, double x, double y) override;
  void WriteLine(const std::string& attributes, double x1, double y1, double x2, double y2) override;
  void BeginObject(int32_t partCount, const std::string& attributes) override;
  void WritePart(int32_t ring, const TSegments& part) override;
  void Close() override;
  void DeleteFiles() override;

 private:
  void WriteRow(const std::string& attributes);
  // Writes the style clause "    <clause>(a,b,c)".
  void WriteStyleLine(std::string_view clause, uint32_t a, uint32_t b, uint32_t c);
  void WritePenLine();
  void WriteBrushLine();

  TGISOutputFile mif_;
  TGISOutputFile mid_;
  bool compact_ = false;
  std::string line_;
};

}  // namespace qx
