// What the three request services share: their version and maker texts, the request table that
// the request entry dispatches through, argument conversion by the type words of the syntax
// texts, and the nested array that carries a feature table back to the client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/qxascii.h"
#include "middleware/qxserver.h"
#include "middleware/qxvariant.h"
#include "server/qxdmmain.h"

namespace qx {

class TGISArray;

inline constexpr const char* kQXServiceVersion = "3.23.1";
inline constexpr const char* kQXServiceAuthor = "QX route server developers";
inline constexpr const char* kQXServiceAssistance =
    "Route server of the QX routing engine. Questions and reports: the maintainers of the QX route server.";

// One request of a service: the name as the function list shows it (the dispatch name is its
// upper-case form), the syntax text and the argument count it requires (no syntax text: the
// handler checks nothing), and the handler.
template <typename S>
struct TQXRequest {
  const char* name;
  const char* syntax;  // nullptr: no syntax text
  int32_t required;
  TVariant (*handler)(S& service, const TVariantArray& args);
};

// Looks a request up by its name as a client sent it; nullptr when the service has none of that name.
template <typename S>
const TQXRequest<S>* FindRequest(const std::vector<TQXRequest<S>>& table, const std::string& function) {
  static const std::map<std::string, const TQXRequest<S>*> byName = [&table] {
    std::map<std::string, const TQXRequest<S>*> m;
    for (const auto& r : table) m.emplace(ascii::Upper(r.name), &r);
    return m;
  }();
  const auto it = byName.find(ascii::Upper(function));
  return it == byName.end() ? nullptr : it->second;
}

// The function list of the service texts: each name in double quotes, joined by commas.
std::string QuotedList(const std::vector<std::string>& names);

// Argument k converted by the type word of its syntax item; a value that does not convert raises
// the variant's conversion error.
inline int32_t ArgInt(const TVariantArray& args, size_t k) { return args.at(k).AsInteger(); }
inline double ArgDouble(const TVariantArray& args, size_t k) { return args.at(k).AsDouble(); }
inline float ArgSingle(const TVariantArray& args, size_t k) { return args.at(k).AsSingle(); }
inline bool ArgBool(const TVariantArray& args, size_t k) { return args.at(k).AsBoolean(); }
inline std::string ArgString(const TVariantArray& args, size_t k) { return args.at(k).AsString(); }

// Result values of the widths the clients expect.
inline TVariant ResInt(int32_t v) { return TVariant(v); }
inline TVariant ResDouble(double v) { return TVariant(v); }
inline TVariant ResInt8(int8_t v) { return TVariant(v); }
inline TVariant ResByte(uint8_t v) { return TVariant(v); }

// The feature table as the nested array clients read: ["v03.00", columns, objects], each column
// [name, type, width, decimals], each object [attribute values, parts], each part a list of
// [x, y] double pairs. Only the first Count records are sent.
TVariant GISArrayResult(const TGISArray& array);

// Runs a service's handler for `function`: the missing-arguments check of its syntax text, then the
// handler; a name the table lacks goes to the middleware's "not available" error.
template <typename S>
TVariant DispatchRequest(S& service, const std::vector<TQXRequest<S>>& table, const std::string& function,
                         const mw::TClientIdentity& client, const TVariantArray& args) {
  const TQXRequest<S>* r = FindRequest(table, function);
  if (!r) return service.mw::TService::ProcessRequest(function, client, args);
  if (r->syntax) CheckArgs(args, r->required, r->syntax);
  return r->handler(service, args);
}

// Writes the ERROR line of a failed request of `service` (`function` as the client sent it).
void LogRequestException(const std::string& service, const std::string& function, const std::string& message);

}  // namespace qx
