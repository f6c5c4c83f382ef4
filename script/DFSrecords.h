// The records that pass between the script parser, the driver and the engine: one file
// action, one archive mounted by itself, one diagnostic, one script variable. Plain values;
// order in every array is significant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorv {

enum : uint8_t { actReplace = 0, actAdd = 1, actAddOrReplace = 2, actExtract = 3 };
enum : uint8_t { sevNote = 0, sevWarning = 1, sevFatal = 2 };

struct TTask {
  uint8_t Action = actReplace;
  std::string FileName;  // name inside the file system or the extra archive
  std::string DiskFile;  // source of a replace or add, destination of an extract
  bool Compress = false;
  std::string BigId;  // empty: the mounted file system; else the id of a TBigMount
};
using TTaskArray = std::vector<TTask>;

struct TBigMount {
  std::string Path;
  std::string Id;
};
using TBigMountArray = std::vector<TBigMount>;

struct TError {
  uint8_t Severity = sevNote;
  std::string Msg;  // the whole text, the producer's prefix included
};
using TErrorArray = std::vector<TError>;

struct TVariable {
  std::string Name;
  std::string Value;
};
using TVariableArray = std::vector<TVariable>;

}  // namespace dorv
