// windriver VERB ARGS...   runs one verb
// windriver serve          reads one verb per line from stdin and answers
//                          each with its output followed by "<<rc=N>>"
//
// Arguments in serve mode are separated by blanks; "..." groups words and
// \" inside it stands for a quote.
#include <cstdio>
#include <iostream>
#include <map>

#include "driver.h"

namespace {

using Verb = int (*)(const Args&);

// Built once, on the first call, into a function-local static map; each verb is found by its exact
// name, so a name differing only in case is unknown.
const std::map<std::string, Verb>& Verbs() {
  static const std::map<std::string, Verb> verbs = {
      {"find-tray", VerbFindTray},         {"wait-tray", VerbWaitTray},
      {"post", VerbPost},                  {"send", VerbSend},
      {"find-dialog", VerbFindDialog},     {"wait-dialog", VerbWaitDialog},
      {"wait-gone", VerbWaitGone},         {"dialog-info", VerbDialogInfo},
      {"click", VerbClick},                {"focus", VerbFocus},
      {"menu-window", VerbMenuWindow},     {"message-boxes", VerbMessageBoxes},
      {"top-windows", VerbTopWindows},     {"key", VerbKey},
      {"mouse-move", VerbMouseMove},       {"mouse-click", VerbMouseClick},
      {"mouse-down", VerbMouseDown},       {"mouse-up", VerbMouseUp},
      {"cursor", VerbCursor},              {"screen", VerbScreen},
      {"notify-query", VerbNotifyQuery},   {"notify-delete", VerbNotifyDelete},
      {"reg", VerbRegistry},               {"format-time", VerbFormatTime},
      {"record-url", VerbRecordUrl},       {"resources", VerbResources},
      {"start-held", VerbStartHeld},       {"release-held", VerbReleaseHeld},
      {"held-exit", VerbHeldExit},         {"catch-click", VerbCatchClick},
  };
  return verbs;
}

// The whole vector, with the verb's own name at index 0, goes to the verb, so every verb reads its
// arguments from index 1. An empty line gives 2 with no message; an unknown name gives 2 and a
// message on stderr, not stdout, so it is not part of the answer.
int RunVerb(const Args& args) {
  if (args.empty()) return 2;
  const auto verb = Verbs().find(args[0]);
  if (verb == Verbs().end()) {
    std::fprintf(stderr, "windriver: unknown verb %s\n", args[0].c_str());
    return 2;
  }
  return verb->second(args);
}

// Worked through: click "a \"b\" c" x gives three words: click, then a "b" c, then x. A quote
// opens or continues a word, so ab"c d"e is the single word abc de, and "" alone is an empty word.
// An unclosed quote runs to the end of the line, and a backslash is literal except before a quote
// inside quotes.
Args SplitLine(const std::string& line) {
  Args words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
        word += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = true;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace

// Serve mode needs "serve" as the only argument. Every line read, empty ones included, gets
// exactly one <<rc=N>> line, and stdout is flushed after it so a reader on a pipe sees the whole
// answer before it sends the next verb.
int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "serve") {
    std::string line;
    while (std::getline(std::cin, line)) {
      const int rc = RunVerb(SplitLine(line));
      std::printf("<<rc=%d>>\n", rc);
      std::fflush(stdout);
    }
    return 0;
  }
  const int rc = RunVerb(args);
  std::fflush(stdout);
  return rc;
}
