#include "app/cli.h"

namespace zelvo::app {

int cli_status(const Args&) { return usage_error("'status' is not available yet"); }

}  // namespace zelvo::app
