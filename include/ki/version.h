#ifndef KI_VERSION_H
#define KI_VERSION_H

#include "types.h"

#endif
