#include "SimProcess.h"
#include "SimTestUtil.h"

#include <gtest/gtest.h>
