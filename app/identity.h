// The program's identity: name, version, copyright line, settings key, and
// the module instance. Written once on the main thread at start-up, before
// any other thread exists; read-only afterwards, so no lock.
#pragma once

extern char AppName[64];
extern char AppVersion[10];
extern char AppCopyright[64];
extern char RegistryKey[255];
// The module instance handle (HINSTANCE on Windows; null on POSIX).
extern void* AppInstance;

// Fills the four texts: Windows loads string resources 3, 2, 1, 4 from
// AppInstance; POSIX copies the same texts from res/identity.h. A longer
// text is cut to its array size minus one. Main thread.
void LoadIdentityStrings();
// Copies text into a fixed array of `size` characters, cut to size - 1.
void CopyIdentityText(char* target, int size, const char* text);
