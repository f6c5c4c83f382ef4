// Registry reading on Windows: the key is opened for reading values only, in the view of this
// 32-bit program (so a 64-bit system redirects it as it does for the game).
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/platform.h"

namespace dorv {
namespace {

// The API takes zero-terminated names: a name is used up to its first zero byte.
std::string UpToZero(const std::string& s) { return s.substr(0, s.find('\0')); }

struct TKeyCloser {
  HKEY Key;
  ~TKeyCloser() { ::RegCloseKey(Key); }
};

}  // namespace

std::string ReadRegistryString(const std::string& key, const std::string& value_name) {
  const std::string key_z = UpToZero(key);
  const std::string name_z = UpToZero(value_name);
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, WideText(key_z).c_str(), 0, KEY_QUERY_VALUE, &h) !=
      ERROR_SUCCESS) {
    return {};
  }
  TKeyCloser closer{h};
  const std::wstring name_w = WideText(name_z);
  DWORD type = 0;
  DWORD size = 0;
  LONG r = ::RegQueryValueExW(h, name_w.c_str(), nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    std::string msg = "Registry value '";
    msg += name_z;
    msg += "' of key 'HKEY_LOCAL_MACHINE\\";
    msg += key_z;
    msg += "' is not a string";
    throw TDorvError(msg);
  }
  // The value may change between the calls: grow the buffer until it holds the whole value.
  std::vector<wchar_t> buf;
  for (int attempt = 0; attempt < 8; ++attempt) {
    buf.assign(static_cast<size_t>(size) / sizeof(wchar_t) + 2, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    r = ::RegQueryValueExW(h, name_w.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(buf.data()), &got);
    if (r == ERROR_MORE_DATA) {
      size = got > size ? got : size * 2 + 64;
      continue;
    }
    if (r != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    const size_t chars = std::min<size_t>(got / sizeof(wchar_t), buf.size());
    const std::wstring value(buf.data(), chars);
    return UpToZero(Utf8Text(value.substr(0, std::min(value.find(L'\0'), value.size()))));
  }
  return {};
}

}  // namespace dorv
