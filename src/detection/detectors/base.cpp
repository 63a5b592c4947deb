#include "detection/detectors/base.h"
