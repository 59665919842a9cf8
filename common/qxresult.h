// Result codes of the engine, the builders and the services: each code's name, number and text in
// one row, so a code cannot gain a name without a text or share its number with another code. The
// numbers are part of the interface (clients see them), so rows are never renumbered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace qx {

// X(name, number, text)
#define QX_RESULT_CODES(X)                                                                          \
  X(NoError, 0, "No error")                                                                         \
  X(NotLoaded, -10, "Network not loaded")                                                           \
  X(NoObjects, -12, "The source holds no objects")                                                  \
  X(InvalidShapefile, -13, "Invalid shapefile")                                                     \
  X(TooManyLinks, -14, "Too many links at one node (no more than 1900)")                            \
  X(WrongVersion, -15, "Wrong version code in network file")                                        \
  X(NotInTurnmode, -16, "Function not available in turnmode")                                       \
  X(CgfProtected, -17, "CGF file is password protected")                                            \
  X(OnlyTurnmode, -18, "Function only available in turnmode")                                       \
  X(ExternIdNotOpen, -19, "External ID not open - see externIDopen")                                \
  X(FieldNotFound, -20, "Field name not found in file")                                             \
  X(FieldNotDecimal, -21, "Field is not of type number/decimal 11.3")                               \
  X(FieldNotNumeric, -22, "Field is not numerical")                                                 \
  X(OutOfBounds, -30, "Number out of bounds")                                                       \
  X(LoadFailed, -31, "Could not load network: wrong path, file not found etc.")                     \
  X(FileError, -32, "File could not be found, opened, created etc")                                 \
  X(NotFound, -33, "Node2 / link2 not found")                                                       \
  X(NoNodeIndex, -34, "No node index created")                                                      \
  X(RouteNotReady, -35, "Route not ready")                                                          \
  X(RouteIndex, -36, "Route index out of bounds")                                                   \
  X(NoResults, -37, "No results calculated")                                                        \
  X(NotConnected, -38, "Nodes in subnet or node=0")                                                 \
  X(NoExtraVar, -39, "Function ExtraVarCreate has not been called")                                 \
  X(General, -40, "General error")                                                                  \
  X(OutOfMemory, -41, "Out of memory")                                                              \
  X(Internal, -42, "Internal error")                                                                \
  X(NoSpatialIndex, -44, "No spatial index found (spatialindex.bin)")                               \
  X(NoLink, -45, "No link found")                                                                   \
  X(NoCoord3, -46, "No coordinate file found (coord3.bin)")                                         \
  X(Encrypted, -47, "Not possible with encrypted files")                                            \
  X(RoadFileOpen, -48, "Road file is already open")                                                 \
  X(RoadFileNotOpen, -49, "Road file is not open")                                                  \
  X(Cancelled, -50, "Cancelled by user")                                                            \
  X(RecordCount, -51, "Number of records in file do not match network")                             \
  X(Subnets, -52, "The network contains subnets")                                                   \
  X(NotImplemented, -53, "(Not implemented yet)")                                                   \
  X(NoSolution, -54, "No solution found, increase factor in function CPP")                          \
  X(NotInList, -55, "One or more nodes or locations are not defined in list")                       \
  X(OnlyShortestFastest, -56, "Only shortest or fastest route can be processed with this function") \
  X(NoVrp, -57, "Function VRPcreate has not been called")                                           \
  X(VrpLimits, -58, "VRP solution not possible - limits too tight")                                 \
  X(IsoStepsTooBig, -59, "Isochrone steps too big - no output")                                     \
  X(LimitFileSize, -60, "Limit files has wrong size")                                               \
  X(Lambda, -61, "Invalid 'lambda' parameter")                                                      \
  X(OutsideWindow, -62, "Coordinate not within valid window")                                       \
  X(NoHierarchy, -63, "Call hierarchyload first")                                                   \
  X(NoLinkResult, -64, "Call SetLinkResult first")

// The codes by name; a function's contract names the codes it can answer.
namespace err {
// Each row becomes a typed constant, so err::LoadFailed is an int32_t of -31. A name used twice
// would define the same constant twice and stop the build here, which is why CodesValid compares
// only numbers and texts. Being inline, the constants can sit in a header that many sources
// include.
#define QX_RESULT_CONSTANT(name, number, text) inline constexpr int32_t name = number;
QX_RESULT_CODES(QX_RESULT_CONSTANT)
#undef QX_RESULT_CONSTANT
}  // namespace err

// One row of the table. Both views point at string literals, which live as long as the program, so
// ResultText and ResultName can hand them out without copying and callers may keep them.
struct TResultCode {
  int32_t code;
  std::string_view name;
  std::string_view text;
};

// The same list expanded a second time, now as data: the LoadFailed row becomes {-31,
// "LoadFailed", "Could not load network: ..."}, with #name turning the identifier into its own
// text. The array takes its size from the rows, so a new code needs one new X line and nothing
// else.
inline constexpr TResultCode kResultCodes[] = {
#define QX_RESULT_ROW(name, number, text) {number, #name, text},
    QX_RESULT_CODES(QX_RESULT_ROW)
#undef QX_RESULT_ROW
};

// Text of a number outside the table.
inline constexpr std::string_view kUndefinedResultText = "Not defined";

namespace resultdetail {
// Checks the table while compiling, so a bad row never reaches a running program. It has to stay
// constexpr, and with it what it calls, or the static_assert below cannot evaluate it.
constexpr bool CodesValid() {
  for (size_t i = 0; i < std::size(kResultCodes); ++i) {
    // A positive number is refused because some functions return a code in place of their result:
    // TQXnetBase::Speed answers either a speed or a code, and only the sign tells them apart. A
    // text equal to the one for unknown numbers is refused because a known code would then read
    // like an unknown one.
    if (kResultCodes[i].code > 0 || kResultCodes[i].text.empty() || kResultCodes[i].text == kUndefinedResultText)
      return false;
    // Compares each row with the rows before it, so every pair is looked at once. The number of
    // comparisons grows with the square of the table, but the compiler alone pays for it.
    for (size_t j = 0; j < i; ++j)
      if (kResultCodes[j].code == kResultCodes[i].code || kResultCodes[j].text == kResultCodes[i].text) return false;
  }
  return true;
}
}  // namespace resultdetail
// Must stand after both the table and kUndefinedResultText, since the check reads the two of them.
// A failure stops every source that includes this header.
static_assert(resultdetail::CodesValid(),
              "every result code needs a text of its own and a number of its own, zero or below");

// The text of a code; "Not defined" for a number without a row.
constexpr std::string_view ResultText(int32_t code) {
  // A plain scan is enough for a table this short, and as the numbers are unique the first match
  // is the only one. ResultText(-33) gives "Node2 / link2 not found"; ResultText(-11) finds no row
  // and falls through to "Not defined".
  for (const TResultCode& c : kResultCodes)
    if (c.code == code) return c.text;
  // Never empty, so a message can be built from the result without a test.
  return kUndefinedResultText;
}

// The name of a code ("LoadFailed"); empty for a number without a row.
constexpr std::string_view ResultName(int32_t code) {
  // Gives the identifier used in err, without the namespace: -50 gives "Cancelled".
  for (const TResultCode& c : kResultCodes)
    if (c.code == code) return c.name;
  // A default view has length 0 and a null data pointer, so test it with empty() before passing
  // data() to anything that expects a C string.
  return {};
}

}  // namespace qx
