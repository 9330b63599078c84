// The native program's command line, parsed as main parses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/identity.h"
#include "app/posix/options.h"

namespace {

// Builds argv as main receives it: the program name first, each argument as a writable pointer
// into the vector's strings, and a closing null pointer. The by-value vector keeps the strings
// alive until ParseOptions returns.
ProgramOptions Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tarnwick");
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return ParseOptions(int(arguments.size()), argv.data());
}

// One accepted command line and the options it must yield.
struct Accepted {
  std::vector<std::string> Arguments;
  int Port;
  std::string Config;
  std::string User;
  bool Help;
  bool Version;
};

TEST(ProgramOptionsTest, AcceptedCommandLines) {
  // With no arguments the port is 79, there is no config file, the user is nobody and neither flag
  // is set.
  const Accepted cases[] = {
      {{}, 79, "", "nobody", false, false},
      {{"--port", "7979"}, 7979, "", "nobody", false, false},
      {{"--port=1"}, 1, "", "nobody", false, false},
      {{"--port", "65535", "--port", "80"}, 80, "", "nobody", false, false},  // the last wins
      {{"--config", "/etc/tarnwick/tarnwick.conf"}, 79, "/etc/tarnwick/tarnwick.conf", "nobody",
       false, false},
      {{"--config=rel/t.conf", "--user=daemon", "--port", "8079"}, 8079, "rel/t.conf", "daemon",
       false, false},
      {{"--user", "finger"}, 79, "", "finger", false, false},
      {{"-h"}, 79, "", "nobody", true, false},
      {{"--help", "--version"}, 79, "", "nobody", true, true},
      {{"--version"}, 79, "", "nobody", false, true},
      {{"--port", "79", "--"}, 79, "", "nobody", false, false},  // "--" ends the options
  };
  for (const Accepted& c : cases) {
    std::string line;
    // The arguments joined with spaces name the failing case in the trace.
    for (const std::string& a : c.Arguments) line += a + " ";
    SCOPED_TRACE(line);
    const ProgramOptions options = Parse(c.Arguments);
    // An empty Error marks a line that was accepted.
    EXPECT_EQ(options.Error, "");
    EXPECT_EQ(options.Port, c.Port);
    EXPECT_EQ(options.ConfigFile, c.Config);
    EXPECT_EQ(options.User, c.User);
    EXPECT_EQ(options.Help, c.Help);
    EXPECT_EQ(options.Version, c.Version);
  }
}

TEST(ProgramOptionsTest, RefusedCommandLinesSayWhy) {
  // Each pair holds the arguments and the exact error text. A port must be plain decimal from 1 to
  // 65535, with no sign or leading zeros. An option that takes a value needs a non-empty one,
  // whether it comes as the next word or after '='. Flags take no '=' value, and any word that is
  // not an option is refused.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port"}, "--port needs a port number"},
      {{"--port", "0"}, "not a port from 1 to 65535: 0"},
      {{"--port=70000"}, "not a port from 1 to 65535: 70000"},
      {{"--port", "7x"}, "not a port from 1 to 65535: 7x"},
      {{"--port="}, "not a port from 1 to 65535: "},
      {{"--port", "-1"}, "not a port from 1 to 65535: -1"},
      {{"--port", "000079"}, "not a port from 1 to 65535: 000079"},
      {{"--config"}, "--config needs a file name"},
      {{"--config="}, "--config needs a file name"},
      {{"--user"}, "--user needs a user name"},
      {{"--user="}, "--user needs a user name"},
      {{"--log"}, "--log needs a file name (or - for standard output)"},
      {{"--log="}, "--log needs a file name (or - for standard output)"},
      {{"--verbose"}, "unknown option: --verbose"},
      {{"--verbose=3"}, "unknown option: --verbose=3"},
      {{"--help=yes"}, "unknown option: --help=yes"},
      {{"-x"}, "unknown option: -x"},
      {{"serve"}, "unknown option: serve"},
      // The first fault in the line is the one named.
      {{"--port", "80", "extra", "--bogus"}, "unknown option: extra"},
      {{"--bogus", "--port"}, "unknown option: --bogus"},
      {{"--", "7979"}, "unknown option: 7979"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.first) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(Parse(c.first).Error, c.second);
  }
}

TEST(ProgramOptionsTest, LogOptionTakesAFileOrStandardOutput) {
  // Without --log the path stays empty. The value - is kept as given.
  EXPECT_EQ(Parse({}).LogPath, "");
  EXPECT_EQ(Parse({"--log", "-"}).LogPath, "-");
  EXPECT_EQ(Parse({"--log=/var/log/tarnwick.log", "--port", "7979"}).LogPath, "/var/log/tarnwick.log");
  EXPECT_EQ(Parse({"--log", "a.log", "--log", "b.log"}).LogPath, "b.log");  // the last wins
}

TEST(ProgramOptionsTest, UsageNamesEveryOption) {
  // The identity texts are loaded first, as main does, before the usage is printed.
  LoadIdentityStrings();
  char* text = nullptr;
  std::size_t size = 0;
  // open_memstream gives a FILE that fills a growing buffer, so PrintUsage's output can be read
  // back. text and size are valid only after fclose, and the buffer must then be freed.
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  PrintUsage(out);
  std::fclose(out);
  const std::string usage(text, size);
  std::free(text);
  // Only the first line is compared exactly; the rest is searched for one phrase.
  EXPECT_EQ(usage.substr(0, usage.find('\n')),
            "Usage: tarnwick [--port N] [--config FILE] [--user NAME] [--log FILE] [--help] [--version]");
  EXPECT_NE(usage.find("Tarnwick serves Finger"), std::string::npos) << usage;
}

}  // namespace
