// A stand-in program run as a child process for one test: started on port 0 with a data folder
// inside a fresh temporary folder, ready once "GET /_sim/ping" answers, killed by its pid when
// the object goes.
//
//   auto sim = StandinProcess::Start({.program = DEPOTRY_SIM_PATH});
//   ASSERT_TRUE(sim) << sim.error().message();
//   Fetch({.url = (*sim)->base_url() + "/_sim/ping"});
//
// By default the program takes "--port N --data DIR" (extra arguments follow them) and prints
// "listening on 127.0.0.1:<port>" as the first line of its standard output; a program that takes
// its port otherwise, or announces it in another form, says so through port_args and
// parse_first_line.
//
// Thread safety: one owner. Create it from the thread that lives for the whole test (the test
// body): the child is also killed when the thread that started it ends, so a crashed test leaves
// no stand-in behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"

namespace standins::testing {

struct StandinOptions {
  std::string program{};                  // path of the executable
  std::vector<std::string> extra_args{};  // after the port arguments
  std::chrono::milliseconds start_timeout{15000};
  // The arguments that name the port to serve the control API on (0 at the first start, the
  // bound port on a restart) and the data folder. Default: "--port N --data DIR".
  std::function<std::vector<std::string>(uint16_t port, const std::filesystem::path& data_dir)>
      port_args{};
  // The control API's port from the first output line. Default: the port of
  // "listening on 127.0.0.1:<port>".
  std::function<commons::Result<uint16_t>(std::string_view line)> parse_first_line{};
  // The path that answers 200 once the program is ready.
  std::string ready_path = "/_sim/ping";
};

class StandinProcess {
 public:
  static commons::Result<std::unique_ptr<StandinProcess>> Start(StandinOptions options);

  // Kills the process (SIGKILL), reaps it and removes the temporary folder.
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  const std::string& base_url() const { return base_url_; }
  uint16_t port() const { return port_; }
  // The running child's pid, or -1 after Stop.
  pid_t pid() const { return pid_; }
  // The temporary folder; the data folder given to the program lies inside it.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The first line the program printed at its last start, without the line end.
  const std::string& first_line() const { return first_line_; }

  // Kills and reaps the process; the folders stay. Harmless when already stopped.
  void Stop();
  // Stops, then starts the program again on the same port with the same data folder.
  commons::Status Restart();

 private:
  explicit StandinProcess(StandinOptions options) : options_(std::move(options)) {}
  commons::Status Launch(uint16_t port);

  StandinOptions options_;
  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::string base_url_;
  std::string first_line_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace standins::testing
