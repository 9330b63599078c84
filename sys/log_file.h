// Append-only log files: each write is one system call on a file opened in
// append mode, so lines written by several threads never interleave.
#pragma once

struct SysLogFile;

// Opens path for appending, creating it when missing (POSIX: mode 0640
// before the umask); "-" on POSIX is standard output, which stays open when
// the log is closed. Null on failure, with the system's reason in reason.
// Any thread.
SysLogFile* SysLogFileOpen(const char* path, char* reason, int reasonSize);
// Writes length bytes with one write call; false (reason filled) when the
// call failed or wrote fewer bytes. Any thread; one file may be written by
// several threads at once.
bool SysLogFileWrite(SysLogFile* file, const char* data, int length, char* reason, int reasonSize);
// Closes the file (null: nothing). No write may be running on it.
void SysLogFileClose(SysLogFile* file);
