#include "SimProcess.h"

#include <gtest/gtest.h>
