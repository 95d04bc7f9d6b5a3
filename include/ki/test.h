#ifndef KI_TEST_H
#define KI_TEST_H

#include "types.h"

#endif
