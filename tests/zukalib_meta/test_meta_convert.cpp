#include "meta_test_util.h"
