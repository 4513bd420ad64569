#include "app/cli.h"

namespace zelvo::app {

int cli_search(const Args&) { return usage_error("'search' is not available yet"); }

}  // namespace zelvo::app
