// Error codes and exception classes of the middleware. The codes travel to clients in error
// replies; their numbers are part of the wire protocol (docs/protocol.md) and never change.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qx::mw {

namespace code {
constexpr int32_t ServiceException = 100100;       // a service raised an exception; the message is its text
constexpr int32_t FunctionNotAvailable = 100101;   // "Function '<name>' not available"
constexpr int32_t ServiceNotAvailable = 100102;    // unknown or disabled service
constexpr int32_t StateLost = 100103;              // "State lost."
constexpr int32_t AccessDenied = 100104;           // the user may not use the service, or not logged in
constexpr int32_t ServiceBusy = 100105;            // no free instance within the wait time
constexpr int32_t ServerStopping = 100106;         // the server is being switched off
constexpr int32_t BadRequest = 100107;             // a well-formed frame with a message of the wrong shape
constexpr int32_t LoginFailed = 100108;            // "Login failed."
constexpr int32_t ProtocolError = 100109;          // bad frame, CRC, size, nesting or encoding; closes
constexpr int32_t TooManyConnections = 100110;     // connection cap reached; closes
constexpr int32_t ResultTooLarge = 100111;         // the result exceeds the frame size or nesting depth
constexpr int32_t TimedOut = 100112;               // no login, frame or request in time; closes
constexpr int32_t TooManyStates = 100113;          // the user holds its share of a service's states
}  // namespace code

// An error with a protocol code; services may raise it to choose the code their client sees
// (any other std::exception reaches the client as code::ServiceException with its message).
class EMiddlewareError : public std::runtime_error {
 public:
  EMiddlewareError(int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

// A frame or value that breaks the wire format; the connection that sent it is closed.
class EProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qx::mw
