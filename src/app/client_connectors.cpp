#include "common/log.h"
#include "app/client_run.h"

namespace brenlow {

// The clients are wired in here as their libraries join the build; until then a run for
// their scheme ends with an error that names what is missing.
ClientConnectors default_client_connectors() { return {}; }

}  // namespace brenlow
