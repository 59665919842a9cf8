// qxpasswd: prints the "Users" line of the server ini for a user whose password is read from
// standard input. The line holds a salted SCRAM-SHA-256 verifier, never the password.
//
//   printf '%s\n' "$PASSWORD" | qxpasswd [--iterations N] [--services A,B] USER
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "middleware/qxscram.h"

namespace {

// Returns the exit status for a bad command line, so callers can write return Usage(...). The
// figure 4096 is literal text here while main uses kScramMinIterations; change both together.
int Usage(const std::string& error) {
  if (!error.empty()) std::cerr << "qxpasswd: " << error << "\n";
  std::cerr << "usage: qxpasswd [--iterations N] [--services SERVICE,...] USER\n"
               "Reads the password from the first line of standard input and prints the line for the\n"
               "section [Users] of the server ini. N is at least 4096 (default 4096). --services limits\n"
               "the user to the named services.\n";
  return 2;
}

}  // namespace

// Exit status is 0 on success or help, 2 for a bad command line, and 1 when the password or the
// verifier fails. All arguments are checked before standard input is read.
int main(int argc, char** argv) {
  using namespace qx::mw;
  uint32_t iterations = kScramMinIterations;
  std::vector<std::string> services;
  std::string user;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage("");
      return 0;
    }
    if (a == "--iterations" || a == "--services") {
      if (i + 1 >= argc) return Usage(a + " needs a value");
      std::string v = argv[++i];
      if (a == "--iterations") {
        // Nine digits at most keep the value below 2^32, so stoul cannot throw and the cast loses
        // nothing. Signs and blanks are refused.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
          return Usage("--iterations needs a number");
        iterations = static_cast<uint32_t>(std::stoul(v));
        if (iterations < kScramMinIterations || iterations > kScramMaxIterations)
          return Usage("--iterations must lie in " + std::to_string(kScramMinIterations) + ".." +
                       std::to_string(kScramMaxIterations));
      } else {
        size_t start = 0;
        // For "A,B" the first pass takes A and sets start to 2; the second finds no comma, takes B
        // and stops. "A," fails on the empty last name. A repeated --services adds to the list.
        for (;;) {
          size_t comma = v.find(',', start);
          std::string s = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (s.empty() || s.find_first_of(" \t") != std::string::npos)
            return Usage("--services needs a comma list of service names without blanks");
          services.push_back(s);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (!a.empty() && a[0] == '-') {
      // A user name starting with a dash also ends up here.
      return Usage("unknown option " + a);
    } else if (user.empty()) {
      user = a;
    } else {
      return Usage("only one user name");
    }
  }
  if (user.empty()) return Usage("no user name");
  if (!IsValidUserName(user)) return Usage("a user name is 1 to 64 letters, digits or ._-@");

  std::string password;
  // Fails only when the input ends before any character; an empty line succeeds and is caught
  // below. A missing final line break is accepted.
  if (!std::getline(std::cin, password)) {
    std::cerr << "qxpasswd: no password on standard input\n";
    return 1;
  }
  // getline removes only the \n, so input with CRLF line ends would otherwise leave \r in the
  // password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::cerr << "qxpasswd: the password is empty\n";
    return 1;
  }
  try {
    // If this or FormatUserLine throws, nothing has gone to standard output, so redirected output
    // never holds a partial line.
    TScramVerifier v = MakeVerifier(password, iterations);
    password.assign(password.size(), '\0');
    std::cout << FormatUserLine(user, v, services) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "qxpasswd: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
