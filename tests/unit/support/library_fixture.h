// The base of every test that changes the library's settings: whatever a test sets, the next one
// starts from the defaults, and the limits' log holds nothing of it.
#pragma once

#include "limits/limit_log.h"
#include "limits/settings.h"

#include <gtest/gtest.h>

namespace qoru::test {

class LibraryFixture : public ::testing::Test {
protected:
    ~LibraryFixture() override
    {
        qoru::resetSettings();
        qoru::limits::limitLog().flush();
    }
};

} // namespace qoru::test
