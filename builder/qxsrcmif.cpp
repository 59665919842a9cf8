// MapInfo MIF: the header up to "DATA" (its last CoordSys line is the network's coordinate
// system), then one object per statement. A statement is recognised by the first word of its
// line only, so the text of a label or of a text object never starts an object of its own, and
// the parts of a collection belong to their collection.
#include <algorithm>
#include <string_view>
#include <vector>

#include "common/qxascii.h"
#include "builder/qxbuildfile.h"
#include "builder/qxdatfile.h"
#include "gis/qxgiswriter.h"
#include "engine/qxnetformat.h"
#include "builder/qxsourcefile.h"
#include "builder/qxsources.h"

namespace qx::builder {

namespace {

using ascii::Upper;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The words of a line into `words`, whose room is kept from line to line.
void Words(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i >= line.size()) break;
    size_t e = i;
    while (e < line.size() && !Blank(line[e])) ++e;
    words.emplace_back(line, i, e - i);
    i = e;
  }
}

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Statements of the data section that begin an object.
bool ObjectKeyword(const std::string& w) {
  static constexpr std::string_view kWords[] = {"POINT", "LINE",      "PLINE",   "REGION",     "ARC",        "TEXT",
                                                "RECT",  "ROUNDRECT", "ELLIPSE", "MULTIPOINT", "COLLECTION", "NONE"};
  for (std::string_view k : kWords)
    if (w == k) return true;
  return false;
}

// Statements that may be parts of a collection.
bool PartKeyword(const std::string& w) { return w == "REGION" || w == "PLINE" || w == "MULTIPOINT"; }

struct TMIFObject {
  enum Kind { Link, TooFewVertices, Skipped };
  Kind kind = Skipped;
  int32_t code = TNWBuild::kNotPolyline;
  int64_t count = 0;
  std::vector<double> xy;  // a link's vertices; the first vertex of a polyline of one vertex
};

class TMIFParser {
 public:
  explicit TMIFParser(const std::string& path) : path_(path), lines_(path) {}

  // Reads the header up to its "DATA" line; the last CoordSys line (trimmed), empty without one.
  std::string ReadHeader() {
    std::string coordsys;
    while (!lines_.Eof()) {
      const std::string& line = Next();
      const std::string upper = Upper(line);
      if (Trimmed(upper) == "DATA") break;
      if (upper.find("COORDSYS") != std::string::npos) coordsys = Trimmed(line);
    }
    return coordsys;
  }

  // The next object; false at the end of the file.
  bool NextObject(TMIFObject& o) {
    while (!lines_.Eof()) {
      Words(Next(), words_);
      const std::vector<std::string>& words = words_;
      if (words.empty()) continue;
      const std::string keyword = Upper(words[0]);
      if (!ObjectKeyword(keyword)) continue;
      if (partsLeft_ > 0 && PartKeyword(keyword)) {
        --partsLeft_;
        continue;
      }
      partsLeft_ = 0;
      ++object_;
      o.xy.clear();
      o.kind = TMIFObject::Skipped;
      o.code = TNWBuild::kNotPolyline;
      o.count = 0;
      if (keyword == "COLLECTION") {
        int32_t parts = 0;
        if (words.size() >= 2 && TryStrToInt(words[1], parts) && parts > 0) partsLeft_ = parts;
        return true;
      }
      if (keyword == "PLINE") {
        if (words.size() >= 2 && Upper(words[1]) == "MULTIPLE") {
          o.code = TNWBuild::kParts;
          o.count = words.size() >= 3 ? Count(words[2]) : Count(CountLine());
          return true;
        }
        // The vertex count follows the keyword, or stands on the next line.
        const int64_t n = words.size() >= 2 ? Count(words[1]) : Count(CountLine());
        o.count = n;
        if (n < 2) {
          // The one vertex of such a polyline is still read (it enters the bounding box).
          if (n == 1) ReadVertex(o.xy);
          o.kind = TMIFObject::TooFewVertices;
          o.code = TNWBuild::kTooFewVertices;
          return true;
        }
        o.xy.reserve(static_cast<size_t>(2 * std::min<int64_t>(n, 1 << 16)));
        for (int64_t i = 0; i < n; ++i) ReadVertex(o.xy);
        o.kind = TMIFObject::Link;
        return true;
      }
      if (keyword == "LINE") {
        if (words.size() < 5)
          throw ENWBuildError(err::General, "Object " + std::to_string(object_) + " (line " + std::to_string(lineNo_) +
                                                " of " + path_ + ") is a LINE without its four coordinates");
        for (size_t i = 1; i <= 4; ++i) o.xy.push_back(Number(words[i]));
        o.kind = TMIFObject::Link;
        o.count = 2;
        return true;
      }
      return true;  // not a polyline
    }
    return false;
  }

  double Share() const {
    return lines_.FileSize() > 0 ? static_cast<double>(lines_.BytesRead()) / static_cast<double>(lines_.FileSize()) : 1.0;
  }

 private:
  // The next line, valid until the next call.
  const std::string& Next() {
    ++lineNo_;
    lines_.ReadLine(line_);
    return line_;
  }
  std::string Where() const { return " (line " + std::to_string(lineNo_) + " of " + path_ + ")"; }

  // The line that holds a count which its statement left out.
  std::string CountLine() {
    if (lines_.Eof()) throw EStreamError(path_ + " ends inside object " + std::to_string(object_));
    return Trimmed(Next());
  }
  int64_t Count(const std::string& word) {
    int32_t n = 0;
    if (!TryStrToInt(word, n) || n < 0)
      throw ENWBuildError(err::General,
                          "Object " + std::to_string(object_) + Where() + " has no valid count: '" + word + "'");
    return n;
  }
  double Number(const std::string& word) {
    double v = 0;
    if (!GISTryStrToFloat(word, v))
      throw ENWBuildError(err::General, "Object " + std::to_string(object_) + Where() + " holds '" + word +
                                            "' where a coordinate belongs");
    return v;
  }
  void ReadVertex(std::vector<double>& xy) {
    if (lines_.Eof()) throw EStreamError(path_ + " ends inside object " + std::to_string(object_));
    const std::string& line = Next();
    Words(line, vertexWords_);
    const std::vector<std::string>& words = vertexWords_;
    if (words.size() < 2)
      throw ENWBuildError(err::General, "Object " + std::to_string(object_) + Where() + " has a vertex line '" + line +
                                            "' without two coordinates");
    xy.push_back(Number(words[0]));
    xy.push_back(Number(words[1]));
  }

  std::string path_;
  TStringsFileStream lines_;
  int64_t lineNo_ = 0;
  int64_t object_ = 0;
  int64_t partsLeft_ = 0;
  // The words of the statement line and of a vertex line, apart so that reading a vertex never
  // changes the words of the statement it belongs to.
  std::vector<std::string> words_, vertexWords_;
  std::string line_;
};

class TMIFSource : public TNWSource {
 public:
  explicit TMIFSource(std::string stem) : path_(SourcePath(stem, ".mif")) {}
  const TNWProgressPlan& Plan() const override { return kMIFProgressPlan; }

  void ReadEnds(TNWBuild& b) override {
    b.ReportLine(ExpandFileName(path_));
    TMIFParser p(path_);
    const std::string coordsys = p.ReadHeader();
    b.SetCoordsys(coordsys.empty() ? std::string(kMIFDefaultCoordsys) : coordsys);
    b.ReportCoordSysBlock();
    TMIFObject o;
    while (!b.Failed() && p.NextObject(o)) {
      switch (o.kind) {
        case TMIFObject::Link:
          b.Pass1Link(o.xy.data(), o.xy.size() / 2);
          break;
        case TMIFObject::TooFewVertices:
          if (o.xy.size() >= 2) b.ExtendBox(o.xy[0], o.xy[1]);
          b.Pass1Skipped(TNWBuild::kTooFewVertices, o.count);
          break;
        default:
          b.Pass1Skipped(o.code, o.count);
      }
      b.ReportProgress(ProgressShare(Plan().Pass1End, p.Share()));
    }
  }

  void WriteLinks(TNWBuild& b) override {
    TMIFParser p(path_);
    p.ReadHeader();
    TMIFObject o;
    const TNWProgressPlan& plan = Plan();
    while (!b.Failed() && p.NextObject(o)) {
      if (o.kind == TMIFObject::Link)
        b.Pass2Link(o.xy.data(), o.xy.size() / 2);
      else
        b.Pass2Skipped();
      b.ReportProgress(plan.Pass2Base + ProgressShare(plan.Pass2Span, p.Share()));
    }
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<TNWSource> CreateMIFSource(const std::string& stem) { return std::make_unique<TMIFSource>(stem); }

}  // namespace qx::builder
