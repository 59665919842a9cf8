/*
 * Turns an explicit network into the binary core files of a network folder, and can build such a
 * network from bare polylines. NumberFromPolylines merges equal ends into nodes and numbers them
 * by falling valency, the order WriteCoreFiles insists on. WriteCoreFiles checks the arrays,
 * derives valency counts and link slots, writes each file under a temporary name and renames them
 * only after the last one is closed. Failures travel as WriteError up to detail::Guarded, which
 * makes them a result code and text.
 */
#include "engine/qxnetwriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "common/platform/qxatomicfile.h"
#include "common/platform/qxplatform.h"
#include "engine/qxinout.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"
#include "engine/qxnetwriter_internal.h"

namespace qx::netwriter {

namespace nf = netformat;

namespace {

using detail::CodedWords;
using detail::WriteError;

void OpenOrThrow(platform::AtomicFile& f, const std::string& path) {
  if (!f.Create(path)) throw WriteError(err::FileError, "cannot create " + path + ": " + f.Error());
}

// Closing leaves the file under its temporary name; a failure found here comes before any file has
// been moved into place.
void FinishOrThrow(platform::AtomicFile& f) {
  if (!f.Close()) throw WriteError(err::FileError, "cannot write " + f.FinalPath() + ": " + f.Error());
}

}  // namespace

// Nothing is created on disk before the arrays and the numbering have passed their checks; only
// the size limit of coord3.bin is tested later, with the other files already written.
int32_t WriteCoreFiles(const std::string& directory, const Network& net, const WriteOptions& options,
                       std::string* error) {
  return detail::Guarded(error, [&] {
    if (options.key < 0) throw WriteError(err::OutOfBounds, "negative key");
    const int64_t N = static_cast<int64_t>(net.NodeCount());
    const int64_t L = static_cast<int64_t>(net.LinkCount());
    if (net.y.size() != net.x.size() || net.to.size() != net.from.size() || net.length.size() != net.from.size())
      throw WriteError(err::General, "array sizes differ");
    if (N < 1 || N > 2147483646 || L > 2147483646) throw WriteError(err::General, "node or link count out of range");
    const bool shapes = !net.shapeStart.empty();
    if (shapes && net.shapeStart.size() != static_cast<size_t>(L) + 1)
      throw WriteError(err::General, "shapeStart must have L + 1 entries");

    // Valencies and the numbering rule: falling valency with the node number, none below 1.
    std::vector<int32_t> val(static_cast<size_t>(N) + 1, 0);
    // A loop adds two to its node's valency, one per end; a skipped object adds none but keeps its
    // link number.
    for (int64_t k = 0; k < L; ++k) {
      const int32_t f = net.from[static_cast<size_t>(k)], t = net.to[static_cast<size_t>(k)];
      if ((f == 0) != (t == 0) || f < 0 || t < 0 || f > N || t > N)
        throw WriteError(err::General, "link " + std::to_string(k + 1) + " has a bad end node");
      if (f == 0) continue;
      ++val[static_cast<size_t>(f)];
      ++val[static_cast<size_t>(t)];
    }
    int32_t V = 0;
    for (int64_t n = 1; n <= N; ++n) {
      const int32_t v = val[static_cast<size_t>(n)];
      if (v > nf::kMaxValency) throw WriteError(err::TooManyLinks, "node " + std::to_string(n) + " has too many links");
      if (v < 1) throw WriteError(err::General, "node " + std::to_string(n) + " has no link");
      // The falling order lets node.bin do without a valency per node: the loader rebuilds every
      // node's slot range from the class counts alone.
      if (n > 1 && v > val[static_cast<size_t>(n) - 1])
        throw WriteError(err::General, "nodes are not numbered by falling valency at node " + std::to_string(n));
      V = std::max(V, v);
    }
    std::vector<int32_t> C(static_cast<size_t>(V) + 2, 0);
    for (int64_t n = 1; n <= N; ++n) C[static_cast<size_t>(val[static_cast<size_t>(n)])]++;
    // Turns the counts into the number of nodes with valency k or more. Valencies 3, 1, 1, 1 start
    // as C[1] = 3, C[3] = 1 and end as C[3] = 1, C[2] = 1, C[1] = 4.
    for (int32_t k = V - 1; k >= 1; --k) C[static_cast<size_t>(k)] += C[static_cast<size_t>(k) + 1];

    // Slots in node order, each node's links ascending (a loop twice).
    std::vector<int64_t> first(static_cast<size_t>(N) + 2, 0);
    // Node n owns the slots from first[n] up to, not including, first[n + 1]. Valencies 3, 1, 1, 1
    // give 0, 3, 4, 5, 6 for first[1] to first[5].
    for (int64_t n = 1; n <= N; ++n)
      first[static_cast<size_t>(n) + 1] = first[static_cast<size_t>(n)] + val[static_cast<size_t>(n)];
    std::vector<int32_t> slots(static_cast<size_t>(first[static_cast<size_t>(N) + 1]));
    {
      // Holds each node's next free slot. Walking the links by rising number is what makes every
      // node's list ascend, which ValidateAdjacency demands on loading.
      std::vector<int64_t> fill(first.begin(), first.end());
      for (int64_t k = 1; k <= L; ++k) {
        const int32_t f = net.from[static_cast<size_t>(k - 1)], t = net.to[static_cast<size_t>(k - 1)];
        if (f == 0) continue;
        slots[static_cast<size_t>(fill[static_cast<size_t>(f)]++)] = static_cast<int32_t>(k);
        slots[static_cast<size_t>(fill[static_cast<size_t>(t)]++)] = static_cast<int32_t>(k);
      }
    }

    T32EnCoder coder(options.key);
    T32EnCoder* c = options.key != 0 ? &coder : nullptr;
    const std::string dir = directory;

    platform::AtomicFile nodeF, linkF, distF, coordF, coord3F;
    OpenOrThrow(nodeF, dir + nf::kNodeFile);
    {
      int32_t version = nf::kVersionCode;
      // The version and the coordinate system bypass CodedWords: the loader reads both without the
      // key and starts its keystream at V.
      nodeF.Append(&version, 4);
      std::string field = nf::CoordsysField(net.coordsys);
      nodeF.Append(field.data(), field.size());
      coder.Reset();
      CodedWords w(nodeF, c);
      w.Put(static_cast<uint32_t>(V));
      for (int32_t k = V; k >= 1; --k) w.Put(static_cast<uint32_t>(C[static_cast<size_t>(k)]));
      for (int32_t s : slots) w.Put(static_cast<uint32_t>(s));
      w.Flush();
      FinishOrThrow(nodeF);
    }
    OpenOrThrow(linkF, dir + nf::kLinkFile);
    {
      // The loader also starts each file at the beginning of the keystream; without the reset a
      // keyed link.bin would decode to garbage.
      coder.Reset();
      CodedWords w(linkF, c);
      for (int64_t k = 0; k < L; ++k) {
        w.Put(static_cast<uint32_t>(net.from[static_cast<size_t>(k)]));
        w.Put(static_cast<uint32_t>(net.to[static_cast<size_t>(k)]));
      }
      w.Flush();
      FinishOrThrow(linkF);
    }
    OpenOrThrow(distF, dir + nf::kDistFile);
    {
      coder.Reset();
      CodedWords w(distF, c);
      for (int64_t k = 0; k < L; ++k) {
        uint32_t bits;
        // Copies the float's bit pattern, so the length is keyed as a word and not converted to an
        // integer.
        std::memcpy(&bits, &net.length[static_cast<size_t>(k)], 4);
        w.Put(bits);
      }
      w.Flush();
      FinishOrThrow(distF);
    }
    OpenOrThrow(coordF, dir + nf::kCoordFile);
    {
      coder.Reset();
      CodedWords w(coordF, c);
      for (int64_t n = 0; n < N; ++n) {
        w.PutDouble(net.x[static_cast<size_t>(n)]);
        w.PutDouble(net.y[static_cast<size_t>(n)]);
      }
      w.Flush();
      FinishOrThrow(coordF);
    }
    if (options.writeCoord3) {
      OpenOrThrow(coord3F, dir + nf::kCoord3File);
      T32EnCoderArray pc(options.key);
      // Offsets are stored as Int32; readers take them as unsigned, so 4 GiB is the limit.
      const int64_t totalPoints = shapes ? net.shapeStart[static_cast<size_t>(L)] - net.shapeStart[0] : 0;
      // The offset table takes 4 bytes per link, each point 16. Two links with 1 and 3 inner
      // points get the offsets 8 and 24 in a file of 72 bytes.
      if (4 * L + 16 * totalPoints > 0xFFFFFFFFLL) throw WriteError(err::General, "coord3.bin would pass 4 GiB");
      std::vector<uint32_t> buf;
      // Flushing happens as soon as the size reaches the capacity, so the buffer never
      // reallocates.
      buf.reserve(1 << 18);
      int64_t position = 0;
      auto flush = [&]() {
        // The position counts the words already written and tells the coder where this block lies
        // in the file, so it may advance only after coding.
        pc.CodeBlock(buf.data(), buf.size(), position);
        if (!coord3F.Append(buf.data(), 4 * buf.size())) throw WriteError(err::FileError, "write failed");
        position += static_cast<int64_t>(buf.size());
        buf.clear();
      };
      int64_t offset = 4 * L;
      for (int64_t k = 0; k < L; ++k) {
        buf.push_back(static_cast<uint32_t>(offset));
        if (buf.size() == buf.capacity()) flush();
        if (shapes)
          offset += 16 * (net.shapeStart[static_cast<size_t>(k) + 1] - net.shapeStart[static_cast<size_t>(k)]);
      }
      if (shapes) {
        // Offsets are built from differences, so shapeStart may begin above 0; points before its
        // first entry are not written.
        for (int64_t p = net.shapeStart[0]; p < net.shapeStart[static_cast<size_t>(L)]; ++p) {
          uint32_t w[4];
          std::memcpy(w, &net.shapeXY[static_cast<size_t>(2 * p)], 16);
          for (uint32_t v : w) {
            buf.push_back(v);
            if (buf.size() == buf.capacity()) flush();
          }
        }
      }
      flush();
      FinishOrThrow(coord3F);
    }
    // Every file is complete: move them into place together.
    for (platform::AtomicFile* f : {&nodeF, &linkF, &distF, &coordF, &coord3F}) {
      // coord3F has no temporary path when it was not asked for, and is passed over.
      if (!f->TempPath().empty() && !f->Publish())
        throw WriteError(err::FileError, "cannot rename into " + f->FinalPath() + ": " + f->Error());
    }
  });
}

// The factor is captured by value, so the returned function stands on its own. Points (0, 0), (3,
// 4), (3, 10) sum to 5 + 6 = 11 before the factor; fewer than two points give 0.
LengthFunction PlanarLength(TCoordinate coord) {
  const float factor = TQXnetBase::UnitFactorOf(coord);
  return [factor](const double* p, size_t n) {
    double sum = 0;
    for (size_t i = 1; i < n; ++i) sum += std::hypot(p[2 * i] - p[2 * i - 2], p[2 * i + 1] - p[2 * i - 1]);
    return static_cast<float>(sum * factor);
  };
}

// Ends get provisional ids in order of appearance, and sorting by valency and position turns these
// into node numbers. Lines from (0, 0) to (1, 0), (0, 1) and (-1, 0) make the centre node 1, then
// (-1, 0), (0, 1) and (1, 0) nodes 2, 3 and 4.
Network NumberFromPolylines(const std::vector<std::vector<double>>& polylines, const LengthFunction& length,
                            const std::string& coordsys) {
  Network net;
  net.coordsys = coordsys;
  const size_t L = polylines.size();
  // Ends by exact coordinates (0.0 and -0.0 are one value).
  auto norm = [](double v) { return v == 0.0 ? 0.0 : v; };
  std::map<std::pair<double, double>, int64_t> ends;
  std::vector<std::pair<int64_t, int64_t>> endIds(L, {-1, -1});
  std::vector<std::pair<double, double>> pos;
  auto id = [&](double x, double y) {
    auto key = std::make_pair(norm(x), norm(y));
    // A known end keeps its first id, a new one gets the next index into pos. The map matches 0.0
    // and -0.0 by itself; norm makes the stored coordinate 0.0 for both.
    auto [it, added] = ends.emplace(key, static_cast<int64_t>(pos.size()));
    if (added) pos.push_back(key);
    return it->second;
  };
  for (size_t k = 0; k < L; ++k) {
    const auto& p = polylines[k];
    // Fewer than four numbers is fewer than two points; the id pair stays at -1, which marks the
    // skipped object in the loops below.
    if (p.size() < 4) continue;
    endIds[k] = {id(p[0], p[1]), id(p[p.size() - 2], p[p.size() - 1])};
  }
  std::vector<int32_t> val(pos.size(), 0);
  for (auto [a, b] : endIds) {
    if (a < 0) continue;
    ++val[static_cast<size_t>(a)];
    ++val[static_cast<size_t>(b)];
  }
  std::vector<int64_t> order(pos.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    if (val[static_cast<size_t>(a)] != val[static_cast<size_t>(b)])
      return val[static_cast<size_t>(a)] > val[static_cast<size_t>(b)];
    // Positions are distinct, so no two ids tie and the numbering does not depend on a stable
    // sort.
    return pos[static_cast<size_t>(a)] < pos[static_cast<size_t>(b)];
  });
  std::vector<int32_t> number(pos.size());
  for (size_t i = 0; i < order.size(); ++i) {
    number[static_cast<size_t>(order[i])] = static_cast<int32_t>(i + 1);
    net.x.push_back(pos[static_cast<size_t>(order[i])].first);
    net.y.push_back(pos[static_cast<size_t>(order[i])].second);
  }
  net.shapeStart.push_back(0);
  for (size_t k = 0; k < L; ++k) {
    const auto& p = polylines[k];
    if (endIds[k].first < 0) {
      net.from.push_back(0);
      net.to.push_back(0);
      net.length.push_back(0.0f);
    } else {
      net.from.push_back(number[static_cast<size_t>(endIds[k].first)]);
      net.to.push_back(number[static_cast<size_t>(endIds[k].second)]);
      net.length.push_back(length(p.data(), p.size() / 2));
      // Leaves out the first and last point, which are nodes. Four points are eight numbers, so i
      // runs from 2 to 5 and yields two inner points.
      for (size_t i = 2; i + 2 < p.size(); ++i) net.shapeXY.push_back(p[i]);
    }
    // Pushed for skipped objects too, so that shapeStart ends with L + 1 entries, counted in
    // points and not in doubles.
    net.shapeStart.push_back(static_cast<int64_t>(net.shapeXY.size() / 2));
  }
  return net;
}

}  // namespace qx::netwriter
