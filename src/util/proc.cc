#include "util/proc.h"
