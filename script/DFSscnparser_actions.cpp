// The action commands of a script: the four task commands, the two mount commands and the
// immediate copy.
#include <algorithm>
#include <initializer_list>

#include "common/error.h"
#include "common/platform.h"
#include "common/strutil.h"
#include "compr/dorvCompr.h"
#include "script/DFSscnparser.h"

namespace dorv {
namespace {

// Joins the parts in order into one string; every warning, note and error text below is built with
// it.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// Maps an action to the script word that names it in error texts; any action other than the first
// three, actExtract included, gives "-e".
const char* CommandWord(uint8_t action) {
  switch (action) {
    case actReplace:
      return "-r";
    case actAdd:
      return "-a";
    case actAddOrReplace:
      return "-ar";
    default:
      return "-e";
  }
}

// Item 0 of a task or copy line, trimmed, cut at its first '|' into the name and a suffix;
// true in `compress` only for the suffix "c".
std::string CutSuffix(const std::string& item, bool& compress) {
  // The name is trimmed before the first '|' is sought, and the suffix is trimmed too, so "x| c "
  // compresses. Only the exact suffix "c" sets compress: "x|c|c" has the suffix "c|c", and "|d"
  // means a plain copy.
  std::string name = TrimBytes(item);
  compress = false;
  const size_t bar = name.find('|');
  if (bar == std::string::npos) return name;
  compress = TrimBytes(std::string_view(name).substr(bar + 1)) == "c";
  return TrimBytes(std::string_view(name).substr(0, bar));
}

}  // namespace

bool scnparser::DiskFileExists(const std::string& path) const {
  // In a dry run the destination of an earlier planned copy counts as present, so a later line
  // that names it is accepted as it would be after a real copy.
  return FileExists(path) || (DryRun && PlannedCopyAt(path));
}

const TPlannedCopy* scnparser::PlannedCopyAt(const std::string& path) const {
  // Searches from the newest planned copy backwards, so the last copy to a path wins, as the later
  // copy would overwrite the earlier one. The pointer points into PlannedCopies and is no longer
  // valid after a push_back.
  for (auto it = PlannedCopies.rbegin(); it != PlannedCopies.rend(); ++it) {
    if (it->Dest == path) return &*it;
  }
  return nullptr;
}

std::string scnparser::PlannedOrigin(std::string path) const {
  // Follows copies of copies back to a path that no planned copy writes: with c from b and b from
  // a, "c" gives "b", then "a". A copy whose source is its destination ends the walk, and the step
  // limit ends any other cycle.
  for (size_t depth = 0; depth <= PlannedCopies.size(); ++depth) {
    const TPlannedCopy* c = PlannedCopyAt(path);
    if (!c || c->Source == path) break;
    path = c->Source;
  }
  return path;
}

std::vector<uint8_t> scnparser::PlannedContent(const std::string& path) const {
  return PlannedContent(path, 0);
}

std::vector<uint8_t> scnparser::PlannedContent(const std::string& path, size_t depth) const {
  const TPlannedCopy* c = PlannedCopyAt(path);
  // Each level applies its own copy's conversion to the planned bytes of its source. Past
  // PlannedCopies.size() levels, which only a cycle of copies reaches, the file on disk is read
  // instead.
  if (!c || depth > PlannedCopies.size()) return ReadWholeFile(path);
  return ConvertedBytes(PlannedContent(c->Source, depth + 1), c->Compress, c->Dest);
}

int64_t scnparser::PlannedSize(const std::string& path) const {
  // With no planned copy at the path, only the size is read from the file; otherwise the planned
  // bytes are built just to measure them.
  if (!PlannedCopyAt(path)) return TFile(path, TOpenMode::kRead).Size();
  return static_cast<int64_t>(PlannedContent(path).size());
}

bool scnparser::IsDuplicate(const std::string& name, uint8_t action) const {
  // task_keys_ is indexed by the action itself, so the actions up to actAddOrReplace must be 0 to
  // 2. Extraction has no set and never counts as a duplicate.
  if (action > actAddOrReplace) return false;
  return task_keys_[action].count(name) != 0;
}

void scnparser::TaskCommand(uint8_t action, const std::string& args) {
  const std::vector<std::string> items = SplitItems(args, ",");
  if (items.size() < 2) {
    throw TDorvError(Concat({"\"", CommandWord(action),
                             "\" needs a file name and a disk file, separated by a comma"}));
  }
  bool compress = false;
  std::string name = CutSuffix(items[0], compress);
  std::string disk_file = TrimBytes(items[1]);
  // An id is taken only when there are exactly three items; with four or more items the line
  // carries no id.
  const bool has_id = items.size() == 3;
  std::string id = has_id ? TrimBytes(items[2]) : std::string();
  // Checked against the mounts read so far, so a "mountbig" line must come before the tasks that
  // use its id.
  const bool id_valid = std::any_of(BigMounts.begin(), BigMounts.end(),
                                    [&](const TBigMount& m) { return m.Id == id; });
  // Counts every line that has both items, whether it is accepted or refused below.
  ++ActionLines;
  std::string entry;  // in the ANSI code page on Windows, as the game reads names
  const bool nameable = PathEntryName(name, entry);
  // Only the first failing check is reported. A missing disk file is reported before a bad id.
  // Extraction skips the existence check because its disk file is the output.
  if (!nameable) {
    AddError(sevWarning, Concat({"Name '", name,
                                 "' has characters that names inside the archives can't hold. "
                                 "Action is skipped."}));
    ++SkippedActions;
  } else if (action != actExtract && !DiskFileExists(disk_file)) {
    AddError(sevWarning, Concat({"File '", disk_file, "' not found. Action is skipped."}));
    ++SkippedActions;
  } else if (has_id && !id_valid) {
    AddError(sevWarning,
             Concat({"Invalid big id for file '", disk_file, "'. Action is skipped."}));
    ++SkippedActions;
  } else if (IsDuplicate(entry, action)) {
    AddError(sevWarning, Concat({"Dublicate action for '", name, "'. Action is skipped."}));
    ++SkippedActions;
  } else {
    TTask task;
    task.Action = action;
    task.FileName = std::move(entry);
    task.DiskFile = std::move(disk_file);
    task.Compress = compress;
    task.BigId = std::move(id);
    // A key is stored only for an accepted task, so a refused line does not block a later line
    // with the same name.
    if (action <= actAddOrReplace) task_keys_[action].insert(task.FileName);
    Tasks.push_back(std::move(task));
  }
}

void scnparser::MountFsCommand(const std::string& args) {
  // Only the first "mountfs" counts, even when its folder is missing: FSDir is kept and the hook
  // is still called.
  if (!FSDir.empty()) {
    AddError(sevWarning, "Can't mount fs twice. Action skipped.");
    return;
  }
  // The whole rest of the line, already trimmed, is the folder; it is not split at commas.
  FSDir = args;
  if (!DirectoryExists(FSDir)) {
    AddError(sevWarning, Concat({"Folder ", FSDir, " not found. No dorv FS can be mounted from it."}));
  }
  ReachFolder(FSDir);
}

void scnparser::MountBigCommand(const std::string& args) {
  const std::vector<std::string> items = SplitItems(args, ",");
  // The repeated-path check comes before the item count, so a repeated path without an id warns
  // instead of throwing.
  if (!items.empty()) {
    const std::string path = TrimBytes(items[0]);
    if (std::any_of(BigMounts.begin(), BigMounts.end(),
                    [&](const TBigMount& m) { return m.Path == path; })) {
      AddError(sevWarning, Concat({"Can't mount ", path, " twice. Action skipped"}));
      return;
    }
  }
  if (items.size() < 2) {
    throw TDorvError("\"mountbig\" needs an archive path and an id, separated by a comma");
  }
  BigMounts.push_back({TrimBytes(items[0]), TrimBytes(items[1])});
  // ReachFolder may set Stopped, and ParseText then reads no further line.
  ReachFolder(ExtractFileDir(BigMounts.back().Path));
}

void scnparser::CopyCommand(const std::string& args) {
  const std::vector<std::string> items = SplitItems(args, ",");
  if (items.size() < 2) {
    throw TDorvError(
        "\"-cp\" needs a destination file and a source file, separated by a comma");
  }
  bool compress = false;
  const std::string dest = CutSuffix(items[0], compress);
  const std::string source = TrimBytes(items[1]);
  // Counted before the source check, so a missing source counts as a refused action.
  ++ActionLines;
  // The source is checked before the folder hook, so a line with a missing source reaches no
  // folder.
  if (!DiskFileExists(source)) {
    AddError(sevWarning, Concat({"File ", source, " not found. No file - no copying."}));
    ++SkippedActions;
    return;
  }
  // The destination's folder is this run's before a byte is written there (a dry run takes
  // no folder), and no file of the script's file system is written over.
  if (!DryRun) {
    ReachFolder(ExtractFileDir(dest));
    // The hook refused the folder: nothing is copied, and the reading ends after this line.
    if (Stopped) return;
  }
  // The hook is given the reader, so it can consult the dry run's planned copies.
  const std::string role = destination_role_ ? destination_role_(dest, *this) : std::string();
  if (!role.empty()) {
    AddError(sevWarning, Concat({"Can't write ", dest, " - that file is ", role,
                                 ". No copying."}));
    ++SkippedActions;
    return;
  }
  if (DiskFileExists(dest)) AddError(sevNote, Concat({"File will be overwritten: ", dest}));
  if (DryRun) {
    AddError(sevNote, Concat({"Dry run: would copy file right now: ", source, " to ", dest,
                              compress ? ", then compress the copy"
                                       : ", then unpack the copy if it is compressed"}));
    // A copy too large to compress ends the reading at this line, as the copy would.
    if (compress) {
      // The size is taken from the planned bytes when a planned copy writes the source, else from
      // the file itself.
      int64_t size = 0;
      bool packed = false;
      if (PlannedCopyAt(source)) {
        const std::vector<uint8_t> bytes = PlannedContent(source);
        size = static_cast<int64_t>(bytes.size());
        packed = HasStreamMagic(bytes);
      } else {
        TFile f(source, TOpenMode::kRead);
        uint8_t head[2];
        // f.Read returns the count of bytes read, fewer than two for a short file, and
        // HasStreamMagic is given that count.
        packed = HasStreamMagic(head, f.Read(head, sizeof head));
        size = f.Size();
      }
      // A source whose head already has the stream magic is not size-checked.
      if (!packed && !CanCompress(size)) {
        throw TooLargeToCompress(dest, size);
      }
    }
    // Kept only after every check, so later lines see the destination only if this copy would
    // happen.
    PlannedCopies.push_back({dest, source, compress});
    return;
  }
  AddError(sevNote, Concat({"Copying file right now: ", source}));
  // The copy replaces a read-only destination too; on failure the destination is unchanged.
  // A plain copy of a compressed file is decoded on its way, written once.
  if (!compress) {
    try {
      // The error is rethrown with its cause, so the message ends with the system's reason, such
      // as "No such file or directory".
      CopyDecompressed(source, dest);
    } catch (const TDorvError& e) {
      throw TDorvError(Concat({"Cannot copy file ", source, " to ", dest}), e.Cause());
    }
    return;
  }
  // The compressed form is made in place at the destination after a plain copy; the source is
  // never changed.
  if (!CopyFileReplacing(source, dest)) {
    throw TDorvError(Concat({"Cannot copy file ", source, " to ", dest}), LastFailureCause());
  }
  CompressFile(dest);
}

}  // namespace dorv
