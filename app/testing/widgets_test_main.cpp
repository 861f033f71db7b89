// The main of the widget tests: an application with widgets on the platform the test's
// environment names (offscreen, or a real X server for screenshots).
#include <gtest/gtest.h>

#include <QApplication>

#include "test_environment.h"

int main(int argc, char** argv) {
    noteweald::testing::TTestEnvironment environment;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
