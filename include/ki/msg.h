#ifndef KI_MSG_H
#define KI_MSG_H

#include "types.h"

#endif
