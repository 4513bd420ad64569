#include "app/cli.h"

namespace zelvo::app {

int cli_index(const Args&) { return usage_error("'index' is not available yet"); }

}  // namespace zelvo::app
