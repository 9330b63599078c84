// Giving up root: a server started as root binds its port, then serves as
// an unprivileged account (by default "nobody"), as the inetd Finger daemons
// do. A server started as any other user has nothing to give up.
#pragma once
#include <string>

#include <sys/types.h>

struct UserSwitch {
  bool Needed = false;  // started as root: the switch must happen
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Looks the account up when the program runs as root; false (error says
// why) when it must switch and the account does not exist. Main thread,
// before any other thread exists (getpwnam is not thread-safe).
bool PrepareUserSwitch(const std::string& name, UserSwitch* plan, std::string* error);

// Drops the supplementary groups, then takes the account's group and user
// for every thread of the process, and checks that root cannot be taken
// back. False (error says why) when any step failed: the caller must not go
// on serving. Does nothing when plan.Needed is false. Main thread.
bool SwitchUser(const UserSwitch& plan, std::string* error);
