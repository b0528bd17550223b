#pragma once
// The registry: hives kept as text files under $TELU_ROOT/registry, keys and
// values with Windows semantics and Win32 error numbers.
//
// HKEY_LOCAL_MACHINE is registry/HKLM.reg, HKEY_USERS\<user> is
// registry/users/<user>.reg, HKEY_CURRENT_USER is the current user's hive and
// HKEY_CLASSES_ROOT is HKLM\Software\Classes. Key and value names compare
// without case and keep the case they were created with. registry/users is
// open to every user (sticky, as /tmp is), so each user can keep a hive;
// HKLM can be written by whoever may write registry/.
//
// Every change locks the hive's lock file, re-reads the hive, changes it and
// replaces the file with a complete new copy (write, fsync, rename), so
// writers in several processes never lose each other's changes and a reader
// or a crash never sees half a hive. A hive that cannot be parsed answers
// ERROR_BADDB (1009), is reported with its file name and line, and is never
// overwritten.
//
// Operations return 0 or a Win32 error number, as the Reg* functions do:
// 2 missing key or value, 5 access denied (a write through a key opened for
// reading, or a hive file the caller may not write), 234 buffer too small,
// 259 no more items, 1018 key deleted since it was opened, 1630 a typed read
// of a value of another type.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace platform {

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights of an open key.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_DELETE = 0x00010000;  // DELETE
inline constexpr uint32_t KEY_READ_CONTROL = 0x00020000;  // READ_CONTROL
inline constexpr uint32_t KEY_WRITE_DAC = 0x00040000;  // WRITE_DAC
inline constexpr uint32_t KEY_READ = 0x00020019;
inline constexpr uint32_t KEY_WRITE = 0x00020006;
inline constexpr uint32_t KEY_EXECUTE = KEY_READ;
inline constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;

// What a change notification watches.
inline constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;        // subkeys added or removed
inline constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // treated like the access list
inline constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // values set or deleted
inline constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;    // access list

// Dispositions of RegKey::Create.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine, Users };

// A manual-reset event: set stays set until Reset. Change notifications
// signal one; other code may use it as a plain wake-up (a stop request).
// Copies share the same event.
class ChangeEvent {
 public:
  ChangeEvent();
  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event is set or becomes set within the time-out.
  bool Wait(std::chrono::milliseconds timeout) const;
  // The index of the first event that is or becomes set within the time-out,
  // or -1. A negative time-out waits for ever.
  static int WaitAny(const std::vector<const ChangeEvent*>& events, std::chrono::milliseconds timeout);
  // Readable while the event is set, for callers that poll more than events.
  int Fd() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend class RegKey;
};

class RegKey {
 public:
  RegKey();
  ~RegKey();
  RegKey(const RegKey&);
  RegKey& operator=(const RegKey&);
  RegKey(RegKey&&) noexcept;
  RegKey& operator=(RegKey&&) noexcept;

  // Opens an existing key; an empty path opens the root itself.
  static uint32_t Open(RegRoot root, const CWideString& path, uint32_t access, RegKey& out);
  // Opens the key, creating it and its missing parents; disposition (when
  // given) says which happened.
  static uint32_t Create(RegRoot root, const CWideString& path, uint32_t access, RegKey& out,
                         uint32_t* disposition = nullptr);
  uint32_t OpenSubKey(const CWideString& path, uint32_t access, RegKey& out) const;
  uint32_t CreateSubKey(const CWideString& path, uint32_t access, RegKey& out,
                        uint32_t* disposition = nullptr) const;

  bool IsOpen() const { return state_ != nullptr; }
  // Copies share one open key; closing the last copy cancels the
  // notifications armed through it.
  void Close();

  // The key's path below its root as the names were created ("SOFTWARE\Brenvo"
  // becomes "Software\Brenvo" when that is how it was created).
  CWideString GetPath() const;
  RegRoot GetRoot() const;

  // Values. The raw read keeps Win32 semantics: data may be null to ask for
  // the size; a buffer that is too small gives 234 with *size set.
  uint32_t QueryValue(const CWideString& name, uint32_t* type, void* data, uint32_t* size) const;
  uint32_t QueryValue(const CWideString& name, uint32_t& type, std::vector<uint8_t>& data) const;
  // Typed reads: 1630 for a value of another type. A string read gives the
  // text up to its first NUL; REG_EXPAND_SZ is accepted only when asked for
  // and is not expanded.
  uint32_t GetString(const CWideString& name, CWideString& out, bool acceptExpand = false) const;
  uint32_t GetDword(const CWideString& name, uint32_t& out) const;
  uint32_t GetQword(const CWideString& name, uint64_t& out) const;
  uint32_t GetMultiString(const CWideString& name, std::vector<CWideString>& out) const;
  uint32_t GetBinary(const CWideString& name, std::vector<uint8_t>& out) const;

  uint32_t SetValue(const CWideString& name, uint32_t type, const void* data, uint32_t size);
  // Writes the text with its terminating NUL, as REG_SZ or REG_EXPAND_SZ.
  uint32_t SetString(const CWideString& name, const CWideString& text, uint32_t type = REG_SZ);
  uint32_t SetDword(const CWideString& name, uint32_t value);
  uint32_t SetQword(const CWideString& name, uint64_t value);
  uint32_t SetMultiString(const CWideString& name, const std::vector<CWideString>& texts);
  uint32_t SetBinary(const CWideString& name, const std::vector<uint8_t>& data);
  uint32_t DeleteValue(const CWideString& name);

  // Enumeration: subkeys in name order without case, values in the order
  // they were created; 259 past the end.
  uint32_t EnumKey(uint32_t index, CWideString& name) const;
  uint32_t EnumValue(uint32_t index, CWideString& name, uint32_t* type = nullptr,
                     std::vector<uint8_t>* data = nullptr) const;
  uint32_t GetSubKeyNames(std::vector<CWideString>& names) const;
  uint32_t GetValueNames(std::vector<CWideString>& names) const;
  uint32_t QueryInfo(uint32_t* subKeys, uint32_t* values) const;

  // Deletes a subkey that has no subkeys of its own (5 when it has some).
  uint32_t DeleteSubKey(const CWideString& path);
  // Deletes a subkey with everything below it; with an empty path, deletes
  // every value and subkey of this key and keeps the key.
  uint32_t DeleteTree(const CWideString& path);

  // The key's access list, stored as the bytes the caller gives and returned
  // unchanged; the registry does not enforce it. Empty when none was set.
  uint32_t GetSecurity(std::vector<uint8_t>& descriptor) const;
  uint32_t SetSecurity(const std::vector<uint8_t>& descriptor);

  // Writes are durable when they return; kept for callers that flush.
  uint32_t Flush() const { return IsOpen() ? 0 : 6; }

  // One-shot change notification: resets the event, then sets it once when
  // the key (or, with watchSubtree, anything below it) changes in a way the
  // filter names, whichever process makes the change. Changes that leave
  // the watched data as it was do not count. Deleting the key counts. Call
  // again to re-arm. Needs KEY_NOTIFY.
  uint32_t NotifyChange(bool watchSubtree, uint32_t filter, const ChangeEvent& event) const;

  struct State;

 private:
  explicit RegKey(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The hive file that backs a root and its first path component, for tests
// and for people who edit hives by hand ("…/registry/HKLM.reg").
std::string RegistryHivePath(RegRoot root, const CWideString& path);

// The name of the user whose hive HKEY_CURRENT_USER is (geteuid's name).
CWideString CurrentUserName();

}  // namespace platform
