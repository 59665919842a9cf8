// qxcall: calls functions of a server's services from the command line.
//
//   qxcall [--host H] [--port P] [--user U] [--password-file F] [--json] [--timeout S]
//          [--save FILE]... SERVICE FUNCTION [ARG...]
//   qxcall [options] --script FILE
//
// --save writes the byte arrays of the answer (GetFile's files, for instance) to the files named,
// in order, instead of printing them.
//
// The password comes from the environment variable QX_PASSWORD or from the first line of the
// password file, never from the command line. Exit code 0 on success, 1 when the server answered
// with an error (its message on standard error), 2 when the connection or the login failed, the
// command line is wrong or the answer does not fit the files of --save.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/platform/qxatomicfile.h"
#include "middleware/qxclient.h"
#include "middleware/qxmwerrors.h"
#include "tools/qxcallformat.h"

namespace {

using qx::TVariant;
using qx::TVariantArray;

constexpr int kExitOk = 0;
constexpr int kExitServerError = 1;
constexpr int kExitConnection = 2;

int Usage(const std::string& error) {
  if (!error.empty()) std::cerr << "qxcall: " << error << "\n";
  std::cerr
      << "usage: qxcall [--host H] [--port P] [--user U] [--password-file F] [--json] [--timeout S]\n"
         "              [--save FILE]... SERVICE FUNCTION [ARG...]\n"
         "       qxcall [options] --script FILE\n"
         "ARG: i:5 (integer), d:2.5 (double), f:1.5 (single), b:true (boolean), s:text (string),\n"
         "     @file (the file's bytes). A script has one call per line: SERVICE FUNCTION [ARG...];\n"
         "     blank lines and lines starting with # are skipped; all calls share one connection\n"
         "     and one client state per service.\n"
         "--save FILE (once per file): the byte arrays of the answer, in order, go to these files\n"
         "     (GetFile's files, for instance) instead of the output; each file is named with its size.\n"
         "The password comes from QX_PASSWORD or the first line of --password-file.\n"
         "Defaults: --host 127.0.0.1 --port 3000 --timeout 600 (seconds for one call; 0 = none).\n"
         "Exit code: 0 success, 1 server error, 2 connection, login or usage error (or an answer\n"
         "     that does not fit --save).\n";
  return kExitConnection;
}

struct TCall {
  std::string service, function;
  TVariantArray args;
  int line = 0;
};

bool ReadFirstLine(const std::string& path, std::string& line) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::getline(f, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ParsePort(const std::string& s, uint16_t& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(s);
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// The byte arrays of an answer: the answer itself, or the elements of an array answer. False when
// the answer holds anything else.
bool ByteArraysOf(const TVariant& r, std::vector<const qx::TBytes*>& out) {
  if (r.Type() == qx::TVarType::Bytes) {
    out.push_back(&r.BytesRef());
    return true;
  }
  if (r.Type() != qx::TVarType::Array) return false;
  for (size_t i = 0; i < r.Count(); ++i) {
    if (r[i].Type() != qx::TVarType::Bytes) return false;
    out.push_back(&r[i].BytesRef());
  }
  return true;
}

// Writes every file under a temporary name first and renames them only when all were written,
// so that a failure leaves no file half-written and none of the old ones replaced.
bool SaveByteArrays(const TVariant& r, const std::vector<std::string>& files) {
  std::vector<const qx::TBytes*> arrays;
  if (!ByteArraysOf(r, arrays)) {
    std::cerr << "qxcall: the answer (" << r.TypeName() << ") holds no byte arrays for --save; nothing was written\n";
    return false;
  }
  if (arrays.size() != files.size()) {
    std::cerr << "qxcall: --save names " << files.size() << " file(s), but the answer holds " << arrays.size()
              << " byte array(s); nothing was written\n";
    return false;
  }
  std::vector<qx::platform::AtomicFile> out(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const qx::TBytes& b = *arrays[i];
    if (!out[i].Create(files[i]) || !out[i].Append(b.data(), b.size()) || !out[i].Close()) {
      std::cerr << "qxcall: cannot write " << files[i] << ": " << out[i].Error() << "; nothing was written\n";
      return false;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!out[i].Publish()) {
      std::cerr << "qxcall: cannot write " << files[i] << ": " << out[i].Error() << "\n";
      return false;
    }
    std::cout << files[i] << " (" << arrays[i]->size() << " bytes)\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qx::mw::TClientOptions options;
  options.program = "qxcall";
  options.callTimeoutMs = 600 * 1000;
  bool json = false;
  std::string passwordFile, script;
  std::vector<std::string> positional, saves;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      Usage("");
      return kExitOk;
    }
    if (a == "--json") {
      json = true;
    } else if (a == "--host") {
      if (!value(options.host) || options.host.empty()) return Usage("--host needs a host name or address");
    } else if (a == "--port") {
      if (!value(v) || !ParsePort(v, options.port)) return Usage("--port needs a number 1..65535");
    } else if (a == "--user") {
      if (!value(options.user)) return Usage("--user needs a name");
    } else if (a == "--password-file") {
      if (!value(passwordFile)) return Usage("--password-file needs a file");
    } else if (a == "--save") {
      if (!value(v) || v.empty()) return Usage("--save needs a file");
      saves.push_back(v);
    } else if (a == "--script") {
      if (!value(script)) return Usage("--script needs a file");
    } else if (a == "--timeout") {
      if (!value(v) || v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
        return Usage("--timeout needs whole seconds");
      options.callTimeoutMs = std::stoi(v) * 1000;
    } else if (a == "--password") {
      return Usage("the password is never given on the command line; use QX_PASSWORD or --password-file");
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-' && positional.empty()) {
      return Usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }

  // Every call is checked before the first one is sent.
  std::vector<TCall> calls;
  try {
    if (!script.empty()) {
      if (!positional.empty()) return Usage("give either --script or SERVICE FUNCTION, not both");
      if (!saves.empty()) return Usage("--save needs SERVICE FUNCTION, not --script");
      std::ifstream f(script, std::ios::binary);
      if (!f) return Usage("cannot read the script " + script);
      std::string line;
      int n = 0;
      while (std::getline(f, line)) {
        ++n;
        std::vector<std::string> words;
        try {
          words = qx::call::SplitScriptLine(line);
          if (words.empty()) continue;
          if (words.size() < 2) throw qx::call::EArgumentError("a call needs SERVICE and FUNCTION");
          TCall c{words[0], words[1], {}, n};
          for (size_t k = 2; k < words.size(); ++k) c.args.push_back(qx::call::ParseArgument(words[k]));
          calls.push_back(std::move(c));
        } catch (const qx::call::EArgumentError& e) {
          return Usage(script + " line " + std::to_string(n) + ": " + e.what());
        }
      }
    } else {
      if (positional.size() < 2) return Usage("SERVICE and FUNCTION are needed");
      TCall c{positional[0], positional[1], {}, 0};
      for (size_t k = 2; k < positional.size(); ++k) c.args.push_back(qx::call::ParseArgument(positional[k]));
      calls.push_back(std::move(c));
    }
  } catch (const qx::call::EArgumentError& e) {
    return Usage(e.what());
  }

  if (options.user.empty()) return Usage("--user is needed");
  if (!passwordFile.empty()) {
    if (!ReadFirstLine(passwordFile, options.password)) return Usage("cannot read the password file " + passwordFile);
  } else if (const char* p = std::getenv("QX_PASSWORD")) {
    options.password = p;
  } else {
    return Usage("no password: set QX_PASSWORD or use --password-file");
  }

  qx::mw::TClient client;
  try {
    client.Connect(options);
  } catch (const std::exception& e) {
    std::cerr << "qxcall: " << e.what() << "\n";
    return kExitConnection;
  }
  int exitCode = kExitOk;
  try {
    for (const TCall& c : calls) {
      TVariant r;
      try {
        r = client.Call(c.service, c.function, c.args);
      } catch (const qx::mw::ERemoteError& e) {
        std::cerr << "qxcall: " << (c.line ? script + " line " + std::to_string(c.line) + ": " : std::string())
                  << c.service << "." << c.function << ": " << e.what() << " (code " << e.Code() << ")\n";
        exitCode = kExitServerError;
        break;
      }
      if (!saves.empty()) {
        if (!SaveByteArrays(r, saves)) exitCode = kExitConnection;
      } else if (json)
        std::cout << qx::call::ToJson(r) << "\n";
      else
        std::cout << qx::call::ToAnnotatedText(r);
      std::cout.flush();
    }
    // States end with the session instead of waiting for the server's idle time.
    try {
      client.ReleaseAllStates();
    } catch (const qx::mw::ERemoteError&) {
    }
  } catch (const qx::mw::EConnectionError& e) {
    std::cerr << "qxcall: " << e.what() << "\n";
    return kExitConnection;
  }
  client.Close();
  return exitCode;
}
