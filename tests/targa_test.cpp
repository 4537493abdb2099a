// Targa codec tests.

#include <gtest/gtest.h>
