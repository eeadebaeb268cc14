// The peer program's entry: signals, service home, bootstrap logger, command line, static
// configuration, main logger, then Run until a stop signal.
//
//   int main(int argc, char** argv) { return p2p::client::application::PeerMain(argc, argv); }
//
// The command line follows the usual single-dash flag syntax: "-version", "--version",
// "-version=true" (1, t, T, TRUE, true, True and their false forms); "-h", "-help" and their
// double-dash forms print the usage; flags end at "--" or at the first argument that is not a
// flag, and what follows is ignored.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace p2p::client::application {

// The usage text of the command line.
std::string CommandLineUsage();

// Parses the arguments after the program name. Returns the exit status when the process should
// end now, having written what it prints to `out` (the version line, the usage for help) or to
// `err` (the parse error and the usage): 0 or kCommandLineExitStatus. Returns none to go on.
std::optional<int> ParseCommandFlags(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

// The whole program; returns 0 after an orderly shutdown (other statuses end the process where
// they arise).
int PeerMain(int argc, char** argv);

}  // namespace p2p::client::application
