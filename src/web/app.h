// The web frame as a whole: its request types, routing and server. A handler file includes
// web/router.h (or web/request.h) alone; the entry points that serve include web/server.h.
#pragma once

#include "web/request.h"
#include "web/router.h"
#include "web/server.h"
