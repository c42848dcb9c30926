// Looks at what an installation left in a Wine prefix, the way Windows
// itself reads it, for the package test (tests/package/windows_package_test.cpp):
//   windows_probe.exe shortcut LNK         the target, arguments, working
//                                          folder and "icon file,index", one
//                                          line each
//   windows_probe.exe value ROOT KEY NAME  a text value (ROOT: HKCU, HKLM)
//   windows_probe.exe key ROOT KEY         whether the key exists
//   windows_probe.exe uninstall NAME       "version<TAB>uninstall command<TAB>
//                                          icon" of
//                                          each installed-apps entry of that
//                                          display name, the user's and the
//                                          machine's
//   windows_probe.exe run ROOT KEY NAME    runs the command line a value
//                                          holds, as the shell runs a Run key
//                                          entry at logon, and ends with its
//                                          exit code
// Text goes out as UTF-8; the exit status is 0 when found, 2 when not, 1 on
// a usage or system error.
#include <windows.h>
// After windows.h, which these need.
#include <msi.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

void print(const std::wstring& line) {
  const std::string bytes = utf8(line) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
            &written, nullptr);
}

HKEY root_of(const std::wstring& name) {
  if (name == L"HKCU") return HKEY_CURRENT_USER;
  if (name == L"HKLM") return HKEY_LOCAL_MACHINE;
  return nullptr;
}

bool read_value(HKEY root, const std::wstring& key, const std::wstring& name, std::wstring& value) {
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), name.c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY,
                   nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  value.assign(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key.c_str(), name.c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY,
                   nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return true;
}

int shortcut(const wchar_t* path) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return 1;
  }
  IPersistFile* file = nullptr;
  int status = 2;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(path, STGM_READ))) {
    wchar_t target[MAX_PATH * 4] = {};
    wchar_t arguments[4096] = {};
    wchar_t folder[MAX_PATH * 4] = {};
    // The shell follows the item list, which holds every name in full; the
    // narrow copy of the path beside it may not (Wine writes "?" there for
    // letters outside the code page).
    PIDLIST_ABSOLUTE items = nullptr;
    if (FAILED(link->GetIDList(&items)) || items == nullptr ||
        !SHGetPathFromIDListW(items, target)) {
      link->GetPath(target, MAX_PATH * 4, nullptr, SLGP_RAWPATH);
    }
    CoTaskMemFree(items);
    link->GetArguments(arguments, 4096);
    link->GetWorkingDirectory(folder, MAX_PATH * 4);
    wchar_t icon[MAX_PATH * 4] = {};
    int icon_index = 0;
    link->GetIconLocation(icon, MAX_PATH * 4, &icon_index);
    print(target);
    print(arguments);
    print(folder);
    print(std::wstring(icon) + L"," + std::to_wstring(icon_index));
    status = 0;
  }
  if (file != nullptr) file->Release();
  link->Release();
  return status;
}

// ARPPRODUCTICON as Windows Installer registered it for product `code`
// ("{...}"): the path of its cached icon file; "" for none.
std::wstring product_icon(const std::wstring& code) {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD length = MAX_PATH * 4;
  if (MsiGetProductInfoW(code.c_str(), INSTALLPROPERTY_PRODUCTICON, path, &length) !=
      ERROR_SUCCESS) {
    return L"";
  }
  return path;
}

int uninstall_entries(const std::wstring& display_name) {
  const wchar_t* uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, uninstall, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
      continue;
    }
    wchar_t sub[256];
    for (DWORD index = 0;; ++index) {
      DWORD length = 256;
      if (RegEnumKeyExW(key, index, sub, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      const std::wstring entry = std::wstring(uninstall) + L"\\" + sub;
      std::wstring name, version, command, icon;
      if (read_value(root, entry, L"DisplayName", name) && name == display_name) {
        read_value(root, entry, L"DisplayVersion", version);
        read_value(root, entry, L"UninstallString", command);
        // The list shows a Windows Installer product's own icon, which the
        // product's registration names; other entries name theirs here.
        icon = product_icon(sub);
        if (icon.empty()) read_value(root, entry, L"DisplayIcon", icon);
        print(version + L"\t" + command + L"\t" + icon);
      }
    }
    RegCloseKey(key);
  }
  return 0;
}

int run_value(HKEY root, const std::wstring& key, const std::wstring& name) {
  std::wstring command;
  if (!read_value(root, key, name, command)) return 2;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &child)) {
    std::fprintf(stderr, "windows_probe: cannot run the command (error %lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"shortcut" && argc == 3) return shortcut(argv[2]);
  if (command == L"uninstall" && argc == 3) return uninstall_entries(argv[2]);
  HKEY root = argc > 2 ? root_of(argv[2]) : nullptr;
  if (root != nullptr && command == L"key" && argc == 4) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, argv[3], 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
      return 2;
    }
    RegCloseKey(key);
    return 0;
  }
  if (root != nullptr && command == L"value" && argc == 5) {
    std::wstring value;
    if (!read_value(root, argv[3], argv[4], value)) return 2;
    print(value);
    return 0;
  }
  if (root != nullptr && command == L"run" && argc == 5) return run_value(root, argv[3], argv[4]);
  std::fputs(
      "usage: windows_probe.exe shortcut LNK | value ROOT KEY NAME | key ROOT KEY | "
      "uninstall NAME | run ROOT KEY NAME\n",
      stderr);
  return 1;
}
