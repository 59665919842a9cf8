// Writer that fills a caller's feature table instead of files; the route server returns the
// table to its client as a nested array.
#pragma once

#include "gis/qxgiswriter.h"

namespace qx {

class TGISWriteArray : public TGISWrite {
 public:
  // `target` must outlive the writer; the writer never frees it.
  explicit TGISWriteArray(TGISArray& target) : target_(target) {}

  void Open(int32_t fieldCount, uint8_t shapeType) override;
  void AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) override;
  void BeginObject(int32_t partCount, const std::string& attributes) override;
  void WritePart(int32_t ring, const TSegments& part) override;
  void WritePoint(const std::string& attributes, double x, double y) override;
  void DeleteFiles() override;

  TGISArray& Target() { return target_; }

 private:
  // Converts a row by the field types; raises EGISError when a value is missing or does not
  // convert, before anything is added.
  std::vector<TGISValue> ReadRow(const std::string& attributes);
  TRec& AddFeature();
  void Extend(double x, double y);

  TGISArray& target_;
  int32_t currentPart_ = -1;
};

}  // namespace qx
