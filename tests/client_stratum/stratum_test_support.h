#pragma once
// A Debug logger for the pool client tests whose records go to a temporary file.
#include "common/log_capture.h"
