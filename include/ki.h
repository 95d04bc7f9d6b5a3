/* Kivrel: the public interface of libki.so, one header a family. */
#ifndef KI_H
#define KI_H

#include "ki/types.h"
#include "ki/math.h"
#include "ki/params.h"
#include "ki/version.h"
#include "ki/msg.h"
#include "ki/memory.h"
#include "ki/thread.h"
#include "ki/session.h"
#include "ki/test.h"

#endif
