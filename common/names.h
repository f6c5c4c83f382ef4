// Rules for names that come from archives and index files before they touch the disk.
#pragma once

#include <string>
#include <string_view>

namespace dorv {

// An entry name as a plain file name: every '/' becomes '!'.
std::string FlattenName(std::string_view entry_name);

// An entry name as it meets others on a disk that ignores letter case: '!' and '/' alike (the
// unpack folder turns one into the other), ASCII letters in any case. Two names that fold alike
// give one file there; a run never stores two that differ side by side.
std::string FoldedName(std::string_view entry_name);

// True for a (flattened) name that could not stay one plain file inside its folder: empty,
// "." or "..", a '\', a '/', a control character; on Windows also : * ? " < > | and the device
// names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension, any case).
bool IsUnsafeFileName(std::string_view name);

// True for an entry name that can become a path of folders and a file below a target folder:
// parts between '/' none of which is unsafe by IsUnsafeFileName or holds a ':' (a drive), so no
// empty part (no leading '/'), no "." or ".." part.
bool IsSafeEntryPath(std::string_view name);

// True for an archive name from an index that stays inside the file-system folder: not empty,
// not absolute, no drive, no ".." part.
bool IsSafeRelativePath(std::string_view path);

}  // namespace dorv
