// What the Finger service takes from the program that hosts it: the five
// response switches and the identity texts of its banner. The program fills
// FingerConfig; the service never reaches into the program for them.
#pragma once

// The five response switches: which lines an answer carries. The record
// belongs to the program, which may change a switch at any time on its main
// thread; client threads read single switches with FingerSwitchOn.
struct FingerSwitches {
  bool MachineName;
  bool UserName;
  bool LocalDate;
  bool UTCDate;
  bool HitCount;
};

// Reads one switch. Any thread: a read that meets a change sees the old or
// the new setting (one relaxed byte load).
inline bool FingerSwitchOn(const bool& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
// Changes one switch. The thread that owns the record.
inline void FingerSetSwitch(bool& field, bool on) { __atomic_store_n(&field, on, __ATOMIC_RELAXED); }

struct FingerServiceConfig {
  const FingerSwitches* Switches;  // null: every switch off
  // The banner, given when no line is switched on or can be produced:
  // "<Maker> <Name> version <Version>".
  const char* Maker;
  const char* Name;
  const char* Version;
};

// Filled by the program on its main thread before the engine starts (the
// texts must outlive the service); read-only while connections are served,
// so no lock. Until then the switches are off and the texts empty.
extern FingerServiceConfig FingerConfig;
