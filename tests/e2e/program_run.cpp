// fork and exec for the end-to-end tests. Every wait is bounded; a program
// still running at the end is killed by its own pid.
#include "tests/e2e/program_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

// The process environment, read by MergedEnvironment as the base for each child.
extern char** environ;

namespace test {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Keeps each inherited entry whose name (text before the first '=') no change names, then appends
// all changes; for example, inherited PATH=/bin and HOME=/h with change PATH=/x gives HOME=/h,
// PATH=/x.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string current = *entry;
    const std::string name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& change : changes) {
      replaced = replaced || change.substr(0, change.find('=')) == name;
    }
    if (!replaced) merged.push_back(current);
  }
  merged.insert(merged.end(), changes.begin(), changes.end());
  return merged;
}

}  // namespace

// A child still running is killed and then reaped, waiting at most 10000 ms.
ProgramRun::~ProgramRun() {
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    WaitExit(10000);
  }
}

bool ProgramRun::Start(const std::string& path, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& outputFolder,
                       const std::string& label, int asUser) {
  // Folder "/tmp/r" with label "srv" gives /tmp/r/srv.out and /tmp/r/srv.err.
  outPath_ = outputFolder + "/" + label + ".out";
  errPath_ = outputFolder + "/" + label + ".err";
  std::vector<std::string> argumentText = {path};
  argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> environmentText = MergedEnvironment(environment);
  // The pointer arrays are built before fork so the child need not allocate; they point into
  // argumentText and environmentText, which must stay alive until execve.
  std::vector<char*> argv, envp;
  for (const std::string& a : argumentText) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environmentText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // Distinct exit codes tell the causes apart: 126 for a failed redirect, 125 for a failed
    // identity change, 127 for a failed execve.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    // Clears any signal mask inherited from the parent, so the program sees every signal.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Supplementary groups and gid are dropped before setuid, because after setuid the process may
    // lack permission to change them; asUser is used as both uid and gid.
    if (asUser >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(asUser)) != 0 ||
                        setuid(uid_t(asUser)) != 0)) {
      _exit(125);
    }
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  // -1 means not yet reaped.
  exitCode_ = -1;
  return true;
}

bool ProgramRun::Signal(int number) { return pid_ > 0 && exitCode_ < 0 && kill(pid_, number) == 0; }

bool ProgramRun::Running() {
  if (pid_ <= 0 || exitCode_ >= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  // A return of 0 (still running) or -1 is treated as running.
  if (done != pid_) return true;
  // A signal death maps to 128 plus the signal, so SIGKILL gives 137; once recorded, later calls
  // return false without waiting again.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

bool ProgramRun::WaitExit(int ms) {
  return WaitFor([this] { return !Running(); }, ms);
}

std::string ProgramRun::Output() const { return ReadWhole(outPath_); }
std::string ProgramRun::Errors() const { return ReadWhole(errPath_); }

// Stops early if the program exits, then rechecks so the result is true only if the text actually
// appeared.
bool ProgramRun::WaitForOutput(const std::string& text, int ms) {
  return WaitFor([&] { return Output().find(text) != std::string::npos || !Running(); }, ms) &&
         Output().find(text) != std::string::npos;
}

// Stderr is merged into the returned text; exitCode must be non-null and gets -1 when popen fails
// or the command does not exit normally.
std::string RunCommand(const std::string& commandLine, int* exitCode) {
  std::string output;
  std::FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *exitCode = -1;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace test
