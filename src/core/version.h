// Version texts and the host application name.
#pragma once

#include "ki/version.h"

namespace kivrel {

// "Kivrel <version> <compile options>", rebuilt on each call.
const char* VersionBanner();
// The name the host gave itself; empty when it gave none.
const char* HostApplicationName();
// When the library was built: "yyyy/mm/dd hh:mm:ss".
const char* BuildStamp();

}  // namespace kivrel
