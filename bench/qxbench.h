// Verbs of the benchmark and inspection tool.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qx {
class TQXnetBase;
}

namespace qx::bench {

using Args = std::vector<std::string>;

// Finds "--name value" in args; returns the fallback when absent.
std::string Option(const Args& args, const std::string& name, const std::string& fallback = std::string());
bool Flag(const Args& args, const std::string& name);
// Positional arguments (those not starting with "--" and not the value of an option in `valued`).
Args Positional(const Args& args, const std::vector<std::string>& valued);
// Milliseconds from t0 until now.
double MsSince(std::chrono::steady_clock::time_point t0);

// Loads a network folder as the route server does (attributes with one-ways, turn.txt in turn mode)
// and builds its search graph. Empty on success, else the message.
std::string LoadLikeServer(TQXnetBase& net, const std::string& dir, const Args& args);

int CmdLoad(const Args& args);
int CmdGen(const Args& args);
int CmdSnap(const Args& args);
int CmdRoute(const Args& args);
int CmdMatch(const Args& args);
int CmdTree(const Args& args);
int CmdRoutePos(const Args& args);
int CmdVoronoi(const Args& args);
int CmdCenter(const Args& args);
int CmdTsp(const Args& args);
int CmdIso(const Args& args);

}  // namespace qx::bench
