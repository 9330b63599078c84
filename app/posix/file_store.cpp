// The settings file: blank lines and lines starting with # are ignored, any
// other line is Name=value with a decimal value from 0 to 4294967295, or for
// LogFile a path (blanks around it are dropped) (names
// compare without case, as in the registry; the last line of a name wins).
// Only the main thread reads or writes it.
#include "app/posix/file_store.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/identity.h"
#include "app/settings.h"

namespace {

struct SettingLine {
  bool HasName = false;  // a Name= part was found
  bool Readable = false; // name and value both make sense
  std::string Name;
  std::uint32_t Value = 0;
  std::string Text;      // the value of a text setting
  std::string Problem;   // why the line cannot be read
};

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool IsIgnored(const std::string& trimmed) { return trimmed.empty() || trimmed[0] == '#'; }

// The settings whose value is text (a path), not a number.
bool IsTextName(const std::string& name) { return strcasecmp(name.c_str(), "LogFile") == 0; }

SettingLine ParseLine(const std::string& raw) {
  SettingLine line;
  const std::string text = Trim(raw);
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    line.Problem = "expected Name=value";
    return line;
  }
  line.Name = Trim(text.substr(0, equals));
  if (line.Name.empty()) {
    line.Problem = "no name before '='";
    return line;
  }
  line.HasName = true;
  const std::string value = Trim(text.substr(equals + 1));
  if (IsTextName(line.Name)) {
    line.Text = value;
    line.Readable = true;
    return line;
  }
  std::uint64_t number = 0;
  bool digits = !value.empty() && value.size() <= 10;
  for (char c : value) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    number = number * 10 + std::uint64_t(c - '0');
  }
  if (!digits || number > 0xFFFFFFFFull) {
    line.Problem = "the value of " + line.Name + " is not a number from 0 to 4294967295";
    return line;
  }
  line.Value = std::uint32_t(number);
  line.Readable = true;
  return line;
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The file's lines; false (errno set) when it exists but cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>* lines, bool* exists) {
  lines->clear();
  *exists = false;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return errno == ENOENT;
  *exists = true;
  std::string current;
  int c;
  while ((c = std::fgetc(file)) != EOF) {
    if (c == '\n') {
      lines->push_back(current);
      current.clear();
    } else {
      current.push_back(char(c));
    }
  }
  const bool failed = std::ferror(file) != 0;
  const int savedErrno = errno;
  std::fclose(file);
  if (!current.empty()) lines->push_back(current);
  if (failed) errno = savedErrno;
  return !failed;
}

// mkdir -p of the folders above path, private to the user.
bool MakeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Replaces the file whole: a temporary beside it, then a rename.
bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  if (!MakeParents(path)) return false;
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) return false;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t wrote = write(fd, data, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += wrote;
    left -= std::size_t(wrote);
  }
  ok = ok && fsync(fd) == 0;
  int savedErrno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = savedErrno;
  }
  return ok;
}

// The file named by UseSettingsFile; empty: the per-user file. Main thread only.
std::string g_chosenFile;

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return entry->pw_dir;
  }
  return std::string();
}

}  // namespace

void UseSettingsFile(const std::string& path) { g_chosenFile = path; }

std::string SettingsFilePath() {
  if (!g_chosenFile.empty()) return g_chosenFile;
  std::string relative = RegistryKey;
  static const char kPrefix[] = "Software\\";
  if (strncasecmp(relative.c_str(), kPrefix, sizeof kPrefix - 1) == 0) {
    relative.erase(0, sizeof kPrefix - 1);
  }
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.empty()) return std::string();

  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return std::string();
    base = home + "/.config";
  }
  return base + "/" + relative + ".conf";
}

std::vector<std::string> SettingsFileProblems(const std::string& path,
                                              const char* const* known, int count) {
  std::vector<std::string> problems;
  std::vector<std::string> lines;
  bool exists = false;
  if (!ReadLines(path, &lines, &exists)) {
    problems.push_back(path + ": cannot be read (" + std::strerror(errno) + "); every switch is off");
    return problems;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (IsIgnored(Trim(lines[i]))) continue;
    const SettingLine line = ParseLine(lines[i]);
    std::string reason = line.Problem;
    if (line.Readable) {
      bool isKnown = false;
      for (int k = 0; k < count && !isKnown; ++k) isKnown = SameName(line.Name, known[k]);
      if (!isKnown) reason = "unknown name " + line.Name;
    }
    if (!reason.empty()) {
      problems.push_back(path + ":" + std::to_string(i + 1) + ": " + reason + "; line skipped");
    }
  }
  return problems;
}

namespace {

// The last readable line of the settings file named `name` (text values
// only, when asked); false when there is none or no file. An unreadable line
// is skipped; the last readable line of a name wins.
bool LastSetting(const char* name, bool textOnly, SettingLine* found) {
  const std::string path = SettingsFilePath();
  if (path.empty()) return false;
  std::vector<std::string> lines;
  bool exists = false;
  if (!ReadLines(path, &lines, &exists) || !exists) return false;
  bool any = false;
  for (const std::string& raw : lines) {
    if (IsIgnored(Trim(raw))) continue;
    SettingLine line = ParseLine(raw);
    if (!line.Readable || !SameName(line.Name, name) || (textOnly && !IsTextName(line.Name))) continue;
    any = true;
    *found = std::move(line);
  }
  return any;
}

}  // namespace

bool ReadRegistryDword(const char* name, std::uint32_t* value) {
  *value = 0;
  SettingLine line;
  if (!LastSetting(name, false, &line)) return false;
  *value = line.Value;
  return true;
}

bool ReadRegistryString(const char* name, std::string* value) {
  value->clear();
  SettingLine line;
  if (!LastSetting(name, true, &line)) return false;
  *value = line.Text;
  return true;
}

bool WriteRegistryDword(const char* name, std::uint32_t value) {
  const std::string path = SettingsFilePath();
  if (path.empty()) return false;
  std::vector<std::string> lines;
  bool exists = false;
  if (!ReadLines(path, &lines, &exists)) return false;
  const std::string entry = std::string(name) + "=" + std::to_string(value);
  bool replaced = false;
  for (std::string& raw : lines) {
    if (IsIgnored(Trim(raw))) continue;
    const SettingLine line = ParseLine(raw);
    if (line.HasName && SameName(line.Name, name)) {
      raw = entry;
      replaced = true;
    }
  }
  if (!replaced) lines.push_back(entry);
  return WriteLines(path, lines);
}

void CheckSettingsStore(const char* const* known, int count) {
  const std::string path = SettingsFilePath();
  if (path.empty()) {
    std::fprintf(stderr, "tarnwick: warning: no home folder for the settings file; every switch is off\n");
    return;
  }
  for (const std::string& problem : SettingsFileProblems(path, known, count)) {
    std::fprintf(stderr, "tarnwick: warning: %s\n", problem.c_str());
  }
}
