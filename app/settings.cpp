// Loading and saving the five switches over the platform's value store.
#include "app/settings.h"

SettingsRecord Settings{};

namespace {

struct SwitchEntry {
  const char* Name;
  bool SettingsRecord::*Field;
};

// The stored value names, in load and save order.
const SwitchEntry kSwitches[] = {
    {"MachineName", &SettingsRecord::MachineName},
    {"UserName", &SettingsRecord::UserName},
    {"LocalDate", &SettingsRecord::LocalDate},
    {"UTCDate", &SettingsRecord::UTCDate},
    {"HitCount", &SettingsRecord::HitCount},
};
constexpr int kSwitchCount = int(sizeof kSwitches / sizeof kSwitches[0]);
// The query log's path, a text value beside the switches.
constexpr const char* kLogFileName = "LogFile";

}  // namespace

void LoadSettings() {
  const char* names[kSwitchCount + 1];
  for (int i = 0; i < kSwitchCount; ++i) names[i] = kSwitches[i].Name;
  names[kSwitchCount] = kLogFileName;
  CheckSettingsStore(names, kSwitchCount + 1);

  for (const SwitchEntry& entry : kSwitches) {
    std::uint32_t value = 0;
    ReadRegistryDword(entry.Name, &value);
    SetSwitch(Settings.*entry.Field, value != 0);
  }
}

void SaveSettings() {
  for (const SwitchEntry& entry : kSwitches) {
    WriteRegistryDword(entry.Name, SwitchOn(Settings.*entry.Field) ? 1u : 0u);
  }
}

std::string StoredLogFile() {
  std::string path;
  ReadRegistryString(kLogFileName, &path);
  return path;
}
