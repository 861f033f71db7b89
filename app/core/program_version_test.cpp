/*
 * Checks that the program's own file yields the compiled version and that another file raises the
 * documented error.
 */
#include "program_version.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <stdexcept>

namespace noteweald {
namespace {

TEST(ProgramVersion, TheProgramFileCarriesTheBuildsVersionAndOtherFilesNone) {
    const TFileVersion v = GetFileVersion(QCoreApplication::applicationFilePath());
    EXPECT_EQ(GetProgramVersion(),
              QStringLiteral("%1.%2.%3.%4").arg(v.Major).arg(v.Minor).arg(v.Release).arg(v.Build));
    EXPECT_TRUE(QRegularExpression("^2\\.2\\.\\d+\\.\\d+$").match(GetProgramVersion()).hasMatch());
    try {
        GetFileVersion("/bin/sh");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't get file version information for /bin/sh");
    }
}

}  // namespace
}  // namespace noteweald
