// The identity texts and the module instance: storage and the cut of texts
// longer than their arrays.
#include "app/identity.h"

char AppName[64];
char AppVersion[10];
char AppCopyright[64];
char RegistryKey[255];
void* AppInstance = nullptr;

void CopyIdentityText(char* target, int size, const char* text) {
  if (size <= 0) return;
  int i = 0;
  if (text != nullptr) {
    for (; i < size - 1 && text[i] != 0; ++i) target[i] = text[i];
  }
  target[i] = 0;
}
