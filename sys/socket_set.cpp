// Socket sets of at most 64 entries with the Windows semantics.
#include "sys/socket_set.h"

void SysSetClear(SysSocketSet* set) { set->Count = 0; }

void SysSetAdd(SysSocketSet* set, SysSocket s) {
  if (SysSetHas(set, s) || set->Count >= kSysSocketSetSize) return;
  set->Sockets[set->Count++] = s;
}

bool SysSetHas(const SysSocketSet* set, SysSocket s) {
  for (int i = 0; i < set->Count; ++i) {
    if (set->Sockets[i] == s) return true;
  }
  return false;
}
