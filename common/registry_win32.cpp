// Registry reading: provided with the script language.
#include "common/platform.h"

namespace dorv {

std::string ReadRegistryString(const std::string&, const std::string&) { return {}; }

}  // namespace dorv
