// Reading a program's resources from its file: string table, icon and
// cursor groups, manifest and version record.
#include <cstdio>
#include <cstring>

#include "driver.h"

namespace {

#pragma pack(push, 2)
// Packed to 2 bytes so the layout matches the resource bytes: a 6-byte header whose Count entries
// follow it directly.
struct GroupHeader {
  WORD Reserved;
  WORD Type;
  WORD Count;
};
struct GroupEntry {  // GRPICONDIRENTRY; for cursors the first four bytes
  BYTE Width;        // are a WORD width and a WORD height (doubled)
  BYTE Height;
  BYTE ColourCount;
  BYTE Reserved;
  // With 2-byte packing each entry is 14 bytes, and BytesInRes is not padded out to offset 8;
  // without the pack it would be 16 bytes and each entry after the first would be read from the
  // wrong place.
  WORD Planes;
  WORD BitCount;
  DWORD BytesInRes;
  WORD Id;
};
#pragma pack(pop)

// The pointer is into the module's mapped image and stays valid only until FreeLibrary. *size is
// set only when the resource is found; a missing resource gives nullptr.
const BYTE* ResourceBytes(HMODULE module, LPCSTR name, LPCSTR type, DWORD* size) {
  HRSRC found = FindResourceA(module, name, type);
  if (found == nullptr) return nullptr;
  *size = SizeofResource(module, found);
  return static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
}

void PrintIcons(HMODULE module, int id) {
  DWORD size = 0;
  const BYTE* group = ResourceBytes(module, MAKEINTRESOURCEA(id), RT_GROUP_ICON, &size);
  if (group == nullptr) return;
  const GroupHeader* header = reinterpret_cast<const GroupHeader*>(group);
  const GroupEntry* entries = reinterpret_cast<const GroupEntry*>(header + 1);
  for (WORD i = 0; i < header->Count; ++i) {
    // A stored width or height of 0 stands for 256, since a byte can hold at most 255.
    std::printf("icon group=%d width=%d height=%d bits=%d\n", id,
                entries[i].Width == 0 ? 256 : entries[i].Width,
                entries[i].Height == 0 ? 256 : entries[i].Height, entries[i].BitCount);
  }
}

// Each group entry's Id names an RT_CURSOR resource. Its data starts with two WORDs, the hot
// spot's x and y, followed by a BITMAPINFOHEADER whose height covers the image and its mask
// stacked, so it is halved: a 32x32 cursor stores 64 and prints height=32.
void PrintCursors(HMODULE module, int id) {
  DWORD size = 0;
  const BYTE* group = ResourceBytes(module, MAKEINTRESOURCEA(id), RT_GROUP_CURSOR, &size);
  if (group == nullptr) return;
  const GroupHeader* header = reinterpret_cast<const GroupHeader*>(group);
  const GroupEntry* entries = reinterpret_cast<const GroupEntry*>(header + 1);
  for (WORD i = 0; i < header->Count; ++i) {
    DWORD imageSize = 0;
    const BYTE* image =
        ResourceBytes(module, MAKEINTRESOURCEA(entries[i].Id), RT_CURSOR, &imageSize);
    // 4 hot-spot bytes plus the 40-byte header make 44 bytes, the least that both copies below
    // read; a shorter or missing image is skipped.
    if (image == nullptr || imageSize < 4 + sizeof(BITMAPINFOHEADER)) continue;
    WORD hot[2];
    std::memcpy(hot, image, sizeof(hot));
    BITMAPINFOHEADER info;
    // The header starts 4 bytes into the data, so it is copied rather than read through a cast
    // pointer, which could be misaligned.
    std::memcpy(&info, image + 4, sizeof(info));
    std::printf("cursor group=%d width=%ld height=%ld bits=%d hotx=%d hoty=%d\n", id,
                info.biWidth, info.biHeight / 2, info.biBitCount, hot[0], hot[1]);
  }
}

// Works from the file path rather than the module, because the version functions read the file
// themselves.
void PrintVersion(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" yields the fixed record; each 32-bit half holds two version parts, high
  // word first.
  if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    std::printf("version file=%u.%u.%u.%u product=%u.%u.%u.%u\n",
                static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)),
                static_cast<unsigned>(HIWORD(fixed->dwProductVersionMS)),
                static_cast<unsigned>(LOWORD(fixed->dwProductVersionMS)),
                static_cast<unsigned>(HIWORD(fixed->dwProductVersionLS)),
                static_cast<unsigned>(LOWORD(fixed->dwProductVersionLS)));
  }
  struct Translation {
    WORD Language;
    WORD CodePage;
  }* translation = nullptr;
  // Only the first language and code-page pair is used; the length check makes sure at least one
  // pair is there.
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation)) {
    return;
  }
  for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "InternalName",
                           "LegalCopyright", "OriginalFilename", "ProductName",
                           "ProductVersion"}) {
    char query[128];
    // The key is the language and code page as eight hex digits, for example 0x0001 and 0x0002
    // give \StringFileInfo\00010002\CompanyName.
    std::snprintf(query, sizeof(query), "\\StringFileInfo\\%04x%04x\\%s",
                  translation->Language, translation->CodePage, name);
    char* value = nullptr;
    if (VerQueryValueA(data.data(), query, reinterpret_cast<void**>(&value), &length) && value) {
      std::printf("versionstring name=%s text=%s\n", name, OneLine(value).c_str());
    }
  }
}

}  // namespace

// resources FILE: what the program's file holds.
int VerbResources(const Args& args) {
  if (args.size() < 2) return 2;
  // Loaded as a data file and image resource, so the program is not run, yet the resource
  // functions can still read it.
  HMODULE module = LoadLibraryExA(args[1].c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    std::printf("module=none\n");
    return 1;
  }
  for (int id = 1; id <= 4; ++id) {
    char text[512] = {};
    // A missing string gives length 0 and leaves the text empty, so all four lines are always
    // printed.
    const int length = LoadStringA(module, id, text, sizeof(text));
    std::printf("string id=%d length=%d text=%s\n", id, length, OneLine(text).c_str());
  }
  for (int id : {101, 102}) {
    DWORD size = 0;
    std::printf("dialog id=%d present=%d\n", id,
                ResourceBytes(module, MAKEINTRESOURCEA(id), RT_DIALOG, &size) != nullptr ? 1 : 0);
  }
  PrintIcons(module, 101);
  PrintCursors(module, 100);
  DWORD size = 0;
  // The manifest has no terminating zero, so its text is built from its size.
  const BYTE* manifest = ResourceBytes(module, MAKEINTRESOURCEA(1), RT_MANIFEST, &size);
  if (manifest != nullptr) {
    std::printf("manifest text=%s\n",
                OneLine(std::string(reinterpret_cast<const char*>(manifest), size)).c_str());
  }
  // Freed before PrintVersion, and nothing read from the module is used after this.
  FreeLibrary(module);
  PrintVersion(args[1]);
  return 0;
}
