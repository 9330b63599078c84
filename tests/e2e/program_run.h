// One run of a program started by a test, with its own environment and its
// standard output and error collected in files. Native only.
#pragma once
#include <string>
#include <vector>

namespace test {

class ProgramRun {
 public:
  ProgramRun() = default;
  ~ProgramRun();  // kills (by its pid) a program that is still running
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Starts path with arguments; environment entries "NAME=value" replace or
  // add to the test's own. outputFolder receives <label>.out and <label>.err.
  // asUser >= 0 runs it under that user and group id (the test must be root).
  bool Start(const std::string& path, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, const std::string& outputFolder,
             const std::string& label, int asUser = -1);
  bool Signal(int number);
  // Waits up to ms for the program to end; true when it has.
  bool WaitExit(int ms);
  bool Running();
  // The exit code (128 + signal when it was killed); -1 while it runs.
  int ExitCode() const { return exitCode_; }
  int Pid() const { return pid_; }
  std::string Output() const;
  std::string Errors() const;
  // Waits up to ms until the standard output holds text.
  bool WaitForOutput(const std::string& text, int ms);

 private:
  int pid_ = -1;
  int exitCode_ = -1;
  std::string outPath_;
  std::string errPath_;
};

// Runs a shell command line to its end (bounded by `timeout` in the command
// itself); returns its standard output and error together.
std::string RunCommand(const std::string& commandLine, int* exitCode);

}  // namespace test
