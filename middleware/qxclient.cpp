/*
 * Blocks the caller on asio's asynchronous operations to run a request and answer protocol over
 * one TCP socket. Connect resolves the host, opens the socket and goes through the login exchange;
 * after that each call sends one frame and reads one frame back. Transport and protocol failures
 * close the connection before they raise, while an error the server returns for a call leaves it
 * open. State ids are kept per service under the upper-case name, read before a call and updated
 * after it. Nothing here locks, so two threads must not use one client at the same time.
 */
#include "common/qxascii.h"
#include "middleware/qxclient.h"

#include <asio.hpp>
#include <cstring>
#include <functional>

#include "middleware/qxmwerrors.h"
#include "middleware/qxprotocol.h"
#include "middleware/qxscram.h"

namespace qx::mw {

namespace {

using asio::ip::tcp;

using ascii::Upper;

}  // namespace

struct TClient::TImpl {
  // Declared before the socket, which is built on it and so has to be destroyed first.
  asio::io_context ctx;
  tcp::socket socket{ctx};
  bool open = false;
  bool timedOut = false;
  TReadAhead readAhead;
  TClientOptions options;

  // Closes before raising, so Connected() is already false when the caller catches the exception.
  // It leaves the client's states_ alone; those go at the next Close or Connect.
  [[noreturn]] void Fail(const std::string& text) {
    Close();
    throw EConnectionError(text);
  }

  // The error_code overload keeps close from throwing, so this also works on a socket that was
  // never opened. Bytes read ahead belong to the old stream and must not be parsed as the start of
  // the next one.
  void Close() {
    std::error_code ec;
    socket.close(ec);
    open = false;
    readAhead.Clear();
  }

  // Runs the io_context until `done`. When `timeoutMs` (> 0) passes first, `onTimeout` ends the
  // pending operation (default: closing the socket) and `timedOut` is set. The io_context's own
  // waiting keeps the time, not a timer (which on Windows would start a thread).
  void RunUntil(const bool& done, int timeoutMs, const std::function<void()>& onTimeout = {}) {
    // The completion handlers write to local variables of the calling method. The loop therefore
    // goes on after a time-out until the aborted operation has run its handler and set `done`;
    // returning earlier would leave the handler with dangling references.
    timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    bool ended = timeoutMs <= 0;
    // An io_context that has run out of work stays stopped, and run_one would then return 0 at
    // once without a restart.
    ctx.restart();
    while (!done) {
      size_t n = ended ? ctx.run_one() : ctx.run_one_until(deadline);
      if (n == 0) {
        if (!ended && std::chrono::steady_clock::now() >= deadline) {
          ended = true;
          timedOut = true;
          if (onTimeout) {
            onTimeout();
          } else {
            std::error_code ignored;
            socket.close(ignored);
          }
        }
        ctx.restart();
      }
    }
  }

  // asio::buffer only refers to `bytes`, which stays valid because RunUntil does not return before
  // the write has ended.
  void Write(const std::string& bytes, int timeoutMs) {
    std::error_code ec;
    bool done = false;
    asio::async_write(socket, asio::buffer(bytes), [&](const std::error_code& e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil(done, timeoutMs);
    if (timedOut) Fail("Timed out sending to the server");
    if (ec) Fail("Sending to the server failed: " + ec.message());
  }

  // Reads what the socket has: at least one byte, at most `n`.
  size_t ReadSome(uint8_t* p, size_t n, int timeoutMs) {
    std::error_code ec;
    size_t got = 0;
    bool done = false;
    socket.async_read_some(asio::buffer(p, n), [&](const std::error_code& e, size_t k) {
      ec = e;
      got = k;
      done = true;
    });
    RunUntil(done, timeoutMs);
    if (timedOut) Fail("Timed out waiting for the server");
    if (ec == asio::error::eof) Fail("The server closed the connection");
    if (ec) Fail("Receiving from the server failed: " + ec.message());
    return got;
  }

  // Exactly `n` bytes (ReadSome raises instead of reporting the end).
  void ReadExact(uint8_t* p, size_t n, int timeoutMs) {
    readAhead.ReadExact(p, n, [&](uint8_t* q, size_t k) { return ReadSome(q, k, timeoutMs); });
  }

  void Send(const TVariant& message, int timeoutMs) {
    std::string payload;
    try {
      payload = EncodeMessage(message, options.limits);
    } catch (const EMiddlewareError& e) {
      throw ERemoteError(e.Code(), e.what());  // nothing was sent; the connection stays usable
    }
    Write(MakeFrame(payload, options.verifyTransfer), timeoutMs);
  }

  // One deadline covers the whole message, not each read. With 10000 ms and a header that took
  // 4000, the payload has 6000 left.
  TVariant Receive(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
      if (timeoutMs <= 0) return 0;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // At least 1, because 0 would mean waiting without limit: 50 ms past the deadline gives -50,
      // which becomes 1.
      return static_cast<int>(std::max<int64_t>(1, ms));
    };
    uint8_t head[8];
    ReadExact(head, 4, left());
    TFrameHeader h;
    try {
      h = ParseFrameHeader(head, options.limits);
    } catch (const EProtocolError& e) {
      Fail(std::string("Bad frame from the server: ") + e.what());
    }
    // The checksum follows the first four bytes only when they announce it, so it cannot be read
    // together with them.
    if (h.hasCrc) ReadExact(head + 4, 4, left());
    std::string payload;
    while (payload.size() < h.length) {
      size_t at = payload.size();
      // Grows the payload by at most 1 MiB at a time, so a large announced length takes memory
      // only as data arrives. A length of 2500000 is read as 1048576, 1048576 and 402848 bytes.
      size_t chunk = std::min<size_t>(1u << 20, h.length - at);
      payload.resize(at + chunk);
      ReadExact(reinterpret_cast<uint8_t*>(payload.data() + at), chunk, left());
    }
    if (h.hasCrc && Crc32(payload.data(), payload.size()) != GetUInt32BE(head + 4))
      Fail("Bad frame from the server: CRC mismatch");
    // A checksum that is present is checked even if this client did not ask for one; a missing one
    // is refused only with verifyTransfer.
    if (!h.hasCrc && options.verifyTransfer) Fail("Bad frame from the server: CRC missing");
    try {
      return DecodeValue(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), options.limits.maxDepth);
    } catch (const EProtocolError& e) {
      Fail(std::string("Bad message from the server: ") + e.what());
    }
  }
};

TClient::TClient() : impl_(std::make_unique<TImpl>()) {}
TClient::~TClient() = default;

bool TClient::Connected() const { return impl_->open; }

void TClient::Close() {
  impl_->Close();
  states_.clear();
}

void TClient::Connect(const TClientOptions& options) {
  Close();
  TImpl& c = *impl_;
  c.options = options;
  // The limit starts anew for resolving, connecting and each message of the login.
  const int timeout = options.connectTimeoutMs;
  tcp::resolver resolver(c.ctx);
  std::error_code ec;
  tcp::resolver::results_type endpoints;
  bool done = false;
  resolver.async_resolve(options.host, std::to_string(options.port),
                         [&](const std::error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  // Nothing is pending on the socket yet, so a time-out has to cancel the resolver instead.
  c.RunUntil(done, timeout, [&] { resolver.cancel(); });
  if (c.timedOut || ec) {
    throw EConnectionError("Cannot resolve " + options.host + (ec ? ": " + ec.message() : std::string()));
  }
  done = false;
  asio::async_connect(c.socket, endpoints, [&](const std::error_code& e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  c.RunUntil(done, timeout);
  const std::string where = options.host + ":" + std::to_string(options.port);
  if (c.timedOut) c.Fail("Timed out connecting to " + where);
  if (ec) c.Fail("Cannot connect to " + where + ": " + ec.message());
  c.open = true;
  // Sends small request frames without waiting to merge them. A failure to set this is ignored.
  c.socket.set_option(tcp::no_delay(true), ec);

  std::string location = options.clientLocation;
  if (location.empty()) location = options.program + "@" + asio::ip::host_name(ec);

  // Throws on every path, so the code after a call to it handles only answers that are not errors.
  // Only the LoginFailed code becomes ELoginError; a missing code counts as 0 and gives
  // EConnectionError.
  auto loginError = [&](const TVariant& m) {
    // An error before the login completed: a refused login, or the server turned us away.
    std::string text = proto::IsStringAt(m, 3) ? m[3].StringRef() : std::string("Login failed.");
    int32_t code = proto::IsIntegerAt(m, 2) ? m[2].AsInteger() : 0;
    c.Close();
    if (code == code::LoginFailed) throw ELoginError(text);
    throw EConnectionError(text);
  };
  try {
    TScramClient scram(options.user, options.password);
    c.Send(TVariant::MakeArray({TVariant(static_cast<int32_t>(proto::Hello)), TVariant(proto::kProtocolName),
                                TVariant(proto::kProtocolVersion), TVariant(proto::kMechanism),
                                TVariant(scram.ClientFirst()), TVariant(location)}),
           timeout);
    TVariant m = c.Receive(timeout);
    if (proto::KindOf(m) == proto::Error) loginError(m);
    if (proto::KindOf(m) != proto::Challenge || !proto::IsStringAt(m, 1)) c.Fail("Unexpected answer to the login");
    std::string clientFinal;
    try {
      clientFinal = scram.ClientFinal(m[1].StringRef());
    } catch (const std::exception& e) {
      c.Close();
      throw ELoginError(std::string("Login failed: ") + e.what());
    }
    c.Send(TVariant::MakeArray({TVariant(static_cast<int32_t>(proto::Proof)), TVariant(clientFinal)}), timeout);
    m = c.Receive(timeout);
    if (proto::KindOf(m) == proto::Error) loginError(m);
    if (proto::KindOf(m) != proto::Welcome || !proto::IsStringAt(m, 1)) c.Fail("Unexpected answer to the login");
    // A Welcome alone is not enough: the server must also show, by its final SCRAM message, that
    // it knows the password.
    if (!scram.VerifyServerFinal(m[1].StringRef())) {
      c.Close();
      throw ELoginError("Login failed: the server could not prove that it knows the password");
    }
    serverIdentifier_ = proto::IsStringAt(m, 2) ? m[2].StringRef() : std::string();
  } catch (const ERemoteError& e) {
    c.Close();
    throw EConnectionError(e.what());
  }
}

// `stateId` goes out with the request and is overwritten from the answer, on success and, if the
// error carries one, on failure. It stays unchanged when the connection fails.
TVariant TClient::CallWithState(const std::string& service, const std::string& function, const TVariantArray& args,
                                int32_t& stateId) {
  TImpl& c = *impl_;
  if (!c.open) throw EConnectionError("Not connected");
  if (++nextRequestId_ <= 0) nextRequestId_ = 1;
  const int32_t id = nextRequestId_;
  c.Send(proto::MakeRequest(id, service, function, stateId, args), c.options.callTimeoutMs);
  TVariant m = c.Receive(c.options.callTimeoutMs);
  const int32_t kind = proto::KindOf(m);
  // The answer must carry the id of this request, so a result meant for another one is never
  // returned as this one's.
  if (kind == proto::Result && m.Count() >= 4 && proto::IsIntegerAt(m, 1) && m[1].AsInteger() == id &&
      proto::IsIntegerAt(m, 2)) {
    stateId = m[2].AsInteger();
    return std::move(m[3]);
  }
  if (kind == proto::Error && proto::IsIntegerAt(m, 1) && proto::IsIntegerAt(m, 2) && proto::IsStringAt(m, 3)) {
    if (m[1].AsInteger() == id) {
      if (proto::IsIntegerAt(m, 4)) stateId = m[4].AsInteger();
      throw ERemoteError(m[2].AsInteger(), m[3].StringRef());
    }
    c.Fail(m[3].StringRef());  // not about this request: the server is ending the connection
  }
  c.Fail("Unexpected answer from the server");
}

TVariant TClient::Call(const std::string& service, const std::string& function, const TVariantArray& args) {
  const std::string key = Upper(service);
  int32_t state = StateId(key);
  // Stores the id the server handed back; -1 removes the entry. If a first call returns 7, the
  // next one sends 7, and an answer of -1 makes the one after that start without a state.
  auto keep = [&] {
    if (state == -1)
      states_.erase(key);
    else
      states_[key] = state;
  };
  try {
    TVariant r = CallWithState(service, function, args, state);
    keep();
    return r;
  } catch (const ERemoteError&) {
    keep();
    throw;
  }
}

int32_t TClient::StateId(const std::string& service) const {
  auto it = states_.find(Upper(service));
  return it == states_.end() ? -1 : it->second;
}

void TClient::SetStateId(const std::string& service, int32_t stateId) {
  if (stateId == -1)
    states_.erase(Upper(service));
  else
    states_[Upper(service)] = stateId;
}

void TClient::ReleaseState(const std::string& service) {
  int32_t state = StateId(service);
  if (state == -1) return;
  // Forgotten before the call, so the entry is gone even if the release fails. CallWithState is
  // used rather than Call because Call would store the returned id again.
  states_.erase(Upper(service));
  CallWithState(service, "__RELEASESTATE", {}, state);
}

void TClient::ReleaseAllStates() {
  // Works on a copy, since ReleaseState erases from states_ and would invalidate the iterator of a
  // loop over it. An exception from one release ends the loop, and the services after it keep
  // their entries.
  std::map<std::string, int32_t> states = states_;
  for (const auto& [service, state] : states) ReleaseState(service);
}

}  // namespace qx::mw
