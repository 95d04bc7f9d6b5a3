#ifndef KI_MATH_H
#define KI_MATH_H

#include "types.h"

#endif
