#include "reference_lzss.h"
