// The main of the tests of the program's logic: an event loop without widgets.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "test_environment.h"

int main(int argc, char** argv) {
    noteweald::testing::TTestEnvironment environment;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
