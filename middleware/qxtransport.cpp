// The TCP transports of the server: listeners on one accept thread, and one thread per connection
// that logs the client in and then serves its requests one after the other.
//
// Every connection thread owns an io_context of its own and drives its socket with asynchronous
// operations that it runs to completion itself. Other threads never touch the socket; they post a
// close to that io_context, which is how a blocked read is ended when the server switches off.
#include <asio.hpp>
#include <cstring>
#include <list>

#include "common/qxascii.h"
#include "middleware/qxprotocol.h"
#include "middleware/qxserver.h"

namespace qx::mw {

namespace {

using asio::ip::tcp;

constexpr size_t kReadChunk = 1u << 20;
constexpr size_t kMaxRefusing = 8;
constexpr uint32_t kLoginFrameLimit = 64 * 1024;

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

}  // namespace

class TConnection {
 public:
  TConnection(TServer& server, const TTransportSettings& transport, uint64_t id)
      : server_(server), transport_(transport), id_(id), socket_(ctx_) {}

  tcp::socket& Socket() { return socket_; }
  std::thread& Thread() { return thread_; }
  bool Finished() const { return finished_.load(); }
  // A connection beyond the cap: it only tells the client so and closes.
  void SetRefusing() { refusing_ = true; }
  bool Refusing() const { return refusing_; }

  void Run() {
    try {
      if (refusing_) {
        Send(proto::MakeError(0, code::TooManyConnections, "Too many connections."), true);
        closing_ = true;
      } else {
        Serve();
      }
      // Only a close of our own making after an error may leave unread input behind.
      if (closing_) LingeringClose();
    } catch (const std::exception& e) {
      server_.Log(TLogKind::Error, "Connection " + identity_.remoteLocation + " ended by an error: " + e.what());
    }
    std::error_code ec;
    socket_.close(ec);
    finished_ = true;
  }

  // Ends the connection: at once when it waits for a request (or `force`), else after the reply
  // of the request it is serving.
  void RequestStop(bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    if (reading_ || force) asio::post(ctx_, [this] {
        std::error_code ec;
        socket_.close(ec);
      });
    wake_.notify_all();
  }

 private:
  // Runs the io_context until `done`. When the deadline (if any) passes first, the socket is
  // closed, which ends the pending operation with an error; `expired` tells so. Deadlines use the
  // io_context's own waiting instead of timers, which on Windows would cost a thread each.
  void RunUntil(const bool& done, TClock::time_point deadline = TClock::time_point::max(),
                bool* expired = nullptr) {
    ctx_.restart();
    bool closed = false;
    while (!done) {
      size_t n = deadline == TClock::time_point::max() || closed ? ctx_.run_one() : ctx_.run_one_until(deadline);
      if (n == 0) {
        if (!closed && deadline != TClock::time_point::max() && TClock::now() >= deadline) {
          closed = true;
          if (expired) *expired = true;
          std::error_code ignored;
          socket_.close(ignored);
        }
        ctx_.restart();
      }
    }
  }

  // The deadline of reads: the end of the login time while not logged in.
  TClock::time_point ReadDeadline() const { return loggedIn_ ? TClock::time_point::max() : loginDeadline_; }

  // Reads what the socket has, at least one byte, at most `n`; 0 when the connection ended.
  size_t ReadSome(uint8_t* p, size_t n) {
    std::error_code ec;
    size_t got = 0;
    bool done = false;
    socket_.async_read_some(asio::buffer(p, n), [&](const std::error_code& e, size_t k) {
      ec = e;
      got = k;
      done = true;
    });
    bool expired = false;
    RunUntil(done, ReadDeadline(), &expired);
    if (expired)
      server_.Log(TLogKind::Warning, "Connection " + identity_.remoteLocation + " closed: no login in time");
    return ec ? 0 : got;
  }

  bool ReadExact(uint8_t* p, size_t n) {
    return readAhead_.ReadExact(p, n, [this](uint8_t* q, size_t k) { return ReadSome(q, k); });
  }

  bool WriteBytes(const std::string& bytes) {
    std::error_code ec;
    bool done = false;
    asio::async_write(socket_, asio::buffer(bytes), [&](const std::error_code& e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil(done);
    return !ec;
  }

  // Reads one frame. False when the connection ended or a stop was asked for; EProtocolError on
  // a frame that breaks the format.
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

  bool Send(const TVariant& message, bool withCrc) {
    std::string payload;
    try {
      payload = EncodeMessage(message, server_.Settings().limits);
    } catch (const EMiddlewareError& e) {
      // Only a result can be too large; tell the client instead.
      int32_t requestId = proto::IsIntegerAt(message, 1) ? message[1].AsInteger() : 0;
      int32_t state = proto::IsIntegerAt(message, 2) ? message[2].AsInteger() : -1;
      payload = EncodeMessage(proto::MakeError(requestId, e.Code(), e.what(), state), server_.Settings().limits);
    }
    return WriteBytes(MakeFrame(payload, withCrc));
  }

  void SendErrorAndClose(int32_t code, const std::string& message) {
    Send(proto::MakeError(0, code, message), true);
    closing_ = true;
  }

  // Closing a socket whose peer is still sending makes the system reset the connection, and the
  // reset may destroy our last message (the reason for closing) before the peer has read it. So
  // the sending side is shut first and the peer's data drained until it closes too, for a short
  // while at most.
  void LingeringClose() {
    std::error_code ec;
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    const TClock::time_point deadline = TClock::now() + std::chrono::seconds(2);
    uint8_t sink[4096];
    size_t drained = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = true;
      }
      std::error_code e;
      size_t n = 0;
      bool done = false, expired = false;
      socket_.async_read_some(asio::buffer(sink), [&](const std::error_code& err, size_t k) {
        e = err;
        n = k;
        done = true;
      });
      RunUntil(done, deadline, &expired);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = false;
      }
      drained += n;
      if (e || expired || drained > (1u << 20)) break;
    }
  }

  // Waits (interruptibly) before the answer to a failed login.
  void LoginPause() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(std::max(0, server_.Settings().loginFailDelayMs)),
                   [this] { return stopRequested_; });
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
        identity_.user = scram_->User();
        scram_.reset();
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
    socket_.set_option(tcp::no_delay(true), ec);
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
        if (!ReadFrame(payload, withCrc)) return;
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
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) return;
    }
  }

  TServer& server_;
  TTransportSettings transport_;
  uint64_t id_;
  asio::io_context ctx_;
  tcp::socket socket_;
  TClock::time_point loginDeadline_{};
  TReadAhead readAhead_;
  std::thread thread_;
  std::atomic<bool> finished_{false};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool reading_ = false;
  bool stopRequested_ = false;

  bool closing_ = false;
  bool refusing_ = false;
  bool loggedIn_ = false;
  int failures_ = 0;
  std::string loginUser_;
  std::unique_ptr<TScramServer> scram_;
  TClientIdentity identity_;
};

struct TServer::TNetwork {
  explicit TNetwork(TServer& s) : server(s) {}

  TServer& server;
  std::vector<TTransportSettings> transports;
  std::vector<uint16_t> ports;
  asio::io_context acceptCtx;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread acceptThread;
  std::mutex connMutex;
  std::list<std::shared_ptr<TConnection>> connections;
  uint64_t nextId = 0;
  bool listening = false;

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
      }
    } catch (...) {
      acceptors.clear();
      throw;
    }
    for (size_t i = 0; i < acceptors.size(); ++i) Accept(i);
    listening = true;
    acceptCtx.restart();
    acceptThread = std::thread([this] { acceptCtx.run(); });
  }

  void StopListening() {
    if (!listening) return;
    asio::post(acceptCtx, [this] {
      for (auto& a : acceptors) {
        std::error_code ec;
        a->close(ec);
      }
    });
    acceptThread.join();
    acceptors.clear();
    listening = false;
  }

  void Accept(size_t i) {
    auto conn = std::make_shared<TConnection>(server, transports[i], ++nextId);
    acceptors[i]->async_accept(conn->Socket(), [this, i, conn](const std::error_code& ec) {
      if (ec == asio::error::operation_aborted || !acceptors[i]->is_open()) return;
      if (ec) {
        // Out of descriptors or similar: try again shortly instead of spinning.
        server.Log(TLogKind::Warning, "Accepting a connection failed: " + ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (acceptors[i]->is_open()) Accept(i);
        return;
      }
      Admit(conn);
      Accept(i);
    });
  }

  void Admit(const std::shared_ptr<TConnection>& conn) {
    Reap(false);
    std::lock_guard<std::mutex> lock(connMutex);
    size_t serving = 0, refusing = 0;
    for (const auto& c : connections) ++(c->Refusing() ? refusing : serving);
    if (serving >= static_cast<size_t>(std::max(1, server.settings_.maxConnections))) {
      std::error_code ec;
      tcp::endpoint peer = conn->Socket().remote_endpoint(ec);
      server.Log(TLogKind::Warning, "Connection from " + (ec ? std::string("unknown") : EndpointText(peer)) +
                                        " refused: too many connections");
      // A few short-lived threads tell refused clients why; in a flood the rest are just closed.
      if (refusing >= kMaxRefusing) {
        conn->Socket().close(ec);
        return;
      }
      conn->SetRefusing();
    }
    connections.push_back(conn);
    conn->Thread() = std::thread([c = conn.get()] { c->Run(); });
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

void TServer::SetActive(bool active) {
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (active == active_) return;
  if (active) {
    if (shutDown_) throw std::logic_error("The server has been shut down");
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
