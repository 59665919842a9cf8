// Synthetic road-like networks for benchmarks and large tests: a jittered grid of streets in
// metres, some links missing, some with inner vertices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/qxnetwriter.h"

namespace qx::bench {

struct GenOptions {
  int64_t links = 1000;  // exact number of links written
  uint64_t seed = 1;
  int32_t key = 0;
  double spacing = 100.0;  // metres between grid streets
  bool optional = true;    // also spatialindex.bin, attribute.bin and road-name pair 1
};

// Attribute words of a generated network: speed classes 1 to 8, about one link in eight one-way
// (either way), one in fifty a roundabout link.
std::vector<uint16_t> GenerateAttributes(size_t links, uint64_t seed);
// Road names: one per link, a few thousand distinct ones.
std::vector<std::string> GenerateRoadNames(size_t links, uint64_t seed);

// Builds the network in memory (nodes numbered as the topology build numbers them).
netwriter::Network GenerateGrid(const GenOptions& options);

// Generates and writes a network folder; returns 0 or a result code with `error` set.
int32_t GenerateFolder(const std::string& directory, const GenOptions& options, std::string* error = nullptr);

}  // namespace qx::bench
