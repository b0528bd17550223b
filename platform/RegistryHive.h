#pragma once
// The in-memory form of one hive and its text file format. Internal to the
// registry; public for its tests.
//
// The file is in the style of a registry export, so a person can read and
// mend it:
//   Windows Registry Editor Version 5.00
//   ; generation 12
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Brenvo]
//   "Name"="text"            REG_SZ (NUL-terminated, printable)
//   "Count"=dword:0000002a   REG_DWORD of four bytes
//   @="default value"
//   "Raw"=hex:01,02          REG_BINARY
//   "Path"=hex(2):...        any other type as hex(<type>) of its bytes
//   #acl=hex:...             the key's stored access list
//
//   ; end of hive
// A line ending in a backslash continues on the next line. Every key has a
// section of its own, so empty keys survive. The end line comes last and is
// required: a file without it was cut short and is not read (a file written
// by hand needs it too).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::reghive {

// Names compare by this form: upper case by Unicode simple case mapping.
std::u16string Fold(std::u16string_view name);

// Value data as Windows keeps it: UTF-16 and DWORDs little-endian.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text, bool terminate);
std::u16string Utf16FromBytes(const std::vector<uint8_t>& data);
std::vector<uint8_t> DwordBytes(uint32_t value);
uint32_t DwordFromBytes(const std::vector<uint8_t>& data);  // of the first four bytes

struct Value {
  std::u16string name;
  std::u16string folded;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Node {
  std::u16string name;
  std::vector<Value> values;                              // creation order
  std::map<std::u16string, std::unique_ptr<Node>> subkeys;  // by folded name
  std::vector<uint8_t> acl;

  Node* Child(const std::u16string& folded) const;
  Node* AddChild(std::u16string_view name);  // existing or new
  const Value* FindValue(std::u16string_view folded) const;
  Value* FindValue(std::u16string_view folded);
  std::unique_ptr<Node> Clone() const;
};

struct Hive {
  uint64_t generation = 0;
  std::unique_ptr<Node> root = std::make_unique<Node>();
};

// rootName is the section name of the hive's root ("HKEY_LOCAL_MACHINE",
// "HKEY_USERS\anna"). On failure, error names the line and what is wrong.
bool ParseHive(std::string_view text, std::u16string_view rootName, Hive& out, std::string& error);
std::string SerializeHive(const Hive& hive, std::u16string_view rootName);

// A digest of what a change notification watches; equal digests mean no
// change it would report. A missing node has a digest of its own.
std::string Fingerprint(const Node* node, bool subtree, uint32_t filter);

}  // namespace platform::reghive
