#include <exception>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "common/platform.h"
#include "driver/dorvFS.h"

int main(int argc, char** argv) {
  dorv::TuneMemory();
  dorv::CatchInterrupts();
  try {
    return dorv::RunDorvFS(dorv::ProgramArguments(argc, argv));  // 0, or 1 after a FATAL
  } catch (const std::exception& e) {
    dorv::ReportFailure(e.what());  // one line to standard output, the last line of the log
    return 1;
  }
}
