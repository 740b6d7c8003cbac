// The library set and the test framework, for test programs.
#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
