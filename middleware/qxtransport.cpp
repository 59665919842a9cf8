// The TCP transports of the server: listeners on one accept thread, and one thread per connection
// that logs the client in and then serves its requests one after the other.
//
// A connection costs one descriptor, its socket: the connection thread reads and writes it without
// blocking and waits for it through the platform's socket wait, with the deadline of whatever it
// is waiting for (login, the rest of a frame, the next request, the client reading a reply). All
// sockets belong to one io_context that nobody runs, so no connection has an event queue of its
// own. Other threads only shut a socket down (under the connection's lock) to end a wait early.
#include <algorithm>
#include <asio.hpp>
#include <cstring>
#include <list>

#include "common/platform/qxplatform.h"
#include "common/qxascii.h"
#include "middleware/qxprotocol.h"
#include "middleware/qxserver.h"

namespace qx::mw {

namespace {

using asio::ip::tcp;

constexpr size_t kReadChunk = 1u << 20;
constexpr size_t kMaxRefusing = 8;
constexpr uint32_t kLoginFrameLimit = 64 * 1024;
// The longest single wait; a stop that the shutdown of the socket does not wake (some systems
// leave a waiting select alone) is noticed after it.
constexpr int kWaitSliceMs = 200;
// The last word to a client that is being closed must not hold the thread up.
constexpr int kFarewellWriteMs = 1000;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

using ascii::Upper;

// Text from a peer, made safe for one log line.
std::string Printable(const std::string& s, size_t maxLength = 200) {
  std::string out;
  for (unsigned char c : s.substr(0, maxLength)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  if (s.size() > maxLength) out += "...";
  return out;
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

TClock::time_point After(int ms) {
  return ms > 0 ? TClock::now() + std::chrono::milliseconds(ms) : TClock::time_point::max();
}

bool WouldBlock(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Logged-in connections per user, against the per-user cap.
class TUserSlots {
 public:
  explicit TUserSlots(TServer& server) : server_(server) {}
  // Connections the open-files limit leaves room for (after the descriptors kept for the rest).
  std::atomic<int64_t> fileRoom{INT64_MAX};

  // The connection cap in force.
  int64_t Cap() const { return std::max<int64_t>(1, std::min<int64_t>(server_.Settings().maxConnections, fileRoom)); }

  bool Take(const std::string& user) {
    int64_t cap = server_.Settings().maxConnectionsPerUser;
    if (cap <= 0) cap = (3 * Cap() + 3) / 4;
    std::lock_guard<std::mutex> lock(mutex_);
    int& n = counts_[user];
    if (n >= cap) return false;
    ++n;
    return true;
  }
  void Give(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(user);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

 private:
  TServer& server_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace

class TConnection {
 public:
  TConnection(TServer& server, TUserSlots& slots, const TTransportSettings& transport, uint64_t id, tcp::socket socket)
      : server_(server), slots_(slots), transport_(transport), id_(id), socket_(std::move(socket)) {
    std::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // A blocking socket would make every deadline of the connection meaningless.
    socket_.non_blocking(true, ec);
    if (ec) throw std::system_error(ec, "Cannot set up the connection");
    handle_ = static_cast<intptr_t>(socket_.native_handle());
  }

  tcp::socket& Socket() { return socket_; }
  std::thread& Thread() { return thread_; }
  bool Finished() const { return finished_.load(); }
  // A connection beyond the cap: it only tells the client so and closes.
  void SetRefusing() { refusing_ = true; }
  bool Refusing() const { return refusing_; }

  void Run() {
    try {
      if (refusing_) {
        Send(proto::MakeError(0, code::TooManyConnections, "Too many connections."), true, kFarewellWriteMs);
        closing_ = true;
      } else {
        Serve();
      }
      // Only a close of our own making after an error may leave unread input behind.
      if (closing_ && !broken_) LingeringClose();
    } catch (const std::exception& e) {
      server_.Log(TLogKind::Error, "Connection " + identity_.remoteLocation + " ended by an error: " + e.what());
    } catch (...) {
      server_.Log(TLogKind::Error, "Connection " + identity_.remoteLocation + " ended by an unknown error");
    }
    if (userSlot_) slots_.Give(identity_.user);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::error_code ec;
      socket_.close(ec);
    }
    finished_ = true;
  }

  // Ends the connection: at once when it waits for a request (or `force`), else after the reply
  // of the request it is serving.
  void RequestStop(bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    if (force) forceStop_ = true;
    if ((reading_ || force) && socket_.is_open()) {
      std::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
    }
    wake_.notify_all();
  }

 private:
  enum class TExpired { None, Login, Frame, Idle, Write };

  // Waits until the socket is ready, at most until `deadline`. False when the deadline passed
  // (`expired_` tells which), a stop was asked for, or the wait failed.
  bool WaitReady(bool forWrite, TClock::time_point deadline, TExpired reason) {
    for (;;) {
      if (forWrite ? forceStop_.load() : stopRequested_.load()) return false;
      const TClock::time_point now = TClock::now();
      if (now >= deadline) {
        expired_ = reason;
        return false;
      }
      int ms = kWaitSliceMs;
      if (deadline != TClock::time_point::max())
        ms = static_cast<int>(
            std::min<int64_t>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
      int r = platform::WaitSocket(handle_, forWrite, ms);
      if (r != 0) return r > 0;
    }
  }

  // What a read waits for now, and until when.
  std::pair<TClock::time_point, TExpired> ReadDeadline() const {
    if (frameStarted_) {
      if (!loggedIn_ && loginDeadline_ < frameDeadline_) return {loginDeadline_, TExpired::Login};
      return {frameDeadline_, TExpired::Frame};
    }
    if (!loggedIn_) return {loginDeadline_, TExpired::Login};
    return {idleDeadline_, TExpired::Idle};
  }

  void StartFrame() {
    frameStarted_ = true;
    frameDeadline_ = After(server_.Settings().frameTimeoutMs);
  }

  // Reads what the socket has, at least one byte, at most `n`; 0 when the connection ended.
  size_t ReadSome(uint8_t* p, size_t n) {
    for (;;) {
      std::error_code ec;
      size_t got = socket_.read_some(asio::buffer(p, n), ec);
      if (!ec && got > 0) {
        if (!frameStarted_) StartFrame();
        return got;
      }
      if (!WouldBlock(ec)) return 0;
      auto [deadline, reason] = ReadDeadline();
      if (!WaitReady(false, deadline, reason)) return 0;
    }
  }

  bool ReadExact(uint8_t* p, size_t n) {
    return readAhead_.ReadExact(p, n, [this](uint8_t* q, size_t k) { return ReadSome(q, k); });
  }

  // Writes all of `bytes`. The time-out counts from the last progress, so a large reply to a slow
  // but reading client goes through while one that is never read ends the connection.
  bool WriteBytes(const std::string& bytes, int timeoutMs) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    TClock::time_point deadline = After(timeoutMs);
    while (left > 0) {
      std::error_code ec;
      size_t k = socket_.write_some(asio::buffer(p, left), ec);
      if (!ec) {
        p += k;
        left -= k;
        if (k > 0) deadline = After(timeoutMs);
        continue;
      }
      if (!WouldBlock(ec) || !WaitReady(true, deadline, TExpired::Write)) {
        if (expired_ == TExpired::Write)
          server_.Log(TLogKind::Warning, "Connection " + identity_.remoteLocation + " closed: a reply of " +
                                             std::to_string(bytes.size()) + " bytes was not read within " +
                                             std::to_string(timeoutMs) + " ms");
        broken_ = true;
        closing_ = true;
        return false;
      }
    }
    return true;
  }

  // Reads one frame. False when the connection ended, a deadline passed or a stop was asked
  // for; EProtocolError on a frame that breaks the format.
  bool ReadFrame(std::string& payload, bool& hadCrc) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) return false;
      reading_ = true;
    }
    struct TEndRead {
      TConnection& c;
      ~TEndRead() {
        std::lock_guard<std::mutex> lock(c.mutex_);
        c.reading_ = false;
      }
    } endRead{*this};
    // A frame that was read ahead with the previous one has already begun.
    frameStarted_ = false;
    if (readAhead_.Buffered() > 0) StartFrame();
    idleDeadline_ = After(server_.Settings().idleTimeoutMs);
    uint8_t head[8];
    if (!ReadExact(head, 4)) return false;
    // Before the login only small frames are needed; nobody unknown makes us buffer megabytes.
    TWireLimits limits = server_.Settings().limits;
    if (!loggedIn_) limits.maxFrameSize = std::min(limits.maxFrameSize, kLoginFrameLimit);
    TFrameHeader h = ParseFrameHeader(head, limits);
    hadCrc = h.hasCrc;
    if (h.hasCrc) {
      if (!ReadExact(head + 4, 4)) return false;
    } else if (transport_.verifyTransfer) {
      throw EProtocolError("Frame without the CRC that transfer verification requires");
    }
    // Grow the buffer as the data arrives, so that a header that only claims a large frame
    // costs no memory.
    payload.clear();
    while (payload.size() < h.length) {
      size_t chunk = std::min<size_t>(kReadChunk, h.length - payload.size());
      size_t at = payload.size();
      payload.resize(at + chunk);
      if (!ReadExact(reinterpret_cast<uint8_t*>(payload.data() + at), chunk)) return false;
    }
    if (h.hasCrc && Crc32(payload.data(), payload.size()) != GetUInt32BE(head + 4))
      throw EProtocolError("Frame CRC mismatch");
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopRequested_;
  }

  bool Send(const TVariant& message, bool withCrc, int timeoutMs = -1) {
    if (broken_) return false;
    std::string payload;
    try {
      payload = EncodeMessage(message, server_.Settings().limits);
    } catch (const EMiddlewareError& e) {
      // Only a result can be too large; tell the client instead.
      int32_t requestId = proto::IsIntegerAt(message, 1) ? message[1].AsInteger() : 0;
      int32_t state = proto::IsIntegerAt(message, 2) ? message[2].AsInteger() : -1;
      payload = EncodeMessage(proto::MakeError(requestId, e.Code(), e.what(), state), server_.Settings().limits);
    }
    std::string frame = MakeFrame(payload, withCrc);
    std::string().swap(payload);
    return WriteBytes(frame, timeoutMs < 0 ? server_.Settings().writeTimeoutMs : timeoutMs);
  }

  void SendErrorAndClose(int32_t code, const std::string& message) {
    Send(proto::MakeError(0, code, message), true, kFarewellWriteMs);
    closing_ = true;
  }

  // Closing a socket whose peer is still sending makes the system reset the connection, and the
  // reset may destroy our last message (the reason for closing) before the peer has read it. So
  // the sending side is shut first and the peer's data drained until it closes too, for a short
  // while at most.
  void LingeringClose() {
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = true;
    }
    const TClock::time_point deadline = TClock::now() + std::chrono::seconds(2);
    uint8_t sink[4096];
    size_t drained = 0;
    while (drained <= (1u << 20)) {
      size_t n = socket_.read_some(asio::buffer(sink), ec);
      if (!ec) {
        drained += n;
        continue;
      }
      if (!WouldBlock(ec) || !WaitReady(false, deadline, TExpired::None)) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = false;
  }

  // Tells the client why its connection ends when a deadline has passed, and logs it.
  void ReportExpiry() {
    const std::string who =
        "Connection " + identity_.remoteLocation + (loggedIn_ ? " of user '" + identity_.user + "'" : std::string());
    std::string log, text;
    switch (expired_) {
      case TExpired::Login:
        log = " closed: no login in time";
        text = "No login in time.";
        break;
      case TExpired::Frame:
        log = " closed: a frame was not completed within " + std::to_string(server_.Settings().frameTimeoutMs) + " ms";
        text = "Frame not completed in time.";
        break;
      case TExpired::Idle:
        log = " closed: idle for " + std::to_string(server_.Settings().idleTimeoutMs / 1000) + " s";
        text = "Connection idle too long.";
        break;
      default:
        return;
    }
    server_.Log(expired_ == TExpired::Idle ? TLogKind::Info : TLogKind::Warning, who + log);
    SendErrorAndClose(code::TimedOut, text);
  }

  // Waits (interruptibly) before the answer to a failed login.
  void LoginPause() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(std::max(0, server_.Settings().loginFailDelayMs)),
                   [this] { return stopRequested_.load(); });
  }

  void LoginFailed(bool withCrc, const std::string& why) {
    ++failures_;
    std::string text = "Login failed for user '" + Printable(loginUser_, 64) + "' from " + identity_.remoteLocation;
    if (!why.empty()) text += " (" + why + ")";
    server_.Log(TLogKind::Warning, text);
    scram_.reset();
    LoginPause();
    if (failures_ >= std::max(1, server_.Settings().maxLoginAttempts)) {
      server_.Log(TLogKind::Warning, "Connection " + identity_.remoteLocation + " closed after " +
                                         std::to_string(failures_) + " failed logins");
      Send(proto::MakeError(0, code::LoginFailed, "Login failed."), withCrc || transport_.verifyTransfer);
      closing_ = true;
      return;
    }
    Send(proto::MakeError(0, code::LoginFailed, "Login failed."), withCrc || transport_.verifyTransfer);
  }

  void HandleLogin(const TVariant& m, bool withCrc) {
    const bool crc = withCrc || transport_.verifyTransfer;
    switch (proto::KindOf(m)) {
      case proto::Hello: {
        if (m.Count() < 6 || !proto::IsStringAt(m, 1) || m[1].StringRef() != proto::kProtocolName ||
            !proto::IsIntegerAt(m, 2) || m[2].AsInteger() != proto::kProtocolVersion || !proto::IsStringAt(m, 3) ||
            m[3].StringRef() != proto::kMechanism || !proto::IsStringAt(m, 4) || !proto::IsStringAt(m, 5)) {
          server_.Log(TLogKind::Warning, "Connection " + identity_.remoteLocation +
                                             " speaks an unsupported protocol version or login mechanism");
          SendErrorAndClose(code::ProtocolError, "Unsupported protocol version or login mechanism.");
          return;
        }
        identity_.clientLocation = Printable(m[5].StringRef());
        scram_ = std::make_unique<TScramServer>(server_.Users(), server_.Secret());
        std::string serverFirst;
        try {
          serverFirst = scram_->ServerFirst(m[4].StringRef());
        } catch (const std::exception& e) {
          loginUser_ = scram_->User();
          LoginFailed(withCrc, e.what());
          return;
        }
        loginUser_ = scram_->User();
        Send(TVariant::MakeArray({TVariant(static_cast<int32_t>(proto::Challenge)), TVariant(serverFirst)}), crc);
        return;
      }
      case proto::Proof: {
        if (!scram_ || !proto::IsStringAt(m, 1)) {
          SendErrorAndClose(code::ProtocolError, "Login message out of order.");
          return;
        }
        std::string serverFinal;
        if (!scram_->ClientFinalOk(m[1].StringRef(), serverFinal)) {
          LoginFailed(withCrc, server_.Users().Empty() ? "no users are configured" : "");
          return;
        }
        const std::string user = scram_->User();
        scram_.reset();
        if (!slots_.Take(user)) {
          server_.Log(TLogKind::Warning, "Connection " + identity_.remoteLocation + " refused: user '" + user +
                                             "' has too many connections");
          SendErrorAndClose(code::TooManyConnections, "Too many connections of user '" + user + "'.");
          return;
        }
        userSlot_ = true;
        identity_.user = user;
        loggedIn_ = true;
        server_.Log(TLogKind::Debug, "User '" + identity_.user + "' logged in from " + identity_.remoteLocation +
                                         " (" + identity_.clientLocation + ")");
        Send(TVariant::MakeArray({TVariant(static_cast<int32_t>(proto::Welcome)), TVariant(serverFinal),
                                  TVariant(server_.Settings().uniqueIdentifier)}),
             crc);
        return;
      }
      case proto::Request:
        SendErrorAndClose(code::AccessDenied, "Not logged in.");
        return;
      default:
        SendErrorAndClose(code::ProtocolError, "Unexpected message before login.");
        return;
    }
  }

  void HandleRequest(const TVariant& m, bool withCrc) {
    const bool crc = withCrc || transport_.verifyTransfer;
    if (proto::KindOf(m) != proto::Request || m.Count() < 6 || !proto::IsIntegerAt(m, 1) ||
        !proto::IsStringAt(m, 2) || !proto::IsStringAt(m, 3) || !proto::IsIntegerAt(m, 4) || !m[5].IsArray()) {
      int32_t id = proto::IsIntegerAt(m, 1) ? m[1].AsInteger() : 0;
      Send(proto::MakeError(id, code::BadRequest, "Malformed request."), crc);
      return;
    }
    const int32_t requestId = m[1].AsInteger();
    // An answer with id 0 could not be told from the errors that concern the whole connection.
    if (requestId == 0) {
      Send(proto::MakeError(0, code::BadRequest, "Malformed request: request id 0."), crc);
      return;
    }
    TClientIdentity identity = identity_;
    identity.stateId = m[4].AsInteger();
    TVariant reply;
    try {
      TVariant result = server_.ServeRequest(identity, m[2].StringRef(), m[3].StringRef(), m[5].ArrayRef());
      reply = proto::MakeResult(requestId, identity.stateId, std::move(result));
    } catch (const EMiddlewareError& e) {
      int32_t state = e.Code() == code::StateLost ? -1 : identity.stateId;
      reply = proto::MakeError(requestId, e.Code(), e.what(), state);
    } catch (const std::exception& e) {
      reply = proto::MakeError(requestId, code::ServiceException, e.what(), identity.stateId);
    }
    Send(reply, crc);
  }

  void Serve() {
    std::error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    identity_.remoteLocation = ec ? std::string("unknown") : EndpointText(peer);
    identity_.connectionId = id_;
    loginDeadline_ = TClock::now() + std::chrono::seconds(std::max(1, server_.Settings().loginTimeout));
    if (server_.Users().Empty())
      server_.Log(TLogKind::Warning, "Connection from " + identity_.remoteLocation +
                                         ": no users are configured, so every login and request is refused");
    std::string payload;
    while (!closing_) {
      bool withCrc = false;
      TVariant message;
      try {
        if (!ReadFrame(payload, withCrc)) {
          ReportExpiry();
          return;
        }
        message = DecodeValue(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              server_.Settings().limits.maxDepth);
      } catch (const EProtocolError& e) {
        server_.Log(TLogKind::Warning,
                    "Protocol error from " + identity_.remoteLocation + ": " + e.what() + "; connection closed");
        SendErrorAndClose(code::ProtocolError, std::string("Protocol error: ") + e.what());
        return;
      }
      // A buffer grown by one large frame is not kept for the rest of the connection.
      if (payload.capacity() > 16 * TReadAhead::kSize) std::string().swap(payload);
      if (loggedIn_)
        HandleRequest(message, withCrc);
      else
        HandleLogin(message, withCrc);
      if (stopRequested_) return;
    }
  }

  TServer& server_;
  TUserSlots& slots_;
  TTransportSettings transport_;
  uint64_t id_;
  tcp::socket socket_;
  intptr_t handle_ = -1;
  TClock::time_point loginDeadline_{};
  TClock::time_point idleDeadline_{};
  TClock::time_point frameDeadline_{};
  bool frameStarted_ = false;
  TExpired expired_ = TExpired::None;
  TReadAhead readAhead_;
  std::thread thread_;
  std::atomic<bool> finished_{false};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool reading_ = false;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> forceStop_{false};

  bool closing_ = false;
  bool broken_ = false;  // a write failed: nothing more can be said to the client
  bool refusing_ = false;
  bool loggedIn_ = false;
  bool userSlot_ = false;
  int failures_ = 0;
  std::string loginUser_;
  std::unique_ptr<TScramServer> scram_;
  TClientIdentity identity_;
};

struct TServer::TNetwork {
  explicit TNetwork(TServer& s) : server(s), slots(s) {}

  TServer& server;
  TUserSlots slots;
  std::vector<TTransportSettings> transports;
  std::vector<uint16_t> ports;
  asio::io_context acceptCtx;
  // Owns the connection sockets; never run (each connection thread drives its own socket).
  asio::io_context connCtx;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<asio::steady_timer>> retryTimers;
  std::thread acceptThread;
  std::mutex connMutex;
  std::list<std::shared_ptr<TConnection>> connections;
  uint64_t nextId = 0;
  bool listening = false;
  // Accept thread only: failures since the last connection that was set up, and refusals.
  uint64_t acceptFailures = 0;
  TClock::time_point lastRefusalLog{};
  uint64_t refusalsNotLogged = 0;

  void Start() {
    ports.assign(transports.size(), 0);
    try {
      for (size_t i = 0; i < transports.size(); ++i) {
        const TTransportSettings& t = transports[i];
        tcp::endpoint ep(asio::ip::make_address(t.bindIP), static_cast<uint16_t>(t.bindPort));
        auto a = std::make_unique<tcp::acceptor>(acceptCtx);
        std::error_code ec;
        a->open(ep.protocol(), ec);
#ifndef _WIN32
        // Lets a restarted server take its port while old connections linger in TIME_WAIT. (On
        // Windows the same option would let another program take a port in use.)
        if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
#endif
        if (!ec) a->bind(ep, ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
          throw std::runtime_error("Cannot listen on " + t.bindIP + ":" + std::to_string(t.bindPort) + ": " +
                                   ec.message());
        ports[i] = a->local_endpoint().port();
        acceptors.push_back(std::move(a));
        retryTimers.push_back(std::make_unique<asio::steady_timer>(acceptCtx));
      }
    } catch (...) {
      acceptors.clear();
      retryTimers.clear();
      throw;
    }
    MeasureFileRoom();
    acceptFailures = 0;
    for (size_t i = 0; i < acceptors.size(); ++i) Accept(i);
    listening = true;
    acceptCtx.restart();
    acceptThread = std::thread([this] {
      // Nothing that goes wrong with one connection may end the listening for all others.
      for (;;) {
        try {
          acceptCtx.run();
          return;
        } catch (const std::exception& e) {
          server.Log(TLogKind::Error, std::string("Accept thread: ") + e.what());
        } catch (...) {
          server.Log(TLogKind::Error, "Accept thread: unknown error");
        }
      }
    });
  }

  // Every connection holds one descriptor; the networks, the log, the output files and the
  // refused connections need theirs too.
  void MeasureFileRoom() {
    const uint64_t limit = platform::RaiseOpenFileLimit();
    slots.fileRoom = INT64_MAX;
    if (limit == 0 || limit >= static_cast<uint64_t>(INT64_MAX)) return;
    const int64_t open = std::max<int64_t>(0, platform::OpenDescriptorCount());
    const int64_t fileRoom = static_cast<int64_t>(limit) - open - std::max(0, server.settings_.reservedFiles) -
                             static_cast<int64_t>(kMaxRefusing);
    slots.fileRoom = fileRoom;
    if (fileRoom < server.settings_.maxConnections)
      server.Log(TLogKind::Warning, "The open-files limit of " + std::to_string(limit) + " leaves room for " +
                                        std::to_string(std::max<int64_t>(1, fileRoom)) + " connections instead of " +
                                        std::to_string(server.settings_.maxConnections));
  }

  size_t Cap() const { return static_cast<size_t>(slots.Cap()); }

  void StopListening() {
    if (!listening) return;
    asio::post(acceptCtx, [this] {
      for (auto& a : acceptors) {
        std::error_code ec;
        a->close(ec);
      }
      for (auto& t : retryTimers) t->cancel();
    });
    acceptThread.join();
    acceptors.clear();
    retryTimers.clear();
    listening = false;
  }

  // A failure to accept or to set a connection up is logged once, not once per attempt: out of
  // descriptors, it would repeat many times a second.
  void NoteAcceptFailure(const std::string& why) {
    if (acceptFailures++ == 0) server.Log(TLogKind::Error, "Accepting a connection failed: " + why + "; retrying");
  }

  void NoteAcceptSuccess() {
    if (acceptFailures > 1)
      server.Log(TLogKind::Info, "Accepting connections again after " + std::to_string(acceptFailures) + " failures");
    acceptFailures = 0;
  }

  void Accept(size_t i) {
    acceptors[i]->async_accept(connCtx, [this, i](const std::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptors[i]->is_open()) return;
      if (ec) {
        // Out of descriptors or similar: wait a little instead of spinning on the same error.
        NoteAcceptFailure(ec.message());
        retryTimers[i]->expires_after(kAcceptRetry);
        retryTimers[i]->async_wait([this, i](const std::error_code& e) {
          if (!e && acceptors[i]->is_open()) Accept(i);
        });
        return;
      }
      try {
        Admit(i, std::move(socket));
      } catch (const std::exception& e) {
        NoteAcceptFailure(e.what());
      }
      Accept(i);
    });
  }

  void Admit(size_t i, tcp::socket socket) {
    Reap(false);
    std::lock_guard<std::mutex> lock(connMutex);
    size_t serving = 0, refusing = 0;
    for (const auto& c : connections) ++(c->Refusing() ? refusing : serving);
    auto conn = std::make_shared<TConnection>(server, slots, transports[i], ++nextId, std::move(socket));
    if (serving >= Cap()) {
      std::error_code ec;
      tcp::endpoint peer = conn->Socket().remote_endpoint(ec);
      // In a flood one line a second is enough, with the count of the ones not logged.
      const TClock::time_point now = TClock::now();
      if (now - lastRefusalLog >= std::chrono::seconds(1)) {
        std::string text =
            "Connection from " + (ec ? std::string("unknown") : EndpointText(peer)) + " refused: too many connections";
        if (refusalsNotLogged > 0) text += " (" + std::to_string(refusalsNotLogged) + " more refused before it)";
        server.Log(TLogKind::Warning, text);
        lastRefusalLog = now;
        refusalsNotLogged = 0;
      } else {
        ++refusalsNotLogged;
      }
      // A few short-lived threads tell refused clients why and close gently; in a flood the rest
      // get the same message written straight into their empty send buffer, and are closed.
      if (refusing >= kMaxRefusing) {
        std::string frame = MakeFrame(
            EncodeMessage(proto::MakeError(0, code::TooManyConnections, "Too many connections."), TWireLimits{}), true);
        conn->Socket().write_some(asio::buffer(frame), ec);
        conn->Socket().shutdown(tcp::socket::shutdown_send, ec);
        conn->Socket().close(ec);
        return;
      }
      conn->SetRefusing();
    }
    connections.push_back(conn);
    try {
      conn->Thread() = std::thread([c = conn.get()] { c->Run(); });
    } catch (...) {
      // No thread for it (the system's limit of threads): the socket closes with the object.
      connections.pop_back();
      throw;
    }
    NoteAcceptSuccess();
  }

  // Joins the threads of ended connections (all of them when `all`, waiting for each).
  void Reap(bool all) {
    std::list<std::shared_ptr<TConnection>> done;
    {
      std::lock_guard<std::mutex> lock(connMutex);
      for (auto it = connections.begin(); it != connections.end();) {
        if (all || (*it)->Finished()) {
          done.push_back(*it);
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done)
      if (c->Thread().joinable()) c->Thread().join();
  }

  void StopConnections(bool force) {
    std::lock_guard<std::mutex> lock(connMutex);
    for (auto& c : connections) c->RequestStop(force);
  }

  // Connections being served (not the ones being refused).
  size_t Count() {
    std::lock_guard<std::mutex> lock(connMutex);
    size_t n = 0;
    for (auto& c : connections)
      if (!c->Finished() && !c->Refusing()) ++n;
    return n;
  }

  // Waits until every connection thread has ended, at most until `deadline`.
  bool WaitFinished(TClock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(connMutex);
        bool all = true;
        for (auto& c : connections) all = all && c->Finished();
        if (all) return true;
      }
      if (TClock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// ---------------------------------------------------------------------------------------------
// TServer: construction, transports, switching on and off

TServer::TServer() : net_(std::make_unique<TNetwork>(*this)) {
  secret_.resize(32);
  RandomBytes(secret_.data(), secret_.size());
}

TServer::~TServer() {
  Shutdown();
  net_->Reap(true);
  for (TServiceDefinition* def : ServiceDefinitions()) {
    std::lock_guard<std::recursive_mutex> lock(def->mutex_);
    for (auto& s : def->instances_) FinaliseInstance(s.get());
    def->instances_.clear();
  }
}

size_t TServer::AddTransport(const TTransportSettings& settings) {
  if (Upper(settings.streamFormat) != "STANDARD")
    throw std::invalid_argument("Stream format '" + settings.streamFormat +
                                "' is not supported; the only stream format is STANDARD");
  std::error_code ec;
  asio::ip::make_address(settings.bindIP, ec);
  if (ec) throw std::invalid_argument("Bind address '" + settings.bindIP + "' is not an IP address");
  if (settings.bindPort < 0 || settings.bindPort > 65535)
    throw std::invalid_argument("Bind port " + std::to_string(settings.bindPort) + " is outside 0..65535");
  std::lock_guard<std::mutex> lock(activeMutex_);
  net_->transports.push_back(settings);
  return net_->transports.size() - 1;
}

void TServer::ClearTransports() {
  std::lock_guard<std::mutex> lock(activeMutex_);
  net_->transports.clear();
}

size_t TServer::TransportCount() const { return net_->transports.size(); }

uint16_t TServer::TransportPort(size_t index) const {
  if (index < net_->ports.size() && net_->listening) return net_->ports[index];
  return index < net_->transports.size() ? static_cast<uint16_t>(net_->transports[index].bindPort) : 0;
}

size_t TServer::ConnectionCount() const { return net_->Count(); }

bool TServer::LoadSecretFile(const std::string& path, std::string& error) {
  static const char* const kHex = "0123456789abcdef";
  platform::ReadFile file;
  if (file.Open(path)) {
    std::string text(80, '\0');
    int64_t n = file.ReadAt(0, text.data(), text.size());
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    TByteString secret;
    auto digit = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      const int hi = digit(text[i]), lo = digit(text[i + 1]);
      if (hi < 0 || lo < 0) break;
      secret.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (text.size() != 64 || secret.size() != 32) {
      error = "The secret file " + path + " does not hold 64 hexadecimal digits";
      return false;
    }
    secret_ = std::move(secret);
    return true;
  }
  if (platform::FileExists(path)) {
    error = "Cannot read the secret file " + path + ": " + file.Error();
    return false;
  }
  TByteString secret(32);
  RandomBytes(secret.data(), secret.size());
  std::string text;
  for (uint8_t b : secret) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += '\n';
  std::string why;
  if (!platform::CreateOwnerOnlyFile(path, text, why)) {
    // Another server may have made it at the same moment: then its secret is the one to use.
    if (platform::FileExists(path)) return LoadSecretFile(path, error);
    error = "Cannot create the secret file " + path + ": " + why;
    return false;
  }
  secret_ = std::move(secret);
  Log(TLogKind::Info, "Created the secret file " + path);
  return true;
}

void TServer::SetActive(bool active) {
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (active == active_) return;
  if (active) {
    if (shutDown_) throw std::logic_error("The server has been shut down");
    if (!settings_.secretFile.empty() && settings_.secretFile != secretFileLoaded_) {
      std::string error;
      if (!LoadSecretFile(settings_.secretFile, error)) throw std::runtime_error(error);
      secretFileLoaded_ = settings_.secretFile;
    }
    if (users_.Empty()) Log(TLogKind::Warning, "No users are configured: every login and request is refused");
    net_->Start();
    active_ = true;
  } else {
    net_->StopListening();
    net_->StopConnections(false);
    active_ = false;
  }
}

bool TServer::WaitForIdle(int seconds) {
  const auto deadline = TClock::now() + std::chrono::seconds(std::max(0, seconds));
  for (;;) {
    if (BusyInstances() == 0) return true;
    if (TClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TServer::Shutdown() {
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (shutDown_) return;
  if (active_) {
    net_->StopListening();
    net_->StopConnections(false);
    active_ = false;
  }
  // Requests that wait for an instance give up now; the running ones may finish.
  closing_ = true;
  for (TServiceDefinition* def : ServiceDefinitions()) {
    std::lock_guard<std::recursive_mutex> l(def->mutex_);
    def->changed_.notify_all();
  }
  const auto deadline = TClock::now() + std::chrono::seconds(std::max(0, settings_.shutdownWait));
  // Busy instances first; then the connections that still send their last replies.
  if (!WaitForIdle(settings_.shutdownWait)) {
    Log(TLogKind::Warning, "Requests still running after the shutdown wait; asking them to stop");
    for (TServiceDefinition* def : ServiceDefinitions()) {
      std::lock_guard<std::recursive_mutex> l(def->mutex_);
      for (auto& s : def->instances_)
        if (s->busy_) s->timedOut_ = true;
    }
  }
  net_->WaitFinished(deadline);
  net_->StopConnections(true);
  StopGarbageThread();
  for (TServiceDefinition* def : ServiceDefinitions()) {
    std::lock_guard<std::recursive_mutex> l(def->mutex_);
    shutDown_ = true;
    for (auto it = def->instances_.begin(); it != def->instances_.end();) {
      if ((*it)->busy_) {
        ++it;
      } else {
        FinaliseInstance(it->get());
        it = def->instances_.erase(it);
      }
    }
  }
  shutDown_ = true;
}

}  // namespace qx::mw
