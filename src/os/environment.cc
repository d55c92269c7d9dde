// environment.cc - the operating-system layer's process record.
//
// os_environment is zero at load; programs may set fields before they
// initialise the library, and the layer's modules read it from then on.

#include "vorl/os/environment.h"

os_environment_record os_environment;
