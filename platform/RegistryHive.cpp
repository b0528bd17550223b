#include "platform/RegistryHive.h"

#include <charconv>
#include <unordered_map>

#include "foundation/CaseMap.h"
#include "foundation/CodePage.h"
#include "platform/Registry.h"

namespace platform::reghive {

std::u16string Fold(std::u16string_view name) {
  std::u16string out(name);
  QzOSAL::ToUpperInPlace(out.data(), out.size());
  return out;
}

std::vector<uint8_t> Utf16Bytes(std::u16string_view text, bool terminate) {
  std::vector<uint8_t> out;
  out.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminate) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

std::u16string Utf16FromBytes(const std::vector<uint8_t>& data) {
  std::u16string out;
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    out += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  return out;
}

std::vector<uint8_t> DwordBytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

uint32_t DwordFromBytes(const std::vector<uint8_t>& data) {
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

Node* Node::Child(const std::u16string& folded) const {
  auto it = subkeys.find(folded);
  return it == subkeys.end() ? nullptr : it->second.get();
}

Node* Node::AddChild(std::u16string_view childName) {
  std::u16string folded = Fold(childName);
  auto it = subkeys.find(folded);
  if (it != subkeys.end()) return it->second.get();
  auto node = std::make_unique<Node>();
  node->name = std::u16string(childName);
  Node* raw = node.get();
  subkeys.emplace(std::move(folded), std::move(node));
  return raw;
}

const Value* Node::FindValue(std::u16string_view folded) const {
  for (const Value& v : values)
    if (v.folded == folded) return &v;
  return nullptr;
}

Value* Node::FindValue(std::u16string_view folded) {
  for (Value& v : values)
    if (v.folded == folded) return &v;
  return nullptr;
}

std::unique_ptr<Node> Node::Clone() const {
  auto copy = std::make_unique<Node>();
  copy->name = name;
  copy->values = values;
  copy->acl = acl;
  for (const auto& [folded, child] : subkeys) copy->subkeys.emplace(folded, child->Clone());
  return copy;
}

namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";
// Written last: a hive without it was cut short (a full disk, a copy that
// stopped) and may hold values that read as valid but changed.
const char kEndLine[] = "; end of hive";

// ---- writing ----

void AppendQuoted(std::string& out, std::u16string_view text) {
  out += '"';
  for (char c : QzOSAL::Utf16ToUtf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendHexBytes(std::string& out, const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out += ',';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
}

void AppendHexNumber(std::string& out, uint64_t value, int width) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  int len = static_cast<int>(res.ptr - buf);
  for (int i = len; i < width; ++i) out += '0';
  out.append(buf, res.ptr);
}

// A REG_SZ is written as text only when reading the text back gives the same
// bytes: one terminating NUL, no other NUL, no control characters, no
// unpaired surrogates.
bool PrintableString(const std::vector<uint8_t>& data, std::u16string& text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  size_t units = data.size() / 2;
  text.clear();
  for (size_t i = 0; i < units; ++i) {
    char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (i + 1 == units) return c == 0;
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= units) return false;
      char16_t d = static_cast<char16_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (d < 0xDC00 || d > 0xDFFF) return false;
      text += c;
      text += d;
      ++i;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    text += c;
  }
  return false;
}

void AppendValue(std::string& out, const Value& v) {
  if (v.name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, v.name);
  }
  out += '=';
  std::u16string text;
  if (v.type == REG_SZ && PrintableString(v.data, text)) {
    AppendQuoted(out, text);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    out += "dword:";
    AppendHexNumber(out, DwordFromBytes(v.data), 8);
  } else if (v.type == REG_BINARY) {
    out += "hex:";
    AppendHexBytes(out, v.data);
  } else {
    out += "hex(";
    AppendHexNumber(out, v.type, 1);
    out += "):";
    AppendHexBytes(out, v.data);
  }
  out += '\n';
}

void AppendNode(std::string& out, const Node& node, const std::string& path) {
  out += '\n';
  out += '[';
  out += path;
  out += "]\n";
  if (!node.acl.empty()) {
    out += "#acl=hex:";
    AppendHexBytes(out, node.acl);
    out += '\n';
  }
  for (const Value& v : node.values) AppendValue(out, v);
  for (const auto& [folded, child] : node.subkeys)
    AppendNode(out, *child, path + '\\' + QzOSAL::Utf16ToUtf8(child->name));
}

// ---- reading ----

struct Parser {
  std::string_view text;
  size_t pos = 0;
  int lineNo = 0;
  std::string& error;

  // The next logical line (continuations joined); false at the end.
  bool NextLine(std::string& line, int& firstLine) {
    line.clear();
    if (pos >= text.size()) return false;
    firstLine = lineNo + 1;
    for (;;) {
      size_t end = text.find('\n', pos);
      std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
      ++lineNo;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      if (!line.empty()) {
        size_t skip = raw.find_first_not_of(" \t");
        raw = skip == std::string_view::npos ? std::string_view() : raw.substr(skip);
      }
      line.append(raw);
      // Only hex data is wrapped; a well-formed text value ends in a quote.
      bool continued = !line.empty() && line.back() == '\\' && line.front() != '[' && line.front() != ';' &&
                       line.find("=hex") != std::string::npos;
      if (!continued || pos >= text.size()) return true;
      line.pop_back();
    }
  }

  bool Fail(int line, const std::string& what) {
    error = "line " + std::to_string(line) + ": " + what;
    return false;
  }
};

bool ValidUtf8RoundTrip(std::string_view bytes, std::u16string& out) {
  out = QzOSAL::Utf8ToUtf16(bytes);
  return QzOSAL::Utf16ToUtf8(out) == bytes;
}

// A quoted text starting at line[i] == '"'; i ends behind the closing quote.
bool ReadQuoted(const std::string& line, size_t& i, std::u16string& out) {
  std::string raw;
  ++i;
  while (i < line.size()) {
    char c = line[i++];
    if (c == '"') return ValidUtf8RoundTrip(raw, out);
    if (c == '\\') {
      if (i >= line.size()) return false;
      c = line[i++];
    }
    raw += c;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHexBytes(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpace();
  if (i == s.size()) return true;
  for (;;) {
    int hi = i < s.size() ? HexDigit(s[i]) : -1;
    int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    skipSpace();
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
    skipSpace();
    if (i == s.size()) return true;  // a trailing comma, as exports write
  }
}

bool ReadData(std::string_view s, uint32_t& type, std::vector<uint8_t>& data, std::string& why) {
  data.clear();
  if (!s.empty() && s.front() == '"') {
    std::string line(s);
    size_t i = 0;
    std::u16string text;
    if (!ReadQuoted(line, i, text)) {
      why = "unterminated or malformed string";
      return false;
    }
    if (line.find_first_not_of(" \t", i) != std::string::npos) {
      why = "text after the closing quote";
      return false;
    }
    type = REG_SZ;
    data = Utf16Bytes(text, true);
    return true;
  }
  if (s.substr(0, 6) == "dword:") {
    std::string_view digits = s.substr(6);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    uint32_t n = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
    if (digits.empty() || digits.size() > 8 || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      why = "bad dword";
      return false;
    }
    type = REG_DWORD;
    data = DwordBytes(n);
    return true;
  }
  if (s.substr(0, 4) == "hex:" || s.substr(0, 4) == "hex(") {
    size_t colon = s.find(':');
    if (s[3] == ':') {
      type = REG_BINARY;
    } else {
      size_t close = s.find(')');
      if (close == std::string_view::npos || close + 1 != colon) {
        why = "bad hex type";
        return false;
      }
      std::string_view t = s.substr(4, close - 4);
      auto res = std::from_chars(t.data(), t.data() + t.size(), type, 16);
      if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) {
        why = "bad hex type";
        return false;
      }
    }
    if (!ReadHexBytes(s.substr(colon + 1), data)) {
      why = "bad hex bytes";
      return false;
    }
    return true;
  }
  why = "unknown value data";
  return false;
}

}  // namespace

bool ParseHive(std::string_view text, std::u16string_view rootName, Hive& out, std::string& error) {
  out.generation = 0;
  out.root = std::make_unique<Node>();
  Parser p{text, 0, 0, error};
  const std::u16string rootFolded = Fold(rootName);
  Node* current = nullptr;
  // Large keys are common (service records, pending operations): find
  // repeated value names without a scan.
  std::unordered_map<const Node*, std::unordered_map<std::u16string, size_t>> valueIndex;
  std::string line;
  int lineNo = 0;
  bool first = true;
  bool ended = false;
  while (p.NextLine(line, lineNo)) {
    if (first && line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
        static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF)
      line.erase(0, 3);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (ended) return p.Fail(lineNo, "text after the end line");
    if (first) {
      first = false;
      if (line == kHeader || line == "REGEDIT4") continue;
    }
    if (line == kEndLine) {
      ended = true;
      continue;
    }
    if (line[0] == ';') {
      constexpr std::string_view gen = "; generation ";
      if (line.compare(0, gen.size(), gen) == 0) {
        uint64_t g = 0;
        auto res = std::from_chars(line.data() + gen.size(), line.data() + line.size(), g);
        if (res.ec == std::errc()) out.generation = g;
      }
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return p.Fail(lineNo, "section without closing ]");
      std::string path = line.substr(1, line.size() - 2);
      std::u16string wide;
      if (!ValidUtf8RoundTrip(path, wide)) return p.Fail(lineNo, "section name is not UTF-8");
      std::u16string folded = Fold(wide);
      if (folded.compare(0, rootFolded.size(), rootFolded) != 0 ||
          (folded.size() > rootFolded.size() && folded[rootFolded.size()] != u'\\'))
        return p.Fail(lineNo, "section [" + path + "] is not in this hive");
      current = out.root.get();
      size_t i = rootFolded.size();
      while (i < wide.size()) {
        size_t j = wide.find(u'\\', i + 1);
        if (j == std::u16string::npos) j = wide.size();
        std::u16string_view comp(wide.data() + i + 1, j - i - 1);
        if (comp.empty()) return p.Fail(lineNo, "empty key name in section [" + path + "]");
        current = current->AddChild(comp);
        i = j;
      }
      continue;
    }
    if (current == nullptr) return p.Fail(lineNo, "value outside any section");
    if (line.compare(0, 5, "#acl=") == 0) {
      if (line.compare(5, 4, "hex:") != 0 || !ReadHexBytes(std::string_view(line).substr(9), current->acl))
        return p.Fail(lineNo, "bad access list");
      continue;
    }
    Value v;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else if (line[0] == '"') {
      if (!ReadQuoted(line, i, v.name)) return p.Fail(lineNo, "malformed value name");
    } else {
      return p.Fail(lineNo, "expected a section, a value or a comment");
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') return p.Fail(lineNo, "expected = after the value name");
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string why;
    if (!ReadData(std::string_view(line).substr(i), v.type, v.data, why)) return p.Fail(lineNo, why);
    v.folded = Fold(v.name);
    auto& index = valueIndex[current];
    auto [it, added] = index.emplace(v.folded, current->values.size());
    if (added) {
      current->values.push_back(std::move(v));
    } else {
      current->values[it->second].type = v.type;
      current->values[it->second].data = std::move(v.data);
    }
  }
  if (!ended) return p.Fail(lineNo + 1, std::string("no end line \"") + kEndLine + "\": the hive was cut short");
  return true;
}

std::string SerializeHive(const Hive& hive, std::u16string_view rootName) {
  std::string out = kHeader;
  out += "\n; generation ";
  out += std::to_string(hive.generation);
  out += '\n';
  AppendNode(out, *hive.root, QzOSAL::Utf16ToUtf8(rootName));
  out += '\n';
  out += kEndLine;
  out += '\n';
  return out;
}

namespace {

void AppendField(std::string& out, const void* data, size_t size) {
  uint64_t n = size;
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(static_cast<const char*>(data), size);
}

void FingerprintInto(std::string& out, const Node& node, const std::u16string& rel, bool subtree, uint32_t filter) {
  const bool names = filter & REG_NOTIFY_CHANGE_NAME;
  const bool values = filter & REG_NOTIFY_CHANGE_LAST_SET;
  const bool acl = filter & (REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_CHANGE_ATTRIBUTES);
  if (acl) {
    out += 'A';
    AppendField(out, rel.data(), rel.size() * 2);
    AppendField(out, node.acl.data(), node.acl.size());
  }
  if (values) {
    for (const Value& v : node.values) {
      out += 'V';
      AppendField(out, rel.data(), rel.size() * 2);
      AppendField(out, v.name.data(), v.name.size() * 2);
      AppendField(out, &v.type, sizeof v.type);
      AppendField(out, v.data.data(), v.data.size());
    }
  }
  for (const auto& [folded, child] : node.subkeys) {
    std::u16string childRel = rel + u'\\' + child->name;
    if (names) {
      out += 'K';
      AppendField(out, childRel.data(), childRel.size() * 2);
    }
    if (subtree) FingerprintInto(out, *child, childRel, subtree, filter);
  }
}

}  // namespace

std::string Fingerprint(const Node* node, bool subtree, uint32_t filter) {
  if (node == nullptr) return std::string("\x01gone", 5);
  std::string out("P", 1);
  FingerprintInto(out, *node, std::u16string(), subtree, filter);
  return out;
}

}  // namespace platform::reghive
