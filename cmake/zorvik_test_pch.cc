// Anchor of the test programs' shared precompiled header (ZorvikTest.cmake):
// built only as the header's owner, never run.
#include <gtest/gtest.h>
