#include "host/root_check.h"

#include <unistd.h>

namespace qv6 {

bool CheckSudo() { return ::getuid() == 0; }

}  // namespace qv6
