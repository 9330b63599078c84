// setgroups, setgid and setuid in that order (each later one needs the
// rights the earlier ones keep). glibc applies each to every thread of the
// process, so the engine's threads switch with the main thread.
#include "app/posix/user_switch.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

std::string Reason(const char* step) {
  return std::string(step) + " failed (" + std::strerror(errno) + ")";
}

}  // namespace

bool PrepareUserSwitch(const std::string& name, UserSwitch* plan, std::string* error) {
  *plan = UserSwitch();
  plan->Name = name;
  if (geteuid() != 0) return true;
  errno = 0;
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) {
    *error = "no user named " + name + " to serve as" +
             (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
    return false;
  }
  plan->Needed = true;
  plan->Uid = entry->pw_uid;
  plan->Gid = entry->pw_gid;
  return true;
}

bool SwitchUser(const UserSwitch& plan, std::string* error) {
  if (!plan.Needed) return true;
  const std::string who = "cannot switch to the user " + plan.Name + ": ";
  if (setgroups(0, nullptr) != 0) {
    *error = who + Reason("setgroups");
    return false;
  }
  if (setgid(plan.Gid) != 0) {
    *error = who + Reason("setgid");
    return false;
  }
  if (setuid(plan.Uid) != 0) {
    *error = who + Reason("setuid");
    return false;
  }
  // A switch to an account other than root must be for good.
  if (plan.Uid != 0 && (geteuid() != plan.Uid || getuid() != plan.Uid || setuid(0) == 0)) {
    *error = who + "root could still be taken back";
    return false;
  }
  if (getegid() != plan.Gid || getgid() != plan.Gid) {
    *error = who + "the group did not change";
    return false;
  }
  return true;
}
