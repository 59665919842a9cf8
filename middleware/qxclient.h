// Client library: connects to a server, logs in with SCRAM-SHA-256 and calls service functions.
// A client keeps the client state of each stateful service it has used and sends it with the next
// call to that service, so consecutive calls share one state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "middleware/qxvariant.h"
#include "middleware/qxwire.h"

namespace qx::mw {

// The server could not be reached, closed the connection, broke the protocol, or a time-out passed.
class EConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The login was refused (wrong user or password) or the server could not prove its identity.
class ELoginError : public EConnectionError {
 public:
  using EConnectionError::EConnectionError;
};

// The server answered a call with an error.
class ERemoteError : public std::runtime_error {
 public:
  ERemoteError(int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

struct TClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 3000;
  std::string user;
  std::string password;
  // How the client describes itself to the server's logs; empty: "<program>@<host name>".
  std::string clientLocation;
  std::string program = "qxclient";
  // Send a CRC-32 with every frame (the server then answers with one too).
  bool verifyTransfer = true;
  int connectTimeoutMs = 10000;  // connecting and logging in
  int callTimeoutMs = 0;         // one call; 0 waits as long as the server takes
  TWireLimits limits;
};

class TClient {
 public:
  TClient();
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // Connects and logs in. Raises ELoginError for a refused login, EConnectionError otherwise.
  void Connect(const TClientOptions& options);
  bool Connected() const;
  // Closes the connection without releasing states (they end by the server's idle time).
  void Close();
  // Text the server reported as its identifier at login.
  const std::string& ServerIdentifier() const { return serverIdentifier_; }

  // Calls service.function(args). Returns the result; raises ERemoteError for the server's
  // error and EConnectionError when the connection fails (it is closed then).
  TVariant Call(const std::string& service, const std::string& function, const TVariantArray& args = {});
  // The same with the client state given and returned explicitly (-1 = none).
  TVariant CallWithState(const std::string& service, const std::string& function, const TVariantArray& args,
                         int32_t& stateId);

  // The state kept for a service (-1 = none).
  int32_t StateId(const std::string& service) const;
  void SetStateId(const std::string& service, int32_t stateId);
  // Asks the server to release the state kept for the service, and forgets it.
  void ReleaseState(const std::string& service);
  void ReleaseAllStates();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
  std::map<std::string, int32_t> states_;
  std::string serverIdentifier_;
  int32_t nextRequestId_ = 0;
};

}  // namespace qx::mw
