// The one error type for failures that no stage turns into a diagnostic. Its what() is the
// exact text the user reads; main prints it on one line of standard output and as the last
// line of the log.
#pragma once

#include <stdexcept>
#include <string>

namespace dorv {

class TDorvError : public std::runtime_error {
 public:
  explicit TDorvError(const std::string& msg) : std::runtime_error(msg) {}
  // `msg`, then ": " and `cause` (the operating system's reason) when there is one.
  TDorvError(const std::string& msg, const std::string& cause)
      : std::runtime_error(cause.empty() ? msg : msg + ": " + cause), cause_(cause) {}
  // The operating system's reason for the failure, such as "Permission denied"; "" if none.
  const std::string& Cause() const { return cause_; }

 private:
  std::string cause_;
};

// The file layer's messages, built in one place; `cause` is the OS's reason, if any.
inline TDorvError OpenError(const std::string& path, const std::string& cause = {}) {
  return TDorvError("Cannot open file " + path, cause);
}
inline TDorvError CreateError(const std::string& path, const std::string& cause = {}) {
  return TDorvError("Cannot create file " + path, cause);
}
inline TDorvError ReadError(const std::string& cause = {}) {
  return TDorvError("Stream read error", cause);
}
// A failed write to `path`: the message names the file.
inline TDorvError WriteError(const std::string& path, const std::string& cause = {}) {
  return TDorvError("Stream write error: " + path, cause);
}

}  // namespace dorv
