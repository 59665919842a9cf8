// The messages that travel in frames: each one MessagePack array whose first element is its
// kind. Shared by the server's transport and the client library; docs/protocol.md has the table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "middleware/qxvariant.h"

namespace qx::mw::proto {

inline constexpr const char* kProtocolName = "QXMW";
inline constexpr int32_t kProtocolVersion = 1;
inline constexpr const char* kMechanism = "SCRAM-SHA-256";

enum TKind : int32_t {
  Hello = 1,      // C->S [1, "QXMW", 1, "SCRAM-SHA-256", client-first-message, client location]
  Challenge = 2,  // S->C [2, server-first-message]
  Proof = 3,      // C->S [3, client-final-message]
  Welcome = 4,    // S->C [4, server-final-message, server identifier]
  Request = 5,    // C->S [5, request id, service, function, state id, [arguments...]]
  Result = 6,     // S->C [6, request id, state id, result]
  Error = 7,      // S->C [7, request id (0: not tied to a request), code, message, state id]
};

// The kind of a message: an array whose first element is an integer; 0 for anything else.
inline int32_t KindOf(const TVariant& m) {
  if (!m.IsArray() || m.Count() == 0 || !m[0].IsInteger()) return 0;
  return m[0].AsInteger();
}

// Element i is a string / an integer.
inline bool IsStringAt(const TVariant& m, size_t i) { return m.Count() > i && m[i].IsString(); }
inline bool IsIntegerAt(const TVariant& m, size_t i) { return m.Count() > i && m[i].IsInteger(); }

// Arguments and results may be large: they are moved into the message, never copied twice.
inline TVariant MakeRequest(int32_t requestId, const std::string& service, const std::string& function,
                            int32_t stateId, TVariantArray args) {
  TVariantArray m;
  m.reserve(6);
  m.emplace_back(static_cast<int32_t>(Request));
  m.emplace_back(requestId);
  m.emplace_back(service);
  m.emplace_back(function);
  m.emplace_back(stateId);
  m.emplace_back(std::move(args));
  return TVariant(std::move(m));
}

inline TVariant MakeResult(int32_t requestId, int32_t stateId, TVariant result) {
  TVariantArray m;
  m.reserve(4);
  m.emplace_back(static_cast<int32_t>(Result));
  m.emplace_back(requestId);
  m.emplace_back(stateId);
  m.push_back(std::move(result));
  return TVariant(std::move(m));
}

inline TVariant MakeError(int32_t requestId, int32_t code, const std::string& message, int32_t stateId = -1) {
  return TVariant::MakeArray({TVariant(static_cast<int32_t>(Error)), TVariant(requestId), TVariant(code),
                              TVariant(message), TVariant(stateId)});
}

}  // namespace qx::mw::proto
