// The toy server as a program, for the check that the Windows build under Wine answers the Linux
// command-line client: prints "PORT <n>" once it listens and serves until its lifetime ends.
//
//   qxmw_toyserver --users FILE [--port N] [--lifetime SECONDS]
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "toyservices.h"

int main(int argc, char** argv) {
  std::string users;
  int port = 0, lifetime = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--users") users = v;
    else if (a == "--port") port = std::stoi(v);
    else if (a == "--lifetime") lifetime = std::stoi(v);
  }
  qxtoy::TToyServer toy(false);
  std::string error;
  if (users.empty() || !toy.server.Users().LoadFromIni(users, error)) {
    std::cerr << "toyserver: " << (users.empty() ? std::string("--users is needed") : error) << std::endl;
    return 1;
  }
  toy.server.ClearTransports();
  qx::mw::TTransportSettings t;
  t.bindIP = "127.0.0.1";
  t.bindPort = port;
  toy.server.AddTransport(t);
  toy.server.OnLog = [](qx::mw::TLogKind, const std::string& text) { std::cerr << text << std::endl; };
  toy.Start();
  std::cout << "PORT " << toy.Port() << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(lifetime));
  toy.gate.Open();
  return 0;
}
