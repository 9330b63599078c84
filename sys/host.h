// Facts about the host: computer name, user name, locale-formatted time and date.
#pragma once
#include <cstdint>
#include "sys/clock.h"

// Each writes NUL-terminated text into buffer (size bytes); false on failure
// or when the text does not fit.
bool SysComputerName(char* buffer, std::uint32_t size);
bool SysUserName(char* buffer, std::uint32_t size);
// The user's default locale: its time format, and its short date format.
bool SysFormatTime(const SysSystemTime& time, char* buffer, int size);
bool SysFormatDate(const SysSystemTime& time, char* buffer, int size);
