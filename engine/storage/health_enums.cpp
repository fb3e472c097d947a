#include "engine/storage/health_enums.h"
