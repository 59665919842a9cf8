// Point arrays handed between the engine and the GIS writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

// x = longitude or easting, y = latitude or northing.
struct TFloatPoint {
  double x = 0;
  double y = 0;
};

using TFloatPointArray = std::vector<TFloatPoint>;

// One part (or section) of a feature. `Count` is the index of the last used point (a part of n
// points has n - 1); the point array may be longer. The writers use only the points and the last
// index; the other members serve the tracing of cost bands.
struct TSegments {
  TFloatPointArray Points;
  double StartValue = 0;
  double EndValue = 0;
  uint8_t StartFlag = 0;
  uint8_t EndFlag = 0;
  intptr_t StartRef = 0;
  intptr_t EndRef = 0;
  int32_t Count = -1;

  // Makes room for points 0..lastIndex (never shrinks).
  void EnsureCapacity(int32_t lastIndex) {
    if (lastIndex >= 0 && Points.size() < static_cast<size_t>(lastIndex) + 1)
      Points.resize(static_cast<size_t>(lastIndex) + 1);
  }
};

using TSegmentsArray = std::vector<TSegments>;

}  // namespace qx
