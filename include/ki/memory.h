#ifndef KI_MEMORY_H
#define KI_MEMORY_H

#include "types.h"

#endif
