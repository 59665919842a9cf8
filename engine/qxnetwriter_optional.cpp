// Writers of the optional files of a network folder from explicit data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "common/platform/qxatomicfile.h"
#include "common/platform/qxplatform.h"
#include "engine/qxinout.h"
#include "engine/qxnetformat.h"
#include "engine/qxnetwriter.h"
#include "engine/qxnetwriter_internal.h"
#include "engine/qxutil2.h"

namespace qx::netwriter {

namespace nf = netformat;

namespace {

using detail::Guarded;
using detail::WriteError;

// Takes a file through create, append and publish in one call. With zero bytes the append is
// skipped, yet the empty file is still put in place. It throws WriteError, so callers run it
// inside Guarded.
void WriteFile(const std::string& path, const void* data, size_t bytes) {
  platform::AtomicFile f;
  if (!f.Create(path)) throw WriteError(err::FileError, "cannot create " + path + ": " + f.Error());
  if ((bytes > 0 && !f.Append(data, bytes)) || !f.Publish())
    throw WriteError(err::FileError, "cannot write " + path + ": " + f.Error());
}

void CheckKey(int32_t key) {
  if (key < 0) throw WriteError(err::OutOfBounds, "negative key");
}

// Calls fn(x, y) for every vertex of link k (0-based): from-node, inner points, to-node.
template <typename Fn>
void ForEachVertex(const Network& net, size_t k, Fn&& fn) {
  // The link must not be a skipped object: with f = 0 the index f - 1 would wrap around. Callers
  // test the from-node first.
  const int32_t f = net.from[k], t = net.to[k];
  fn(net.x[static_cast<size_t>(f) - 1], net.y[static_cast<size_t>(f) - 1]);
  if (!net.shapeStart.empty())
    for (int64_t p = net.shapeStart[k]; p < net.shapeStart[k + 1]; ++p)
      fn(net.shapeXY[static_cast<size_t>(2 * p)], net.shapeXY[static_cast<size_t>(2 * p + 1)]);
  fn(net.x[static_cast<size_t>(t) - 1], net.y[static_cast<size_t>(t) - 1]);
}

// Makes sure that node numbers can serve as indexes, but lets skipped objects pass, so the loops
// over links still have to leave them out.
void CheckNetwork(const Network& net) {
  const size_t L = net.LinkCount(), N = net.NodeCount();
  if (net.to.size() != L || net.y.size() != N) throw WriteError(err::General, "array sizes differ");
  if (!net.shapeStart.empty() && net.shapeStart.size() != L + 1)
    throw WriteError(err::General, "shapeStart must have L + 1 entries");
  for (size_t k = 0; k < L; ++k) {
    const int32_t f = net.from[k], t = net.to[k];
    if (f < 0 || t < 0 || static_cast<size_t>(f) > N || static_cast<size_t>(t) > N || ((f == 0) != (t == 0)))
      throw WriteError(err::General, "link " + std::to_string(k + 1) + " has a bad end node");
  }
}

}  // namespace

// For LatLong each segment's central angle, taken in radians, times the earth's radius gives
// kilometres. The sum stays in double and is narrowed once at the end.
LengthFunction AirLength(TCoordinate coord) {
  if (coord != LatLong) return PlanarLength(coord);
  return [](const double* p, size_t n) {
    const double rad = kPi / 180.0;
    double sum = 0;
    for (size_t i = 1; i < n; ++i)
      sum += CentralAngle(p[2 * i - 2] * rad, p[2 * i - 1] * rad, p[2 * i] * rad, p[2 * i + 1] * rad) * kEarthRadiusKm;
    return static_cast<float>(sum);
  };
}

int32_t WriteCoord2(const std::string& directory, const Network& net, std::string* error) {
  return Guarded(error, [&] {
    CheckNetwork(net);
    // Four doubles per link, 32 bytes, also for skipped objects, whose zeros stay. The loader
    // ignores a coord2.bin of any other size.
    std::vector<double> out(4 * net.LinkCount(), 0.0);
    for (size_t k = 0; k < net.LinkCount(); ++k) {
      if (net.from[k] == 0) continue;
      std::vector<double> v;
      ForEachVertex(net, k, [&](double x, double y) {
        v.push_back(x);
        v.push_back(y);
      });
      const size_t n = v.size() / 2;
      // Both ends are in v, so n is at least 2. Vertices A, P, Q, B store P and Q; a straight link
      // A, B stores B for its from end and A for its to end.
      out[4 * k] = v[2];
      out[4 * k + 1] = v[3];
      out[4 * k + 2] = v[2 * (n - 2)];
      out[4 * k + 3] = v[2 * (n - 2) + 1];
    }
    WriteFile(directory + nf::kCoord2File, out.data(), 8 * out.size());
  });
}

// Sizes a grid over the box of all link vertices, collects links and then nodes per cell, and lays
// out header, running totals and entries in one buffer. ReadSpatialIndex checks this layout when
// loading, so the two must change together.
int32_t WriteSpatialIndex(const std::string& directory, const Network& net, int32_t linksPerCell, std::string* error) {
  return Guarded(error, [&] {
    CheckNetwork(net);
    const size_t L = net.LinkCount();
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    auto extend = [&](double x, double y) {
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    };
    for (size_t k = 0; k < L; ++k)
      if (net.from[k] != 0) ForEachVertex(net, k, extend);
    const auto grid = nf::SizeSpatialIndex(x0, y0, x1, y1, static_cast<int64_t>(L), linksPerCell);
    if (!grid) throw WriteError(err::General, "the vertices span no area");
    const nf::SpatialGrid& g = *grid;
    std::vector<std::vector<int32_t>> cells(static_cast<size_t>(g.cells));
    auto add = [&](int32_t value) {
      return [&, value](int32_t i, int32_t j) {
        // Cells are numbered column by column: with ny = 4, cell (2, 1) is number 2 * 4 + 1 = 9.
        auto& cell = cells[static_cast<size_t>(i) * static_cast<size_t>(g.ny) + static_cast<size_t>(j)];
        // Comparing with the last entry is enough to keep out duplicates, because all segments of
        // one link are added before the next link starts.
        if (cell.empty() || cell.back() != value) cell.push_back(value);
      };
    };
    for (size_t k = 0; k < L; ++k) {
      if (net.from[k] == 0) continue;
      bool first = true;
      double px = 0, py = 0;
      auto toCells = add(static_cast<int32_t>(k + 1));
      ForEachVertex(net, k, [&](double x, double y) {
        // The first vertex only sets px and py; a link of n vertices adds n - 1 segments.
        if (!first) nf::AddSegmentToGrid(g, px, py, x, y, toCells);
        first = false;
        px = x;
        py = y;
      });
    }
    // Nodes are numbered on from L: with L = 5 the second node is entry 7. Adding them after all
    // links puts them last in each cell, so the loader can keep one position per cell where its
    // nodes begin.
    for (size_t n = 0; n < net.NodeCount(); ++n) {
      // The loader repeats this GridIndex calculation and refuses a node listed in another cell.
      const int32_t i = nf::GridIndex(net.x[n], g.minX, g.w, g.nx), j = nf::GridIndex(net.y[n], g.minY, g.h, g.ny);
      add(static_cast<int32_t>(L + n + 1))(i, j);
    }
    std::vector<unsigned char> out(56);
    const double head[6] = {g.minX, g.minY, g.maxX, g.maxY, g.w, g.h};
    std::memcpy(out.data(), head, 48);
    std::memcpy(out.data() + 48, &g.nx, 4);
    std::memcpy(out.data() + 52, &g.ny, 4);
    std::vector<int32_t> words;
    int64_t total = 0;
    for (const auto& c : cells) {
      total += static_cast<int64_t>(c.size());
      // Tested before the narrowing cast. Cells with 2, 0 and 3 entries store the totals 2, 2 and
      // 5, so an empty cell repeats the total before it.
      if (total > 2147483647) throw WriteError(err::General, "too many index entries");
      words.push_back(static_cast<int32_t>(total));
    }
    for (const auto& c : cells) words.insert(words.end(), c.begin(), c.end());
    // The loader demands exactly this size: the header of 56 bytes, then 4 bytes per cell and per
    // entry.
    out.resize(56 + 4 * words.size());
    std::memcpy(out.data() + 56, words.data(), 4 * words.size());
    WriteFile(directory + nf::kSpatialIndexFile, out.data(), out.size());
  });
}

int32_t WriteAttributes(const std::string& directory, const std::vector<uint16_t>& words, int32_t key,
                        std::string* error) {
  return Guarded(error, [&] {
    CheckKey(key);
    // A copy, because the coder works in place and the caller's words are const.
    std::vector<uint16_t> out(words);
    T32EnCoder coder(key);
    coder.CodeBlock16(out.data(), out.size());
    WriteFile(directory + nf::kAttributeFile, out.data(), 2 * out.size());
  });
}

namespace {
// Serves the files with one byte per link. The key is tested here, so callers need not do it, but
// they must run this inside Guarded.
void WriteBytesCoded(const std::string& path, const std::vector<uint8_t>& values, int32_t key) {
  CheckKey(key);
  std::vector<uint8_t> out(values);
  T32EnCoder coder(key);
  coder.CodeBlock8(out.data(), out.size());
  WriteFile(path, out.data(), out.size());
}
}  // namespace

int32_t WriteHierarchy(const std::string& directory, const std::vector<uint8_t>& levels, int32_t key,
                       std::string* error) {
  return Guarded(error, [&] { WriteBytesCoded(directory + nf::kHierarchyFile, levels, key); });
}

int32_t WriteLimit(const std::string& directory, int32_t slot, const std::vector<uint8_t>& values, int32_t key,
                   std::string* error) {
  return Guarded(error, [&] {
    if (slot < 1 || slot > nf::kLimitSlots) throw WriteError(err::OutOfBounds, "limit slot out of range");
    WriteBytesCoded(directory + nf::LimitFileName(slot), values, key);
  });
}

// Links refer to names by 1-based record number. The names "B", "A", "", "B" become the records "
// ", "A", "B", and the links store 3, 2, 1, 3.
int32_t WriteRoadNames(const std::string& directory, int32_t pair, const std::vector<std::string>& names, int32_t key,
                       std::string* error) {
  return Guarded(error, [&] {
    CheckKey(key);
    if (pair < 1 || pair > nf::kRoadFilePairs) throw WriteError(err::OutOfBounds, "pair out of range");
    std::map<std::string, int32_t> numbers;  // ordered by bytes
    size_t width = 0;
    for (const auto& n : names) {
      const std::string& name = n.empty() ? std::string(" ") : n;
      numbers.emplace(name, 0);
      width = std::max(width, name.size());
    }
    width = std::min<size_t>(width, nf::kMaxRoadNameWidth);
    std::vector<char> records;
    int32_t next = 1;
    for (auto& [name, number] : numbers) {
      // Numbers can be given only once the map is complete, since a later name may sort before
      // earlier ones. Record r starts at (r - 1) * width and is filled up with zero bytes.
      number = next++;
      const size_t at = records.size();
      records.resize(at + width, '\0');
      std::memcpy(records.data() + at, name.data(), std::min(width, name.size()));
    }
    std::vector<int32_t> refs;
    refs.reserve(names.size());
    // Needs the same blank for an empty name as the first loop, or the lookup would throw.
    for (const auto& n : names) refs.push_back(numbers.at(n.empty() ? std::string(" ") : n));
    T32EnCoder coder(key);
    // Only the references are keyed; the name records go out plain.
    coder.CodeBlock32(refs.data(), refs.size());
    WriteFile(directory + nf::RoadNameFileName(pair), records.data(), records.size());
    WriteFile(directory + nf::RoadNumberFileName(pair), refs.data(), 4 * refs.size());
  });
}

namespace {
// Records: (index of the link with the r-th key, key of link r + 1).
void WriteIndex(const std::string& path, int32_t width, const std::vector<std::string>& keyFields,
                const std::vector<int32_t>& order) {
  // Width 0 marks integer keys of 4 bytes. Each record joins two independent columns, with 0-based
  // link indexes: the keys 30, 10, 20 have the order 1, 2, 0 and give the records (1, 30), (2,
  // 10), (0, 20). Every key field must hold at least K bytes.
  const size_t K = width == 0 ? 4 : static_cast<size_t>(width);
  std::vector<unsigned char> out(4 + (K + 4) * keyFields.size());
  std::memcpy(out.data(), &width, 4);
  for (size_t r = 0; r < keyFields.size(); ++r) {
    std::memcpy(out.data() + 4 + (K + 4) * r, &order[r], 4);
    std::memcpy(out.data() + 8 + (K + 4) * r, keyFields[r].data(), K);
  }
  WriteFile(path, out.data(), out.size());
}
}  // namespace

int32_t WriteExternIdsInteger(const std::string& directory, const std::vector<int32_t>& keys, std::string* error) {
  return Guarded(error, [&] {
    std::vector<std::string> fields;
    std::vector<std::pair<int32_t, std::string>> sortKeys;  // value, then the link number as text
    for (size_t k = 0; k < keys.size(); ++k) {
      fields.emplace_back(reinterpret_cast<const char*>(&keys[k]), 4);
      sortKeys.emplace_back(keys[k], std::to_string(k + 1));
    }
    std::vector<int32_t> order(keys.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k);
    // Among equal keys the link numbers compare as text, so link 10 comes before link 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return sortKeys[static_cast<size_t>(a)] < sortKeys[static_cast<size_t>(b)]; });
    WriteIndex(directory + nf::kIndexFile, 0, fields, order);
  });
}

int32_t WriteExternIdsText(const std::string& directory, const std::vector<std::string>& keys, int32_t width,
                           std::string* error) {
  return Guarded(error, [&] {
    // Width 0 must not get through, since WriteIndex would take it for integer keys.
    if (width < 1 || width > nf::kMaxExternIdWidth) throw WriteError(err::OutOfBounds, "key width out of range");
    std::vector<std::string> fields, lines;
    for (size_t k = 0; k < keys.size(); ++k) {
      std::string cut = keys[k].substr(0, static_cast<size_t>(width));
      std::string field = cut;
      field.resize(static_cast<size_t>(width), '\0');
      fields.push_back(field);
      // The cut key is padded twice: with zero bytes for the file, with blanks for sorting. At
      // width 4 the key "AB" of link 3 sorts as "AB  ,3". The blanks matter for bytes below the
      // blank: "AB" followed by a tab sorts before plain "AB".
      cut.resize(static_cast<size_t>(width), ' ');
      lines.push_back(cut + "," + std::to_string(k + 1));
    }
    std::vector<int32_t> order(keys.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k);
    // Keys that are equal after the cut are ordered by the text behind the comma, so again link 10
    // precedes link 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return lines[static_cast<size_t>(a)] < lines[static_cast<size_t>(b)]; });
    WriteIndex(directory + nf::kIndexFile, width, fields, order);
  });
}

}  // namespace qx::netwriter
