#include "app/shell/health_request.h"
