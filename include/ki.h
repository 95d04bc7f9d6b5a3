/* Kivrel: the public interface of libki.so, one header a family. */
#ifndef KI_H
#define KI_H

#include "ki/array.h"
#include "ki/bsdf.h"
#include "ki/ksf.h"
#include "ki/link.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/messages.h"
#include "ki/metadata.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "ki/plugin.h"
#include "ki/ray.h"
#include "ki/sampler.h"
#include "ki/session.h"
#include "ki/shader.h"
#include "ki/shader_globals.h"
#include "ki/shader_globals_queries.h"
#include "ki/shading.h"
#include "ki/test.h"
#include "ki/thread.h"
#include "ki/trace.h"
#include "ki/types.h"
#include "ki/universe.h"
#include "ki/user_data.h"
#include "ki/user_params.h"
#include "ki/version.h"

#endif
