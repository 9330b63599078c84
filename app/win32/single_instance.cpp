// The single-instance mutex: looked for first, then created. Two starts at
// nearly the same moment can both miss it in the look; the later of the two
// creations then opens the earlier one's mutex (ERROR_ALREADY_EXISTS) and is
// refused like any second instance.
#include "app/win32/single_instance.h"

InstanceClaim ClaimSingleInstance(const char* name) {
  HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (other != nullptr) {
    CloseHandle(other);
    return InstanceClaim{true, nullptr};
  }
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return InstanceClaim{true, nullptr};
  }
  return InstanceClaim{false, mutex};
}

void ReleaseInstance(InstanceClaim* claim) {
  if (claim->Mutex != nullptr) CloseHandle(claim->Mutex);
  claim->Mutex = nullptr;
}
