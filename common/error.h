// The one error type for failures that no stage turns into a diagnostic. Its what() is the
// exact text the user reads; main prints it on one line of standard output.
#pragma once

#include <stdexcept>
#include <string>

namespace dorv {

class TDorvError : public std::runtime_error {
 public:
  explicit TDorvError(const std::string& msg) : std::runtime_error(msg) {}
};

// The file layer's messages, built in one place.
inline TDorvError OpenError(const std::string& path) {
  return TDorvError("Cannot open file " + path);
}
inline TDorvError CreateError(const std::string& path) {
  return TDorvError("Cannot create file " + path);
}
inline TDorvError ReadError() { return TDorvError("Stream read error"); }
inline TDorvError WriteError() { return TDorvError("Stream write error"); }
// A failed write to `path`: the message names the file.
inline TDorvError WriteError(const std::string& path) {
  std::string msg = "Stream write error: ";
  msg += path;
  return TDorvError(msg);
}

}  // namespace dorv
