// Reading a script: line ends, the anatomy of a line, variables and their values, diagnostics.
#include "script/DFSscnparser.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string_view>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/platform.h"
#include "common/strutil.h"

namespace dorv {
namespace {

constexpr char kCtrlZ = 26;
// Variable substitution may add this many bytes to a script, plus the script's own size.
constexpr uint64_t kSubstitutionAllowance = uint64_t{16} << 20;

// A name is found by a polynomial hash of its bytes (modulo 2^64), rolled along the line. A
// hash match is only a candidate: the bytes are compared before a name counts as found.
constexpr uint64_t kHashBase = 0x100000001B3u;
// Up to this many names are searched for one by one.
constexpr size_t kDirectSearchLimit = 32;
constexpr unsigned kFilterShift = 42;  // the filter has 2^22 bits (512 KiB)

uint64_t HashKey(uint64_t h, size_t length) {
  return (h ^ static_cast<uint64_t>(length)) * 0x9E3779B97F4A7C15u;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// A UTF-16 byte-order mark, or ASCII text in UTF-16 of either byte order.
bool IsUtf16(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return true;
  if (text.size() < 4) return false;
  auto zero = [&](size_t i) { return text[i] == '\0'; };
  return (!zero(0) && zero(1) && !zero(2) && zero(3)) || (zero(0) && !zero(1) && zero(2) && !zero(3));
}

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

}  // namespace

std::vector<std::string> SplitItems(std::string_view text, std::string_view separators) {
  std::vector<std::string> items;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
    const size_t start = i;
    char quote = 0;  // the quote character that closes the open stretch, 0 outside one
    while (i < n) {
      const char c = text[i];
      if (c == '\r' || c == '\n') break;
      if (quote == 0 && separators.find(c) != std::string_view::npos) break;
      if (c == '"' || c == '\'') quote = quote == c ? 0 : c;
      ++i;
    }
    if (i > start) items.emplace_back(text.substr(start, i - start));
    if (i < n) ++i;  // past the separator or line end
  }
  return items;
}

scnparser::scnparser(const std::string& script_file, bool dry_run, TFolderHook on_folder,
                     TDestinationHook destination_role)
    : DryRun(dry_run),
      script_file_(script_file),
      on_folder_(std::move(on_folder)),
      destination_role_(std::move(destination_role)) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadWholeFile(script_file);
  } catch (const TDorvError&) {
    AddError(sevFatal, Concat({"Unable to open script file: '", script_file, "'"}));
    return;
  }
  ParseText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

scnparser scnparser::FromText(const std::string& script_name, std::string_view text) {
  scnparser parser;
  parser.script_file_ = script_name;
  parser.ParseText(text);
  return parser;
}

void scnparser::ParseText(std::string_view text) {
  // Editors save text as UTF-8 with a byte-order mark, or as UTF-16: the mark is no part of
  // the first line, and UTF-16 (every other byte zero for ASCII) holds no line to read.
  if (IsUtf16(text)) {
    AddError(sevFatal, Concat({"Script file '", script_file_,
                               "' is in UTF-16. Save it as ANSI or UTF-8."}));
    return;
  }
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  // Names are read in the encoding the program's names are in: a script saved as UTF-8 is
  // converted where that differs (the Windows program's ANSI code page).
  const std::string native = ScriptTextToNative(text);
  text = native;
  substitution_allowance_ = kSubstitutionAllowance + text.size();
  substitution_budget_ = substitution_allowance_;
  LineNo = 0;
  size_t pos = 0;
  // An interrupt stops the reading between lines; the driver then carries out nothing.
  while (pos < text.size() && text[pos] != kCtrlZ && !Interrupted() && !Stopped) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    line.reserve(end - pos);
    for (size_t i = pos; i < end;) {  // the line without its CR bytes
      const std::string_view rest = text.substr(i, end - i);
      const size_t cr = std::min(rest.find('\r'), rest.size());
      line.append(rest.substr(0, cr));
      i += cr + 1;
    }
    ParseLine(std::move(line));
    if (LineNo == INT32_MAX) {
      throw TDorvError(Concat({"Error in script '", script_file_, "', line ",
                               std::to_string(LineNo), ": the script has too many lines"}));
    }
    ++LineNo;
    pos = end + 1;
  }
  if (Tasks.empty() && !Interrupted() && !Stopped) {
    AddError(sevFatal, Concat({"No correct actions found in '", script_file_, "'"}));
  }
}

void scnparser::ReachFolder(const std::string& folder) {
  if (on_folder_ && !on_folder_(folder)) Stopped = true;
}

void scnparser::AddError(uint8_t severity, const std::string& msg) {
  Errors.push_back({severity, Concat({"Parsing script: Line ", std::to_string(LineNo), ": ", msg})});
}

void scnparser::ParseLine(std::string line) {
  try {
    ExecuteLine(std::move(line));
  } catch (const TDorvError& e) {
    throw TDorvError(Concat({"Error in script '", script_file_, "', line ",
                             std::to_string(LineNo), ": ", e.what()}));
  }
}

void scnparser::ExecuteLine(std::string line) {
  if (line.size() < 3 || line[0] == ';') return;
  line = Substitute(std::move(line));
  const size_t space = line.find(' ');
  if (space == std::string::npos) {
    if (DryRun) NoteIgnored(line, line, false);
    return;
  }
  const std::string command = TrimBytes(std::string_view(line).substr(0, space));
  const std::string args = TrimBytes(std::string_view(line).substr(space + 1));
  if (command == "set") {
    std::vector<std::string> items = SplitItems(args, ",");
    if (items.size() < 2) {
      throw TDorvError("\"set\" needs a variable name and a value, separated by a comma");
    }
    std::string value = EvalValue(items[1]);
    Variables.push_back({std::move(items[0]), std::move(value)});
  } else if (command == "-r") {
    TaskCommand(actReplace, args);
  } else if (command == "-a") {
    TaskCommand(actAdd, args);
  } else if (command == "-ar") {
    TaskCommand(actAddOrReplace, args);
  } else if (command == "-e") {
    TaskCommand(actExtract, args);
  } else if (command == "mountfs") {
    MountFsCommand(args);
  } else if (command == "mountbig") {
    MountBigCommand(args);
  } else if (command == "-cp") {
    CopyCommand(args);
  } else if (DryRun) {
    NoteIgnored(line, command, true);
  }
}

void scnparser::NoteIgnored(const std::string& line, const std::string& command, bool has_space) {
  static const char* const kCommands[] = {"set", "-r", "-a", "-ar", "-e",
                                          "mountfs", "mountbig", "-cp"};
  auto known = [](std::string_view word) -> const char* {
    for (const char* c : kCommands) {
      if (EqualNoCase(word, c)) return c;
    }
    return nullptr;
  };
  const std::string word = TrimBytes(std::string_view(command).substr(0, command.find('\t')));
  const char* like = known(word);
  std::string hint;
  if (has_space && command.empty()) {
    hint = "the line begins with a space; a command begins the line";
  } else if (like && command.find('\t') != std::string::npos) {
    hint = Concat({"'", word, "' is followed by a tab; a command is followed by a space"});
  } else if (like && word != like) {
    hint = Concat({"'", word, "' is the command '", like,
                   "' in other letter case; commands are case-sensitive"});
  } else if (!has_space) {
    hint = "the line has no space, so it holds no command";
  } else {
    hint = Concat({"'", command, "' is no command"});
  }
  Ignored.push_back({LineNo, line, std::move(hint)});
}

void scnparser::IndexNames() {
  if (indexed_ > Variables.size()) {
    indexed_ = 0;
    name_lengths_.clear();
    names_by_hash_.clear();
  }
  if (indexed_ == 0) hash_filter_.assign((uint64_t{1} << (64 - kFilterShift)) / 64, 0);
  for (; indexed_ < Variables.size(); ++indexed_) {
    const std::string& name = Variables[indexed_].Name;
    if (name.empty()) continue;
    uint64_t h = 0, power = 1;
    for (size_t i = 0; i < name.size(); ++i) {
      h = h * kHashBase + static_cast<unsigned char>(name[i]);
      if (i > 0) power *= kHashBase;
    }
    const uint64_t key = HashKey(h, name.size());
    names_by_hash_[key].push_back(indexed_);
    const uint64_t bit = key >> kFilterShift;
    hash_filter_[bit / 64] |= uint64_t{1} << (bit % 64);
    auto at = std::lower_bound(
        name_lengths_.begin(), name_lengths_.end(), name.size(),
        [](const TNameLength& l, size_t n) { return l.Length < n; });
    if (at == name_lengths_.end() || at->Length != name.size()) {
      name_lengths_.insert(at, {name.size(), power, indexed_});
    } else {
      at->LastIndex = indexed_;
    }
  }
}

size_t scnparser::FirstNameIn(const std::string& line, size_t first) const {
  if (Variables.size() - first <= kDirectSearchLimit) {
    // A few names: searching for each is cheaper than hashing every stretch of the line.
    for (size_t v = first; v < Variables.size(); ++v) {
      const std::string& name = Variables[v].Name;
      if (!name.empty() && line.find(name) != std::string::npos) return v;
    }
    return std::string::npos;
  }
  size_t best = std::string::npos;
  for (const TNameLength& len : name_lengths_) {
    const size_t n = len.Length;
    if (n > line.size()) break;
    if (len.LastIndex < first) continue;  // no name of this length can be next
    uint64_t h = 0;
    for (size_t i = 0; i < n; ++i) h = h * kHashBase + static_cast<unsigned char>(line[i]);
    for (size_t pos = 0;; ++pos) {
      const uint64_t key = HashKey(h, n);
      const uint64_t bit = key >> kFilterShift;
      if (hash_filter_[bit / 64] >> (bit % 64) & 1) {
        auto found = names_by_hash_.find(key);
        if (found != names_by_hash_.end()) {
          for (size_t v : found->second) {
            if (v >= first && v < best && line.compare(pos, n, Variables[v].Name) == 0) best = v;
          }
          if (best == first) return best;  // none can come earlier
        }
      }
      if (pos + n >= line.size()) break;
      h = (h - static_cast<unsigned char>(line[pos]) * len.Power) * kHashBase +
          static_cast<unsigned char>(line[pos + n]);
    }
  }
  return best;
}

std::string scnparser::Substitute(std::string line) {
  // Variables apply in definition order; the index finds the next one the line holds, so the
  // names that it does not hold cost nothing.
  if (Variables.empty()) return line;
  if (Variables.size() > kDirectSearchLimit) IndexNames();  // else every name is searched for
  for (size_t v = FirstNameIn(line, 0); v != std::string::npos; v = FirstNameIn(line, v + 1)) {
    const std::string& name = Variables[v].Name;
    const std::string& value = Variables[v].Value;
    if (value.size() > name.size()) {
      uint64_t count = 0;
      for (size_t at = line.find(name); at != std::string::npos;
           at = line.find(name, at + name.size())) {
        ++count;
      }
      // Checked before the longer line is built, so a runaway chain never allocates it.
      const uint64_t growth = count * (value.size() - name.size());
      if (growth > substitution_budget_) {
        throw TDorvError(Concat({"variable substitution makes the script grow by more than ",
                                 std::to_string(substitution_allowance_), " bytes"}));
      }
      substitution_budget_ -= growth;
    }
    line = ReplaceAll(line, name, value);
  }
  return line;
}

std::string scnparser::EvalValue(const std::string& value_text) {
  const std::string trimmed = TrimBytes(value_text);
  if (StartsWithNoCase(trimmed, "registry")) {
    const std::vector<std::string> parts = SplitItems(value_text, "{}");
    if (parts.size() < 2) {
      throw TDorvError("the registry value has no path between '{' and '}'");
    }
    const std::vector<std::string> path = SplitItems(parts[1], ":");
    if (path.empty()) throw TDorvError("the registry value has an empty path");
    std::string result;
    if (UpperAscii(TrimBytes(path[0])) == "HKEY_LOCAL_MACHINE") {
      if (path.size() < 3) {
        throw TDorvError(
            "the registry path needs a root, a key and a value name, separated by ':'");
      }
      std::string key = TrimBytes(path[1]);
      if (!key.empty() && key[0] == '\\') key.erase(0, 1);
      result = ReadRegistryString(key, TrimBytes(path[2]));
    }
    if (result.empty()) {
      AddError(sevWarning, "Registry value is empty");
    } else {
      AddError(sevNote, Concat({"Registry value is '", result, "'"}));
    }
    return result;
  }
  if (StartsWithNoCase(trimmed, "string")) {
    std::vector<std::string> parts = SplitItems(value_text, "{}");
    if (parts.size() < 2) throw TDorvError("the string value has nothing between '{' and '}'");
    return std::move(parts[1]);
  }
  return {};
}

}  // namespace dorv
