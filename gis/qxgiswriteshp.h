// dBASE III attribute tables and ESRI shapefiles: TGISWriteDBF writes BaseFileName + ".dbf"
// alone, TGISWriteSHP adds the geometry in ".shp" and its index in ".shx" (a table-only layer is
// the ".dbf" alone). The files appear under their final names only when Close succeeds.
#pragma once

#include <vector>

#include "gis/qxgisfile.h"
#include "gis/qxgiswriter.h"

namespace qx {

class TGISWriteDBF : public TGISWrite {
 public:
  TGISWriteDBF() = default;
  ~TGISWriteDBF() override;

  void Open(int32_t fieldCount, uint8_t shapeType) override;
  // Fits the field to dBASE (numeric widths, at most 100 characters) and stores the fitted
  // width and decimals in the field definitions.
  void AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) override;
  // Appends one record of the row's values.
  void BeginObject(int32_t partCount, const std::string& attributes) override;
  // A plain table has no points.
  void WritePoint(const std::string& attributes, double x, double y) override;
  void Close() override;
  void DeleteFiles() override;

  int32_t RecordCount() const { return records_; }

 protected:
  // Finishes the table and moves it into place; the caller commits its own files first.
  void CommitTable();
  void DiscardTable() noexcept;

 private:
  void AppendRecord(const std::string& attributes);

  TGISOutputFile dbf_;
  int32_t records_ = 0;
  uint16_t recordLength_ = 1;
  std::string record_;
  std::vector<uint8_t> header_;
};

class TGISWriteSHP : public TGISWriteDBF {
 public:
  TGISWriteSHP() = default;
  ~TGISWriteSHP() override;

  void Open(int32_t fieldCount, uint8_t shapeType) override;
  void BeginObject(int32_t partCount, const std::string& attributes) override;
  void WritePart(int32_t ring, const TSegments& part) override;
  void WritePoint(const std::string& attributes, double x, double y) override;
  void Close() override;
  void DeleteFiles() override;

 private:
  void FinishRecord();

  TGISOutputFile shp_;
  TGISOutputFile shx_;
  bool geometryOpen_ = false;
  bool recordPending_ = false;
  int64_t offset_ = 100;  // byte offset of the current record in the ".shp"
  int32_t shapeCode_ = 0;
  // The current record's content, kept whole until its last part has arrived: the part count,
  // the part starts and the object box precede the points.
  std::vector<int32_t> partStarts_;
  std::vector<double> coords_;
  double objMinX_ = 1e38, objMinY_ = 1e38, objMaxX_ = -1e38, objMaxY_ = -1e38;
  double minX_ = 1e38, minY_ = 1e38, maxX_ = -1e38, maxY_ = -1e38;
  std::vector<uint8_t> buffer_;
};

}  // namespace qx
