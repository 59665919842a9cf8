// Bytes straight onto a socket of the toy server, for what the client library would never send
// (or never fail to read). Every wait is bounded, so a server that never answers fails the test
// instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "middleware/qxprotocol.h"
#include "middleware/qxscram.h"
#include "middleware/qxwire.h"

namespace qxtoy {

class TRawConnection {
 public:
  explicit TRawConnection(uint16_t port) : socket_(ctx_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void SendMessage(const qx::TVariant& m, bool crc = true) {
    Send(qx::mw::MakeFrame(qx::mw::EncodeMessage(m, qx::mw::TWireLimits{}), crc));
  }
  // The next message, or nothing when the server closed the connection (or said nothing within
  // `waitMs`).
  std::optional<qx::TVariant> Receive(int waitMs = 20000) {
    uint8_t head[8];
    if (!ReadWithin(head, 4, waitMs)) return std::nullopt;
    uint32_t word = qx::mw::GetUInt32BE(head);
    if ((word & qx::mw::kFrameCrcFlag) && !ReadWithin(head + 4, 4, waitMs)) return std::nullopt;
    std::string payload(word & qx::mw::kFrameLengthMask, '\0');
    if (!ReadWithin(payload.data(), payload.size(), waitMs)) return std::nullopt;
    return qx::mw::DecodeValue(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
  // The next message read like a slow client: `chunk` bytes at a time with a pause after each.
  std::optional<qx::TVariant> ReceiveSlowly(size_t chunk, int pauseMs) {
    uint8_t head[8];
    if (!ReadWithin(head, 4, 20000)) return std::nullopt;
    uint32_t word = qx::mw::GetUInt32BE(head);
    if ((word & qx::mw::kFrameCrcFlag) && !ReadWithin(head + 4, 4, 20000)) return std::nullopt;
    std::string payload(word & qx::mw::kFrameLengthMask, '\0');
    for (size_t at = 0; at < payload.size(); at += chunk) {
      if (!ReadWithin(payload.data() + at, std::min(chunk, payload.size() - at), 20000)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return qx::mw::DecodeValue(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
  // True when the server has closed the connection (after any pending messages) within `waitMs`.
  bool ClosedByServer(int waitMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      uint8_t sink[65536];
      std::error_code ec;
      bool done = false;
      socket_.async_read_some(asio::buffer(sink), [&](const std::error_code& e, size_t) {
        ec = e;
        done = true;
      });
      if (!RunUntil(done, deadline)) return false;
      if (ec) return true;
    }
    return false;
  }
  void Login(const std::string& user, const std::string& password) {
    qx::mw::TScramClient scram(user, password);
    SendMessage(Hello(scram.ClientFirst()));
    std::optional<qx::TVariant> challenge = Receive();
    ASSERT_TRUE(challenge);
    ASSERT_EQ(qx::mw::proto::KindOf(*challenge), qx::mw::proto::Challenge);
    SendMessage(
        qx::TVariant::MakeArray({qx::TVariant(3), qx::TVariant(scram.ClientFinal((*challenge)[1].StringRef()))}));
    std::optional<qx::TVariant> welcome = Receive();
    ASSERT_TRUE(welcome);
    ASSERT_EQ(qx::mw::proto::KindOf(*welcome), qx::mw::proto::Welcome);
  }
  static qx::TVariant Hello(const std::string& clientFirst) {
    return qx::TVariant::MakeArray({qx::TVariant(1), qx::TVariant("QXMW"), qx::TVariant(1),
                                    qx::TVariant("SCRAM-SHA-256"), qx::TVariant(clientFirst), qx::TVariant("raw")});
  }
  void Close() {
    std::error_code ec;
    socket_.close(ec);
  }

 private:
  // Runs the context until `done` or the deadline; false (with the operation cancelled) when the
  // deadline came first.
  bool RunUntil(const bool& done, std::chrono::steady_clock::time_point deadline) {
    ctx_.restart();
    while (!done && ctx_.run_one_until(deadline) > 0) {
    }
    if (done) return true;
    std::error_code ec;
    socket_.cancel(ec);
    ctx_.restart();
    ctx_.run();
    return false;
  }
  bool ReadWithin(void* p, size_t n, int waitMs) {
    std::error_code ec;
    bool done = false;
    asio::async_read(socket_, asio::buffer(p, n), [&](const std::error_code& e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(done, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs))) return false;
    return !ec;
  }

  asio::io_context ctx_;
  asio::ip::tcp::socket socket_;
};

}  // namespace qxtoy
